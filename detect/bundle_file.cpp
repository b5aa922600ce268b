#include "detect/bundle_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "detect/json_scanner.h"
#include "records/unique_fd.h"

namespace velmora {

namespace {

// Opens without blocking (a FIFO with no writer would wait forever) and
// takes only a regular file; returns it with its size.
UniqueFd openRegular(const std::filesystem::path& path, int64_t& size) {
  UniqueFd fd = openFd(path.string(), O_RDONLY | O_NONBLOCK);
  if (!fd) throw BundleFileError(path, std::string("cannot be opened (") + std::strerror(errno) + ")");
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw BundleFileError(path, std::string("cannot be read (") + std::strerror(errno) + ")");
  if (!S_ISREG(info.st_mode)) throw BundleFileError(path, "not a regular file");
  size = static_cast<int64_t>(info.st_size);
  return fd;
}

// Top-level fields of an ONNX model are few; a file of millions is no model.
constexpr int kMaxModelFields = 4096;

}  // namespace

BundleFileError::BundleFileError(const std::filesystem::path& file, const std::string& reason)
    : std::runtime_error(file.filename().string() + ": " + reason) {}

std::string shownText(std::string_view text) {
  std::string shown = "'";
  for (const char c : text.substr(0, 64)) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return shown + (text.size() > 64 ? "...'" : "'");
}

std::string readBundleFile(const std::filesystem::path& path, int64_t maxBytes) {
  int64_t size = 0;
  const UniqueFd fd = openRegular(path, size);
  if (size > maxBytes) throw BundleFileError(path, "larger than " + std::to_string(maxBytes) + " bytes");
  std::string text(static_cast<size_t>(size), '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw BundleFileError(path, std::string("cannot be read (") + std::strerror(errno) + ")");
    if (got == 0) break;  // shrunk while read: what is there is all there is
    have += static_cast<size_t>(got);
  }
  text.resize(have);
  return text;
}

nlohmann::json parseBundleJson(const std::filesystem::path& path, std::string_view text) {
  try {
    JsonScanner scanner(text, kMaxBundleJsonDepth);
    scanner.skipValue();
    scanner.expectEnd();
  } catch (const JsonScanError& e) {
    throw BundleFileError(path, e.what());
  }
  nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) throw BundleFileError(path, "not valid JSON");
  return document;
}

void checkOnnxModelFile(const std::filesystem::path& path) {
  int64_t size = 0;
  const UniqueFd fd = openRegular(path, size);
  const auto notModel = [&]() { return BundleFileError(path, "not an ONNX model"); };
  // Walks the protobuf fields of the file's top level, reading only their
  // tags and lengths.
  int64_t at = 0;
  bool graph = false;
  for (int field = 0; at < size; ++field) {
    if (field == kMaxModelFields) throw notModel();
    std::array<unsigned char, 24> head{};
    ssize_t got;
    while ((got = ::pread(fd.get(), head.data(), head.size(), at)) < 0 && errno == EINTR) {
    }
    if (got <= 0) throw BundleFileError(path, "cannot be read");
    size_t used = 0;
    const auto varint = [&](uint64_t& value) {
      value = 0;
      for (unsigned shift = 0; shift < 64; shift += 7) {
        if (used >= static_cast<size_t>(got)) return false;
        const unsigned char byte = head[used++];
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
      }
      return false;
    };
    uint64_t tag = 0;
    if (!varint(tag)) throw notModel();
    const uint64_t number = tag >> 3;
    const unsigned wireType = static_cast<unsigned>(tag & 7);
    // The IR version comes first, as every writer of the format puts it.
    if (field == 0 && tag != 0x08) throw notModel();
    uint64_t length = 0;
    switch (wireType) {
      case 0:
        if (!varint(length)) throw notModel();
        length = 0;
        break;
      case 1: length = 8; break;
      case 2:
        if (!varint(length)) throw notModel();
        if (number == 7) graph = true;
        break;
      case 5: length = 4; break;
      default: throw notModel();
    }
    if (number == 0) throw notModel();
    const int64_t left = size - at - static_cast<int64_t>(used);
    if (length > static_cast<uint64_t>(left)) {
      throw BundleFileError(path, "cut short (" + std::to_string(size) + " bytes, its fields need more)");
    }
    at += static_cast<int64_t>(used) + static_cast<int64_t>(length);
  }
  if (!graph) throw notModel();
}

}  // namespace velmora
