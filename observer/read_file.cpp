#include "observer/read_file.h"

#include <cstdio>
#include <memory>

namespace velmora {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::string readFile(const std::string& path, bool& ok) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    ok = false;
    return {};
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  // A directory opens fine and then fails to read; it is no empty file.
  if (std::ferror(file.get())) {
    ok = false;
    return {};
  }
  return content;
}

}  // namespace velmora
