// A model bundle with one of its JSON files (first byte: 0 tokenizer.json,
// 1 labels.json, 2 manifest.json, 3 calibration.json) replaced by the rest
// of the input, read as the daemon and the command-line tool read it. It
// loads or is refused with "<file>: <reason>", never anything else; the
// tokenizer's scanner takes exactly the JSON the JSON library takes (within
// the nesting limit, and up to a NUL byte, which ends the library's input);
// a loaded tokenizer encodes text into tokens inside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "detect/bundle_file.h"
#include "detect/json_scanner.h"
#include "detect/model_bundle_reader.h"
#include "detect/tokenizer.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;

const char* const kFiles[] = {"tokenizer.json", "labels.json", "manifest.json", "calibration.json"};

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A copy of the test bundle, and its files as they were.
struct Bundle {
  Bundle() : dir(fs::temp_directory_path() / ("velmora-fuzz-bundle-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::copy(VELMORA_FUZZ_MODEL_BUNDLE, dir);
    for (const char* name : kFiles) {
      if (fs::exists(dir / name)) originals[name] = readWhole(dir / name);
    }
  }
  ~Bundle() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  void put(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
  }
  void restore(const std::string& name) const {
    const auto found = originals.find(name);
    if (found == originals.end()) {
      fs::remove(dir / name);
    } else {
      put(name, found->second);
    }
  }
  fs::path dir;
  std::map<std::string, std::string> originals;
};

// Whether the scanner takes the text as one JSON value; nothing when it is
// nested past the limit.
std::optional<bool> scannerAccepts(const std::string& text) {
  try {
    velmora::JsonScanner scanner(text, velmora::kMaxBundleJsonDepth);
    scanner.skipValue();
    scanner.expectEnd();
    return true;
  } catch (const velmora::JsonScanError& e) {
    if (std::string(e.what()) != "not valid JSON") return std::nullopt;
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bundle bundle;
  if (size == 0) return 0;
  const std::string name = kFiles[data[0] % std::size(kFiles)];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The JSON library reads a NUL byte as the end of its input; the scanner
  // refuses it as JSON does.
  if (const std::optional<bool> accepted = scannerAccepts(text)) {
    if (text.find('\0') == std::string::npos) {
      FUZZ_CHECK(*accepted == nlohmann::json::accept(text));
    } else {
      FUZZ_CHECK(!*accepted);
    }
  }

  bundle.put(name, text);
  try {
    velmora::ModelBundle read = velmora::readModelBundle(bundle.dir / "model.fp32.onnx",
                                                         bundle.dir / "tokenizer.json", {});
    velmora::resolveOutputNames(read.heads, read.headOrderCount, read.outputs, bundle.dir / "model.fp32.onnx");
    FUZZ_CHECK(!read.heads.empty() && read.window >= 3);
    const std::string sample = "Alice Smith \xC3\xA9t\xC3\xA9 " + text.substr(0, 64);
    const size_t codePoints = velmora::utf8CodePointOffsets(sample).size() - 1;
    for (const velmora::TokenSpan& token : read.tokenizer.encode(sample)) {
      FUZZ_CHECK(token.start <= token.end && token.end <= codePoints);
    }
  } catch (const velmora::BundleFileError& e) {
    const std::string what = e.what();
    bool named = false;
    for (const char* file : kFiles) named = named || what.starts_with(std::string(file) + ": ");
    FUZZ_CHECK(named || what.starts_with("model.fp32.onnx: "));
    FUZZ_CHECK(what.find('\n') == std::string::npos);
  }
  bundle.restore(name);
  return 0;
}
