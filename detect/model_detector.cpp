#include "detect/model_detector.h"

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "detect/model_detector_impl.h"

namespace velmora {

namespace {

using nlohmann::json;

constexpr int64_t kDefaultWindow = 512;
constexpr int kDefaultThreads = 4;

// Bundles whose shape is wrong end the load as invalid.
struct InvalidBundle : std::runtime_error {
  InvalidBundle() : std::runtime_error("invalid model bundle") {}
};

bool exists(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::exists(path, error) && !error;
}

// The file parsed without exceptions; nothing when it cannot be opened.
std::optional<json> readJson(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return json::parse(in, nullptr, false);
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

float scaleOf(const json& calibration, const std::string& head) {
  if (!calibration.is_object()) return 1.0f;
  const auto found = calibration.find(lowerAscii(head));
  if (found == calibration.end()) return 1.0f;
  if (!found->is_number() && !found->is_boolean()) throw InvalidBundle();
  const double scale = found->is_boolean() ? (found->get<bool>() ? 1.0 : 0.0) : found->get<double>();
  return scale > 0.0 ? static_cast<float>(std::min(scale, static_cast<double>(FLT_MAX))) : 1.0f;
}

void selectHeads(ModelDetector::Impl& impl, const json& labels, const json& calibration) {
  std::vector<std::string> defaultOff;
  if (const auto off = labels.find("default_off"); off != labels.end() && off->is_array()) {
    for (const json& entry : *off) {
      if (entry.is_string()) defaultOff.push_back(entry.get<std::string>());
    }
  }
  const auto order = labels.find("head_order");
  if (order == labels.end() || !order->is_array()) throw InvalidBundle();
  const json& heads = labels["heads"];
  const auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const json& entry : *order) {
    if (!entry.is_string()) throw InvalidBundle();
    const std::string name = entry.get<std::string>();
    ++impl.headOrderCount;
    const bool skipped =
        impl.configuredHeads.empty() ? listed(defaultOff, name) : !listed(impl.configuredHeads, name);
    if (skipped) continue;
    if (!heads.is_object() || !heads.contains(name) || !heads[name].is_array() || heads[name].empty()) {
      throw InvalidBundle();
    }
    ModelHead head{name, "logits_" + name, {}, scaleOf(calibration, name)};
    for (const json& label : heads[name]) {
      if (!label.is_string()) throw InvalidBundle();
      head.labels.push_back(label.get<std::string>());
    }
    impl.modelHeads.push_back(std::move(head));
  }
  if (impl.modelHeads.empty()) throw InvalidBundle();
  for (const ModelHead& head : impl.modelHeads) {
    impl.outputNames.push_back(head.outputName.c_str());
    impl.activeHeads.push_back(head.name);
  }
}

void readManifest(ModelDetector::Impl& impl, const std::filesystem::path& dir) {
  int64_t window = kDefaultWindow;
  const std::optional<json> manifest = readJson(dir / "manifest.json");
  if (manifest && !manifest->is_discarded()) {
    if (!manifest->is_object()) throw InvalidBundle();
    if (const auto found = manifest->find("window"); found != manifest->end()) {
      if (found->is_boolean()) {
        window = found->get<bool>() ? 1 : 0;
      } else if (found->is_number_integer()) {
        window = found->get<int64_t>();
      } else {
        throw InvalidBundle();
      }
    }
    if (const auto found = manifest->find("model"); found != manifest->end()) {
      if (!found->is_string()) throw InvalidBundle();
      impl.modelName = found->get<std::string>();
    }
    if (const auto found = manifest->find("segment"); found != manifest->end()) {
      if (!found->is_string()) throw InvalidBundle();
      impl.segmentMode = parseSegmentMode(found->get_ref<const std::string&>(), kSegmentNone);
    }
  }
  if (impl.modelName.empty()) impl.modelName = "on-device model";
  // A window needs room for one token between the begin and end tokens.
  if (window < 3) throw InvalidBundle();
  impl.window = static_cast<size_t>(window);
  impl.overlap = windowOverlap(impl.window);
}

void openSession(ModelDetector::Impl& impl, int32_t threads) {
  const OrtApi& api = *onnxRuntimeApi();
  OrtEnv* env = nullptr;
  throwOnError(api.CreateEnv(ORT_LOGGING_LEVEL_WARNING, "velmora", &env));
  impl.env.reset(env);
  OrtSessionOptions* rawOptions = nullptr;
  throwOnError(api.CreateSessionOptions(&rawOptions));
  const OrtPtr<OrtSessionOptions> options(rawOptions);
  throwOnError(api.SetIntraOpNumThreads(rawOptions, threads > 0 ? threads : kDefaultThreads));
  throwOnError(api.SetInterOpNumThreads(rawOptions, 1));
  throwOnError(api.SetSessionExecutionMode(rawOptions, ORT_SEQUENTIAL));
  throwOnError(api.AddSessionConfigEntry(rawOptions, "session.intra_op.allow_spinning", "0"));
  throwOnError(api.AddSessionConfigEntry(rawOptions, "session.inter_op.allow_spinning", "0"));
  throwOnError(api.SetSessionGraphOptimizationLevel(rawOptions, ORT_ENABLE_ALL));
  OrtSession* session = nullptr;
  throwOnError(api.CreateSession(env, impl.modelPath.c_str(), rawOptions, &session));
  impl.session.reset(session);
  size_t outputs = 0;
  throwOnError(api.SessionGetOutputCount(session, &outputs));
  if (outputs < impl.headOrderCount) throw InvalidBundle();
}

}  // namespace

std::unique_ptr<ModelDetector> ModelDetector::create(const Config& config, int* status) {
  const auto fail = [status](ModelLoadStatus why) {
    if (status != nullptr) *status = why;
    return std::unique_ptr<ModelDetector>();
  };
  if (!runtimeAvailable()) return fail(kModelRuntimeMissing);
  if (!exists(config.modelPath) || !exists(config.tokenizerPath)) return fail(kModelMissing);
  try {
    auto impl = std::make_unique<Impl>();
    impl->modelPath = config.modelPath;
    impl->tokenizerPath = config.tokenizerPath;
    impl->configuredHeads = config.heads;
    impl->threshold = config.threshold;

    const std::filesystem::path dir = std::filesystem::path(config.modelPath).parent_path();
    const std::optional<json> labels = readJson(dir / "labels.json");
    if (!labels || !labels->is_object() || !labels->contains("heads")) return fail(kModelInvalid);
    std::optional<json> calibration = readJson(dir / "calibration.json");
    if (!calibration || calibration->is_discarded()) calibration = json::object();
    selectHeads(*impl, *labels, *calibration);
    readManifest(*impl, dir);
    impl->tokenizer = Tokenizer::load(config.tokenizerPath);
    openSession(*impl, config.threads);
    if (status != nullptr) *status = kModelLoaded;
    return std::make_unique<ModelDetector>(std::move(impl));
  } catch (const std::exception&) {
    return fail(kModelInvalid);
  }
}

ModelDetector::ModelDetector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ModelDetector::~ModelDetector() = default;

bool ModelDetector::runtimeAvailable() { return onnxRuntimeApi() != nullptr; }

const std::vector<std::string>& ModelDetector::heads() const { return impl_->activeHeads; }

const std::string& ModelDetector::modelName() const { return impl_->modelName; }

}  // namespace velmora
