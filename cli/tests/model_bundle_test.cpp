/*
 * Pins the bundle helpers against the built-in catalogue entry. It checks the exact labels and
 * manifest texts, which files a variant downloads and from where, and which files make a bundle
 * directory usable. It also checks how the mirror environment variable shapes download URLs.
 */
#include "cli/model_bundle.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/tests/cli_test_support.h"

namespace velmora {
namespace model_bundle_test {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ModelBundle, LabelsAndManifestTexts) {
  const ModelCatalogEntry& entry = modelCatalog();
  const std::string labels = labelsJson(entry);
  // The byte count pins the whole text, including its trailing newline and member order, beyond
  // what the parsed content shows.
  EXPECT_EQ(labels.size(), 1404u);
  EXPECT_TRUE(labels.ends_with("}}\n"));
  const json parsed = json::parse(labels);
  ASSERT_EQ(parsed["head_order"].size(), 19u);
  EXPECT_EQ(parsed["default_off"], json::array());
  EXPECT_EQ(parsed["heads"]["CODENAME"], json::parse(R"(["O","B-CODENAME-STD","I-CODENAME-STD"])"));
  EXPECT_EQ(parsed["heads"]["STREET"].size(), 7u);
  // Members in the written order, not sorted.
  EXPECT_EQ(labels.find("{\"head_order\":[\"PERSON\",\"CITY\",\"STREET\",\"ORG\",\"EMAIL\""), 0u);
  for (const auto& head : parsed["head_order"]) EXPECT_TRUE(parsed["heads"].contains(head.get<std::string>()));

  ModelCatalogEntry small = entry;
  // At window 1023 the labels shrink to a smaller set with ORG off by default. At 1024 the full
  // text returns, so the switch happens exactly at 1024.
  small.window = 1023;
  const std::string four = labelsJson(small);
  EXPECT_EQ(four.size(), 559u);
  EXPECT_EQ(json::parse(four)["default_off"], json::parse(R"(["ORG"])"));
  small.window = 1024;
  EXPECT_EQ(labelsJson(small).size(), 1404u);

  EXPECT_EQ(manifestJson(entry), "{\"model\":\"Velmora 1.3\",\"window\":1024,\"segment\":\"union\"}\n");
  EXPECT_EQ(manifestJson(entry).size(), 56u);
}

TEST(ModelBundle, FileListsAndUrls) {
  const ModelCatalogEntry& entry = modelCatalog();
  // Without has_compact, every variant, even an empty one, gets the fp32 graph.
  for (const char* variant : {"full", "compact", ""}) {
    const auto files = bundleFiles(entry, variant);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].remote_path, "tokenizer/tokenizer.json");
    EXPECT_EQ(files[1].local_name, "calibration.json");
    EXPECT_EQ(files[2].local_name, "model.fp32.onnx");
    EXPECT_EQ(files[2].remote_path, "quant/model-fp32.onnx");
  }
  ModelCatalogEntry compact = entry;
  compact.has_compact = true;
  EXPECT_EQ(bundleFiles(compact, "compact")[2].remote_path, "quant/model-q8.onnx");
  EXPECT_EQ(bundleFiles(compact, "compact")[2].local_name, "model.int8.onnx");
  // The variant name is case-sensitive: Compact falls back to fp32.
  EXPECT_EQ(bundleFiles(compact, "Compact")[2].local_name, "model.fp32.onnx");

  EXPECT_EQ(hubUrl(entry, "quant/model-fp32.onnx"),
            std::string(kHubBase) + "arbento/velmora-pii-m-v1.3/resolve/main/quant/model-fp32.onnx");
  ::setenv("VELMORA_MODEL_MIRROR", "http://127.0.0.1:9/m///", 1);
  EXPECT_EQ(mirrorUrl("id", "a/b"), "http://127.0.0.1:9/m/id/a/b");
  ::setenv("VELMORA_MODEL_MIRROR", "///", 1);
  EXPECT_EQ(mirrorUrl("id", "a"), "/id/a");
  ::setenv("VELMORA_MODEL_MIRROR", "", 1);
  // An empty variable counts as unset and gives the built-in https mirror.
  const std::string builtIn = mirrorUrl("id", "a");
  EXPECT_TRUE(builtIn.starts_with("https://") && builtIn.ends_with("/id/a") && !builtIn.ends_with("//id/a"));
  ::unsetenv("VELMORA_MODEL_MIRROR");
  EXPECT_EQ(mirrorUrl("id", "a"), builtIn);
}

TEST(ModelBundle, CompleteNeedsAGraphTokenizerAndLabels) {
  cli_test::TempDir dir;
  const fs::path bundle = dir.path("b");
  fs::create_directories(bundle);
  EXPECT_FALSE(isCompleteBundle(bundle));
  // Empty files suffice, since only presence is checked. Still incomplete here because labels.json
  // is missing.
  for (const char* name : {"model.int8.onnx", "tokenizer.json"}) cli_test::writeText(bundle / name, "");
  EXPECT_FALSE(isCompleteBundle(bundle));
  // Once labels.json exists beside a graph and tokenizer.json, the bundle is complete.
  fs::create_directories(bundle / "labels.json");  // any kind of entry counts
  EXPECT_TRUE(isCompleteBundle(bundle));
  fs::remove(bundle / "model.int8.onnx");
  EXPECT_FALSE(isCompleteBundle(bundle));
  // Either graph, int8 or fp32, meets the graph requirement.
  cli_test::writeText(bundle / "model.fp32.onnx", "");
  EXPECT_TRUE(isCompleteBundle(bundle));
  EXPECT_FALSE(isCompleteBundle(dir.path("missing")));
}

}  // namespace
}  // namespace velmora
