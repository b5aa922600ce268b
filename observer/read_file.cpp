/*
 * Reads files through stdio in 64 KiB pieces; readFile builds on readFileInPieces, collecting
 * pieces up to a size limit and turning a stream error into ok set to false.
 */
#include "observer/read_file.h"

#include <cstdio>
#include <memory>

namespace velmora {
namespace {

struct FileCloser {
  // unique_ptr calls this only for a non-null pointer, so fclose never sees a failed fopen.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

bool readFileInPieces(const std::string& path, const std::function<bool(std::string_view)>& take) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    if (n > 0 && !take(std::string_view(buffer, n))) break;
    // fread fills the buffer unless it meets end of file or an error, so a short count ends the
    // loop.
    if (n < sizeof buffer) break;
  }
  // A directory opens fine and then fails to read; it is no empty file.
  return !std::ferror(file.get());
}

std::string readFile(const std::string& path, bool& ok, bool& tooLarge, int64_t maxBytes) {
  std::string content;
  bool over = false;
  const bool read = readFileInPieces(path, [&](std::string_view piece) {
    if (static_cast<int64_t>(content.size() + piece.size()) > maxBytes) {
      over = true;
      // Stops before appending the piece that would pass the limit, so content never exceeds
      // maxBytes; with 64 MiB, a file one byte larger keeps its first 1024 full pieces.
      return false;
    }
    content.append(piece);
    return true;
  });
  if (!read) {
    ok = false;
    return {};
  }
  if (over) tooLarge = true;
  return content;
}

}  // namespace velmora
