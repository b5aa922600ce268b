#include "detect/bundle_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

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

// A graph of a real model has thousands of fields (its nodes and weights);
// a file of many millions is no model.
constexpr int64_t kMaxProtoFields = 4'000'000;
// One output's description: a name and a shape.
constexpr int64_t kMaxValueInfoBytes = 1 << 16;

bool readAt(int fd, char* data, size_t size, int64_t at) {
  size_t have = 0;
  while (have < size) {
    const ssize_t got = ::pread(fd, data + have, size - have, at + static_cast<int64_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

bool readVarint(std::string_view bytes, size_t& at, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// One protobuf field: its number, wire type, and where its payload lies.
struct ProtoField {
  uint64_t number = 0;
  unsigned wireType = 0;
  int64_t start = 0;
  int64_t length = 0;  // 0 for a varint
};

enum class Walk { kWhole, kCut, kMalformed };

// Visits the fields of the file's bytes [from, to), reading only their tags
// and lengths: whether they fill the range exactly, run past its end, or
// are no protobuf.
template <typename Visit>
Walk walkProtoFields(int fd, int64_t from, int64_t to, Visit visit) {
  int64_t count = 0;
  for (int64_t at = from; at < to; ++count) {
    if (count == kMaxProtoFields) return Walk::kMalformed;
    char head[24];
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof head, to - at));
    if (!readAt(fd, head, want, at)) return Walk::kCut;
    const std::string_view bytes(head, want);
    size_t used = 0;
    uint64_t tag = 0;
    if (!readVarint(bytes, used, tag)) return Walk::kMalformed;
    ProtoField field{tag >> 3, static_cast<unsigned>(tag & 7), 0, 0};
    uint64_t length = 0;
    switch (field.wireType) {
      case 0:
        if (!readVarint(bytes, used, length)) return Walk::kMalformed;
        length = 0;
        break;
      case 1: length = 8; break;
      case 2:
        if (!readVarint(bytes, used, length)) return Walk::kMalformed;
        break;
      case 5: length = 4; break;
      default: return Walk::kMalformed;
    }
    if (field.number == 0) return Walk::kMalformed;
    field.start = at + static_cast<int64_t>(used);
    if (length > static_cast<uint64_t>(to - field.start)) return Walk::kCut;
    field.length = static_cast<int64_t>(length);
    visit(field);
    at = field.start + field.length;
  }
  return Walk::kWhole;
}

}  // namespace

BundleFileError::BundleFileError(const std::filesystem::path& file, const std::string& reason)
    : std::runtime_error(file.filename().string() + ": " + reason), reason_(reason) {}

std::string shownText(std::string_view text) {
  std::string shown = "'";
  for (const char c : text.substr(0, 64)) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return shown + (text.size() > 64 ? "...'" : "'");
}

namespace {

// Reads the regular file at `path`, of at most `maxBytes`, into the memory
// `allocate` gives for its size; returns how much it held.
template <typename Allocate>
size_t readRegularFile(const std::filesystem::path& path, int64_t maxBytes, Allocate allocate) {
  int64_t size = 0;
  const UniqueFd fd = openRegular(path, size);
  if (size > maxBytes) throw BundleFileError(path, "larger than " + std::to_string(maxBytes) + " bytes");
  char* into = allocate(static_cast<size_t>(size));
  size_t have = 0;
  while (have < static_cast<size_t>(size)) {
    const ssize_t got = ::read(fd.get(), into + have, static_cast<size_t>(size) - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw BundleFileError(path, std::string("cannot be read (") + std::strerror(errno) + ")");
    if (got == 0) break;  // shrunk while read: what is there is all there is
    have += static_cast<size_t>(got);
  }
  return have;
}

}  // namespace

std::string readBundleFile(const std::filesystem::path& path, int64_t maxBytes) {
  std::string text;
  text.resize(readRegularFile(path, maxBytes, [&](size_t size) {
    text.resize(size);
    return text.data();
  }));
  return text;
}

LargeText readLargeBundleFile(const std::filesystem::path& path, int64_t maxBytes) {
  LargeText text;
  text.size = readRegularFile(path, maxBytes, [&](size_t size) {
    text.memory = LargeMemory(size);
    return static_cast<char*>(text.memory.data());
  });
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

std::vector<std::string> onnxModelOutputs(const std::filesystem::path& path) {
  int64_t size = 0;
  const UniqueFd fd = openRegular(path, size);
  const auto notModel = [&]() { return BundleFileError(path, "not an ONNX model"); };
  // The IR version comes first, as every writer of the format puts it.
  char first = 0;
  if (size == 0 || !readAt(fd.get(), &first, 1, 0) || first != 0x08) throw notModel();
  std::optional<ProtoField> graph;
  const Walk walk = walkProtoFields(fd.get(), 0, size, [&](const ProtoField& field) {
    if (field.number == 7 && field.wireType == 2) graph = field;
  });
  if (walk == Walk::kCut) throw BundleFileError(path, "cut short (" + std::to_string(size) + " bytes, its fields need more)");
  if (walk != Walk::kWhole || !graph) throw notModel();
  // The graph's outputs, each a value description whose first field is its name.
  std::vector<std::string> outputs;
  const Walk graphWalk = walkProtoFields(fd.get(), graph->start, graph->start + graph->length, [&](const ProtoField& field) {
    if (field.number != 12 || field.wireType != 2) return;
    if (field.length > kMaxValueInfoBytes) throw notModel();
    std::string info(static_cast<size_t>(field.length), '\0');
    if (!readAt(fd.get(), info.data(), info.size(), field.start)) throw notModel();
    std::string name;
    for (size_t at = 0; at < info.size();) {
      uint64_t tag = 0;
      uint64_t length = 0;
      if (!readVarint(info, at, tag) || (tag & 7) != 2 || !readVarint(info, at, length) || length > info.size() - at) {
        break;
      }
      if (tag >> 3 == 1) {
        name = info.substr(at, static_cast<size_t>(length));
        break;
      }
      at += static_cast<size_t>(length);
    }
    outputs.push_back(std::move(name));
  });
  if (graphWalk != Walk::kWhole) throw notModel();
  return outputs;
}

}  // namespace velmora
