/*
 * Describes the single catalog model and derives everything needed to fetch and check its bundle:
 * the files to download for a variant, the labels.json and manifest.json text written beside them,
 * the test for a complete bundle folder, and the mirror or hub address of each file. labelsJson
 * picks its head layout from the entry's window, and mirrorUrl prefers the mirror named by
 * VELMORA_MODEL_MIRROR over the built-in one.
 */
#include "cli/model_bundle.h"

#include <cstdlib>
#include <optional>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Base used only when userMirror finds VELMORA_MODEL_MIRROR unset or empty.
constexpr const char* kMirrorBase = "https://models.arbento.com";

// A bare JSON fragment with no surrounding braces, so labelsJson can splice it into a heads
// object; each of the four heads has "O" plus a B/I pair for each of three tiers, seven labels in
// all.
constexpr const char* kFourHeads =
    R"("PERSON":["O","B-PERSON-COMMON","I-PERSON-COMMON","B-PERSON-UNCOMMON","I-PERSON-UNCOMMON","B-PERSON-RARE","I-PERSON-RARE"],)"
    R"("CITY":["O","B-CITY-MAJOR","I-CITY-MAJOR","B-CITY-MEDIUM","I-CITY-MEDIUM","B-CITY-SMALL","I-CITY-SMALL"],)"
    R"("STREET":["O","B-STREET-GENERIC","I-STREET-GENERIC","B-STREET-SPECIFIC","I-STREET-SPECIFIC","B-STREET-LOCAL","I-STREET-LOCAL"],)"
    R"("ORG":["O","B-ORG-INTERNATIONAL","I-ORG-INTERNATIONAL","B-ORG-NATIONAL","I-ORG-NATIONAL","B-ORG-REGIONAL","I-ORG-REGIONAL"])";

// Fifteen heads, each given only the three labels "O", "B-<head>-STD" and "I-<head>-STD".
constexpr const char* kStdHeads[] = {"EMAIL", "USERNAME",    "URL",         "PHONE",  "ACCOUNT",
                                     "WALLET", "CARD",       "NATIONAL_ID", "PLATE",  "DOB",
                                     "NETADDR", "POSTAL_CODE", "CUSTOMER_ID", "SECRET", "CODENAME"};

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool entryExists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

}  // namespace

const ModelCatalogEntry& modelCatalog() {
  // With window 1024, labelsJson takes its longer layout, and has_compact false makes bundleFiles
  // fetch only the fp32 graph.
  static const ModelCatalogEntry entry{"velmora-pii-m-v1.3", "arbento/velmora-pii-m-v1.3", "main", "Velmora 1.3",
                                       1024, false, true, "union"};
  return entry;
}

std::vector<BundleFile> bundleFiles(const ModelCatalogEntry& entry, const std::string& variant) {
  std::vector<BundleFile> files = {{"tokenizer/tokenizer.json", "tokenizer.json", 34400000},
                                   {"calibration.json", "calibration.json", 400}};
  // A compact request falls back to fp32 unless the entry offers an int8 variant.
  if (variant == "compact" && entry.has_compact) {
    files.push_back({"quant/model-q8.onnx", "model.int8.onnx", 309000000});
  } else {
    files.push_back({"quant/model-fp32.onnx", "model.fp32.onnx", 1231000000});
  }
  return files;
}

std::string labelsJson(const ModelCatalogEntry& entry) {
  // A window up to 1023 gets the four heads with ORG off by default; the catalog's 1024 gets all
  // nineteen heads with none off.
  if (entry.window <= 1023) {
    return std::string(R"({"head_order":["PERSON","CITY","STREET","ORG"],"default_off":["ORG"],"heads":{)") +
           kFourHeads + "}}\n";
  }
  std::string order = R"("PERSON","CITY","STREET","ORG")";
  std::string heads = kFourHeads;
  // Copying into a std::string lets the concatenations below work. For example, "EMAIL" adds
  // ,"EMAIL":["O","B-EMAIL-STD","I-EMAIL-STD"].
  for (const std::string head : kStdHeads) {
    order += ",\"" + head + "\"";
    heads += ",\"" + head + "\":[\"O\",\"B-" + head + "-STD\",\"I-" + head + "-STD\"]";
  }
  return "{\"head_order\":[" + order + "],\"default_off\":[],\"heads\":{" + heads + "}}\n";
}

std::string manifestJson(const ModelCatalogEntry& entry) {
  return "{\"model\":\"" + entry.display_name + "\",\"window\":" + std::to_string(entry.window) + ",\"segment\":\"" +
         entry.segment + "\"}\n";
}

// Either graph is enough; calibration.json and manifest.json are not checked.
bool isCompleteBundle(const fs::path& dir) {
  return (entryExists(dir / "model.fp32.onnx") || entryExists(dir / "model.int8.onnx")) &&
         entryExists(dir / "tokenizer.json") && entryExists(dir / "labels.json");
}

std::optional<std::string> userMirror() {
  const char* configured = std::getenv("VELMORA_MODEL_MIRROR");
  if (configured == nullptr || *configured == '\0') return std::nullopt;
  return std::string(configured);
}

std::string mirrorUrl(const std::string& id, const std::string& remotePath) {
  // Trailing slashes are trimmed so that a base such as "m/" still gives "m/<id>/<path>" and not
  // "m//<id>/<path>".
  std::string base = userMirror().value_or(kMirrorBase);
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + id + "/" + remotePath;
}

std::string hubUrl(const ModelCatalogEntry& entry, const std::string& remotePath) {
  // kHubBase ends in a slash, so the repo is appended directly.
  return std::string(kHubBase) + entry.repo + "/resolve/" + entry.revision + "/" + remotePath;
}

}  // namespace velmora
