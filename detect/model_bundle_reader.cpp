/*
 * Assembles a ModelBundle from the model file's directory. labels.json is required and chooses the
 * heads, and calibration.json gives each chosen head a scale. manifest.json sets the window, model
 * name and segment mode, and then the tokenizer is loaded and the ONNX outputs are listed. Heads
 * are selected before the manifest is read, and every name in head_order is counted, chosen or
 * not, so that resolveOutputNames can check that count against the outputs and tie each head to
 * its output name.
 */
#include "detect/model_bundle_reader.h"

#include <algorithm>
#include <cfloat>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "detect/bundle_file.h"
#include "detect/vault.h"

namespace velmora {

namespace {

using nlohmann::json;

// Used when manifest.json is absent or has no "window" member.
constexpr int64_t kDefaultWindow = 512;

// An optional JSON file: nothing when absent or when it does not parse (the
// defaults apply then). One that is there but cannot be read as a file (a
// FIFO, a directory, too large) is refused.
std::optional<json> readOptionalJson(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error) || error) return std::nullopt;
  const std::string text = readBundleFile(path, kMaxBundleJsonBytes);
  try {
    // Only the parse sits in the try: a failure to read the file propagates, while bad JSON yields
    // nothing.
    return parseBundleJson(path, text);
  } catch (const BundleFileError&) {
    return std::nullopt;
  }
}

// The calibration member of a head, spelled as the head is written or
// lower-cased, as bundle writers have done both.
float scaleOf(const json& calibration, const std::filesystem::path& file, const std::string& head) {
  if (!calibration.is_object()) return 1.0f;
  auto found = calibration.find(head);
  if (found == calibration.end()) found = calibration.find(lowercaseCopy(head));
  if (found == calibration.end()) return 1.0f;
  if (!found->is_number() && !found->is_boolean()) {
    throw BundleFileError(file, "the scale of " + shownText(head) + " is not a number");
  }
  const double scale = found->is_boolean() ? (found->get<bool>() ? 1.0 : 0.0) : found->get<double>();
  // A boolean becomes 1 or 0. Zero, negative and NaN scales fall back to 1, and too large a scale
  // is capped, so 2.5 stays 2.5, false gives 1 and 1e300 gives FLT_MAX.
  return scale > 0.0 ? static_cast<float>(std::min(scale, static_cast<double>(FLT_MAX))) : 1.0f;
}

void selectHeads(ModelBundle& bundle, const std::vector<std::string>& configured, const std::filesystem::path& file,
                 const json& labels, const json& calibration, const std::filesystem::path& calibrationFile) {
  // Only the presence of "heads" is checked here; its shape is checked for each chosen head.
  if (!labels.is_object() || !labels.contains("heads")) throw BundleFileError(file, "not an object with \"heads\"");
  std::vector<std::string> defaultOff;
  if (const auto off = labels.find("default_off"); off != labels.end() && off->is_array()) {
    for (const json& entry : *off) {
      // Entries of "default_off" that are not strings are passed over rather than refused.
      if (entry.is_string()) defaultOff.push_back(entry.get<std::string>());
    }
  }
  const auto order = labels.find("head_order");
  if (order == labels.end() || !order->is_array()) throw BundleFileError(file, "no \"head_order\" array");
  const json& heads = labels["heads"];
  const auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const json& entry : *order) {
    if (!entry.is_string()) throw BundleFileError(file, "\"head_order\" holds a value that is not a string");
    const std::string name = entry.get<std::string>();
    // Counted before the skip, so the count covers all of head_order, which resolveOutputNames
    // compares with the model's outputs.
    ++bundle.headOrderCount;
    // With no configured heads, this picks all of head_order but the default_off names; otherwise
    // only the configured ones, in head_order's order, so a configured name absent from head_order
    // is never selected.
    const bool skipped = configured.empty() ? listed(defaultOff, name) : !listed(configured, name);
    if (skipped) continue;
    if (!heads.is_object() || !heads.contains(name) || !heads[name].is_array() || heads[name].empty()) {
      throw BundleFileError(file, "no labels for the head " + shownText(name));
    }
    // The output name is "logits_" plus the head name; resolveOutputNames may switch it to lower
    // case later.
    ModelHead head{name, "logits_" + name, {}, scaleOf(calibration, calibrationFile, name)};
    for (const json& label : heads[name]) {
      if (!label.is_string()) throw BundleFileError(file, "a label of the head " + shownText(name) + " is not a string");
      head.labels.push_back(label.get<std::string>());
    }
    bundle.heads.push_back(std::move(head));
  }
  if (bundle.heads.empty()) throw BundleFileError(file, "no head selected");
}

void readManifest(ModelBundle& bundle, const std::filesystem::path& file) {
  int64_t window = kDefaultWindow;
  if (const std::optional<json> manifest = readOptionalJson(file)) {
    if (!manifest->is_object()) throw BundleFileError(file, "not an object");
    if (const auto found = manifest->find("window"); found != manifest->end()) {
      if (found->is_boolean()) {
        // true and false become 1 and 0, which the window check below rejects; a float such as
        // 512.0 is refused as not an integer.
        window = found->get<bool>() ? 1 : 0;
      } else if (found->is_number_integer()) {
        window = found->get<int64_t>();
      } else {
        throw BundleFileError(file, "\"window\" is not an integer");
      }
    }
    if (const auto found = manifest->find("model"); found != manifest->end()) {
      if (!found->is_string()) throw BundleFileError(file, "\"model\" is not a string");
      bundle.modelName = found->get<std::string>();
    }
    if (const auto found = manifest->find("segment"); found != manifest->end()) {
      if (!found->is_string()) throw BundleFileError(file, "\"segment\" is not a string");
      bundle.segmentMode = parseSegmentMode(found->get_ref<const std::string&>(), kSegmentNone);
    }
  }
  if (bundle.modelName.empty()) bundle.modelName = "on-device model";
  // A window needs room for one token between the begin and end tokens.
  if (window < 3) throw BundleFileError(file, "a window of " + std::to_string(window) + " tokens holds no text");
  bundle.window = static_cast<size_t>(window);
}

}  // namespace

ModelBundle readModelBundle(const std::filesystem::path& modelPath, const std::filesystem::path& tokenizerPath,
                            const std::vector<std::string>& configuredHeads) {
  ModelBundle bundle;
  const std::filesystem::path dir = modelPath.parent_path();
  const std::filesystem::path labelsFile = dir / "labels.json";
  // Unlike the other two JSON files, labels.json must exist and parse; any error here propagates.
  const json labels = parseBundleJson(labelsFile, readBundleFile(labelsFile, kMaxBundleJsonBytes));
  const std::filesystem::path calibrationFile = dir / "calibration.json";
  const json calibration = readOptionalJson(calibrationFile).value_or(json::object());
  selectHeads(bundle, configuredHeads, labelsFile, labels, calibration, calibrationFile);
  readManifest(bundle, dir / "manifest.json");
  bundle.tokenizer = Tokenizer::load(tokenizerPath.string());
  bundle.outputs = onnxModelOutputs(modelPath);
  return bundle;
}

std::string bundleModelPath(const std::filesystem::path& dir) {
  // The int8 model is preferred over fp32; an empty string means neither exists or the check
  // failed.
  for (const char* name : {"model.int8.onnx", "model.fp32.onnx"}) {
    std::error_code error;
    if (std::filesystem::exists(dir / name, error) && !error) return (dir / name).string();
  }
  return std::string();
}

void resolveOutputNames(std::vector<ModelHead>& heads, size_t headOrderCount, const std::vector<std::string>& outputs,
                        const std::filesystem::path& modelPath) {
  // Every head in head_order needs an output, chosen or not, so two listed heads with one output
  // fail even when only one was selected.
  if (outputs.size() < headOrderCount) {
    throw BundleFileError(modelPath, std::to_string(outputs.size()) + " outputs for the " +
                                         std::to_string(headOrderCount) + " heads of head_order");
  }
  const auto has = [&](const std::string& name) {
    return std::find(outputs.begin(), outputs.end(), name) != outputs.end();
  };
  for (ModelHead& head : heads) {
    if (has(head.outputName)) continue;
    // The exact name is tried first, then its lower case: a head "PII" looks for "logits_PII",
    // then "logits_pii", and keeps whichever the model has.
    const std::string lower = lowercaseCopy(head.outputName);
    if (!has(lower)) {
      throw BundleFileError(modelPath, "no output " + shownText(head.outputName) +
                                           (lower != head.outputName ? " or " + shownText(lower) : ""));
    }
    head.outputName = lower;
  }
}

}  // namespace velmora
