/*
 * Checks that onnxModelOutputs lists a model's output names in graph order, with case kept, from
 * fixture files, and that damaged copies of one fixture fail with a BundleFileError whose reason
 * names the fault.
 */
#include "detect/bundle_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "records/tests/temp_dir.h"

namespace velmora {
namespace bundle_file_test {

using records_test::TempDir;

// Fixtures are read in place under the source tree that VELMORA_SOURCE_DIR names.
const std::filesystem::path kFixtures = std::filesystem::path(VELMORA_SOURCE_DIR) / "detect/tests/fixtures";

TEST(OnnxModelOutputs, NamesTheGraphsOutputsWithoutLoadingIt) {
  EXPECT_EQ(onnxModelOutputs(kFixtures / "model/model.fp32.onnx"),
            (std::vector<std::string>{"logits_PERSON", "logits_CITY", "logits_ORG", "logits_STREET"}));
  EXPECT_EQ(onnxModelOutputs(kFixtures / "lower_outputs.onnx"),
            (std::vector<std::string>{"logits_person", "logits_city", "logits_org", "logits_street"}));

  std::ifstream in(kFixtures / "model/model.fp32.onnx", std::ios::binary);
  const std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TempDir dir;
  // Overwrites one temp file with the bytes and returns the error's reason, or "read" when parsing
  // succeeded, so each case is one comparison.
  const auto reason = [&](const std::string& bytes) {
    std::ofstream(dir.path("model.fp32.onnx"), std::ios::binary) << bytes;
    try {
      onnxModelOutputs(dir.path("model.fp32.onnx"));
    } catch (const BundleFileError& e) {
      return e.reason();
    }
    return std::string("read");
  };
  EXPECT_EQ(reason(model), "read");
  EXPECT_EQ(reason(""), "not an ONNX model");
  EXPECT_EQ(reason(std::string(1037, '\x08')), "not an ONNX model");
  EXPECT_EQ(reason("\x08\x07"), "not an ONNX model");  // no graph
  // A single byte after a whole model is enough to reject it.
  EXPECT_EQ(reason(model + "x"), "not an ONNX model");
  // The reason carries the size it got, so a 2000-byte model halved gives "cut short (1000 bytes,
  // ...)".
  EXPECT_EQ(reason(model.substr(0, model.size() / 2)),
            "cut short (" + std::to_string(model.size() / 2) + " bytes, its fields need more)");
}

}  // namespace
}  // namespace velmora
