#include "detect/model_detector.h"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "detect/bundle_file.h"
#include "detect/model_bundle_reader.h"
#include "detect/model_detector_impl.h"

namespace velmora {

namespace {

constexpr int kDefaultThreads = 4;

bool exists(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::exists(path, error) && !error;
}

// The runtime's message about the model file, on one line.
[[noreturn]] void modelRefused(const ModelDetector::Impl& impl, std::string message) {
  if (const size_t end = message.find_first_of("\r\n"); end != std::string::npos) message.resize(end);
  throw BundleFileError(impl.modelPath, message);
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
  try {
    throwOnError(api.CreateSession(env, impl.modelPath.c_str(), rawOptions, &session));
  } catch (const OnnxRuntimeError& e) {
    modelRefused(impl, e.what());
  }
  impl.session.reset(session);
}

// Every selected head's output, named "logits_" + the head as head_order
// writes it or lower-cased (bundles come both ways; the exact spelling
// first). A missing one makes the bundle invalid here rather than every
// detection fail later.
void resolveOutputs(ModelDetector::Impl& impl) {
  const OrtApi& api = *onnxRuntimeApi();
  size_t count = 0;
  throwOnError(api.SessionGetOutputCount(impl.session.get(), &count));
  if (count < impl.headOrderCount) {
    throw BundleFileError(impl.modelPath, std::to_string(count) + " outputs for the " +
                                              std::to_string(impl.headOrderCount) + " heads of head_order");
  }
  OrtAllocator* allocator = nullptr;
  throwOnError(api.GetAllocatorWithDefaultOptions(&allocator));
  std::set<std::string> outputs;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    throwOnError(api.SessionGetOutputName(impl.session.get(), i, allocator, &name));
    outputs.insert(name);
    throwOnError(api.AllocatorFree(allocator, name));
  }
  for (ModelHead& head : impl.modelHeads) {
    const std::string lower = lowerAscii(head.outputName);
    if (outputs.contains(head.outputName)) continue;
    if (!outputs.contains(lower)) {
      throw BundleFileError(impl.modelPath, "no output " + shownText(head.outputName) +
                                                (lower != head.outputName ? " or " + shownText(lower) : ""));
    }
    head.outputName = lower;
  }
  for (const ModelHead& head : impl.modelHeads) {
    impl.outputNames.push_back(head.outputName.c_str());
    impl.activeHeads.push_back(head.name);
  }
}

}  // namespace

std::unique_ptr<ModelDetector> ModelDetector::create(const Config& config, int* status, std::string* reason) {
  const auto fail = [status, reason](ModelLoadStatus why, const std::string& text = std::string()) {
    if (status != nullptr) *status = why;
    if (reason != nullptr) *reason = text;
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

    ModelBundle bundle = readModelBundle(config.modelPath, config.tokenizerPath, config.heads);
    impl->modelName = std::move(bundle.modelName);
    impl->modelHeads = std::move(bundle.heads);
    impl->headOrderCount = bundle.headOrderCount;
    impl->window = bundle.window;
    impl->overlap = windowOverlap(impl->window);
    impl->segmentMode = bundle.segmentMode;
    impl->tokenizer = std::move(bundle.tokenizer);
    openSession(*impl, config.threads);
    resolveOutputs(*impl);
    if (status != nullptr) *status = kModelLoaded;
    if (reason != nullptr) reason->clear();
    return std::make_unique<ModelDetector>(std::move(impl));
  } catch (const std::exception& e) {
    return fail(kModelInvalid, e.what());
  }
}

ModelDetector::ModelDetector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ModelDetector::~ModelDetector() = default;

bool ModelDetector::runtimeAvailable() { return onnxRuntimeApi() != nullptr; }

const std::vector<std::string>& ModelDetector::heads() const { return impl_->activeHeads; }

const std::string& ModelDetector::modelName() const { return impl_->modelName; }

}  // namespace velmora
