#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "detect/large_array.h"

namespace velmora {

// What a model bundle's files may be. A larger file is refused before it is
// read; real tokenizers are a few tens of megabytes, the JSON files beside
// them a few kilobytes.
inline constexpr int64_t kMaxTokenizerBytes = int64_t{256} << 20;
inline constexpr int64_t kMaxBundleJsonBytes = int64_t{1} << 20;  // labels, manifest, calibration
inline constexpr size_t kMaxBundleJsonDepth = 512;                // arrays and objects inside each other

// A bundle file that cannot be used: "<file name>: <reason>".
class BundleFileError : public std::runtime_error {
 public:
  BundleFileError(const std::filesystem::path& file, const std::string& reason);
  // What is wrong, without the file's name.
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// A text from a bundle file as a message shows it: quoted, on one line, and
// cut after 64 bytes.
std::string shownText(std::string_view text);

// The whole of a regular file of at most `maxBytes`. A FIFO, device or
// directory is refused without waiting on it.
std::string readBundleFile(const std::filesystem::path& path, int64_t maxBytes);

// A file's text in memory of its own.
struct LargeText {
  LargeMemory memory;
  size_t size = 0;
  std::string_view text() const { return {static_cast<const char*>(memory.data()), size}; }
};

// The same for a file of tens of megabytes: its memory is not cleared first
// by a pass of its own, and is backed by huge pages where the system offers them.
LargeText readLargeBundleFile(const std::filesystem::path& path, int64_t maxBytes);

// A small JSON file of a bundle, checked for its nesting before it is parsed.
// Throws BundleFileError for a file that is no valid JSON.
nlohmann::json parseBundleJson(const std::filesystem::path& path, std::string_view text);

// The output names of an ONNX model file's graph, read from its protobuf
// fields without loading it. Throws BundleFileError unless the file is a
// regular file that starts as an ONNX model does (the IR version first) and
// whose fields, a graph among them, fill it exactly: an HTML page, random
// bytes or a cut download fail here before the runtime reads a byte.
std::vector<std::string> onnxModelOutputs(const std::filesystem::path& path);

}  // namespace velmora
