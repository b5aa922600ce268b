// Runs a fuzz target once over every file of its corpus folders, as
// libFuzzer's `-runs=0` does, for builds without libFuzzer (the sanitizer
// build's tests):
//   fuzz_<target>_replay <max length> <file or folder>...
// An empty input goes first, then each file cut to the maximum length. A
// failing property aborts, and the sanitizers stop on the first fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// A buffer of exactly the input's size, so a read past its end is caught.
void runOne(const std::string& bytes) {
  const auto copy = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

std::vector<fs::path> inputsUnder(const fs::path& path) {
  std::vector<fs::path> inputs;
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
  } else if (fs::is_regular_file(path)) {
    inputs.push_back(path);
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <max length> <file or folder>...\n", argv[0]);
    return 2;
  }
  const size_t maxLength = std::strtoull(argv[1], nullptr, 10);
  runOne({});
  size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    const auto inputs = inputsUnder(argv[i]);
    if (inputs.empty()) {
      std::fprintf(stderr, "no inputs in %s\n", argv[i]);
      return 2;
    }
    for (const auto& input : inputs) {
      std::ifstream file(input, std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "cannot read %s\n", input.c_str());
        return 2;
      }
      std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      if (bytes.size() > maxLength) bytes.resize(maxLength);
      runOne(bytes);
      ++count;
    }
  }
  std::printf("%zu inputs pass\n", count);
  return 0;
}
