/*
 * Loads a model bundle into a ModelDetector. create first checks that the runtime is available and
 * that both paths exist. It then reads the bundle files through readModelBundle, copies what they
 * say into a fresh Impl, and opens an ONNX Runtime session on the model file. Last, it matches
 * each selected head to one of the session's outputs. The order matters: openSession needs
 * impl.modelPath, and resolveOutputs needs both the session and modelHeads. Any std::exception
 * during these steps becomes a null detector with kModelInvalid and the exception's text as the
 * reason.
 */
#include "detect/model_detector.h"

#include <filesystem>
#include <vector>
#include <string>
#include <system_error>
#include <utility>

#include "detect/bundle_file.h"
#include "detect/model_bundle_reader.h"
#include "detect/model_detector_impl.h"

namespace velmora {

namespace {

// Used when Config::threads is 0 or negative.
constexpr int kDefaultThreads = 4;

// An error from the filesystem query counts as absent, so create reports kModelMissing instead of
// throwing; an empty path is absent too.
bool exists(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::exists(path, error) && !error;
}

// The runtime's message about the model file, on one line.
[[noreturn]] void modelRefused(const ModelDetector::Impl& impl, std::string message) {
  // Keeps only the text before the first CR or LF, so a message "a\r\nb" becomes "a".
  if (const size_t end = message.find_first_of("\r\n"); end != std::string::npos) message.resize(end);
  throw BundleFileError(impl.modelPath, message);
}

void openSession(ModelDetector::Impl& impl, int32_t threads) {
  const OrtApi& api = *onnxRuntimeApi();
  OrtEnv* env = nullptr;
  // The environment goes into impl at once, so it is still released if a later step throws; Impl's
  // member order releases the session before it.
  throwOnError(api.CreateEnv(ORT_LOGGING_LEVEL_WARNING, "velmora", &env));
  impl.env.reset(env);
  OrtSessionOptions* rawOptions = nullptr;
  throwOnError(api.CreateSessionOptions(&rawOptions));
  const OrtPtr<OrtSessionOptions> options(rawOptions);
  // A thread count of 0 or less becomes 4; with spinning turned off, idle worker threads do not
  // busy-wait between runs.
  throwOnError(api.SetIntraOpNumThreads(rawOptions, threads > 0 ? threads : kDefaultThreads));
  throwOnError(api.SetInterOpNumThreads(rawOptions, 1));
  throwOnError(api.SetSessionExecutionMode(rawOptions, ORT_SEQUENTIAL));
  throwOnError(api.AddSessionConfigEntry(rawOptions, "session.intra_op.allow_spinning", "0"));
  throwOnError(api.AddSessionConfigEntry(rawOptions, "session.inter_op.allow_spinning", "0"));
  throwOnError(api.SetSessionGraphOptimizationLevel(rawOptions, ORT_ENABLE_ALL));
  OrtSession* session = nullptr;
  // Only a runtime error from CreateSession is reworded to name the model file; errors from the
  // option calls above propagate unchanged, and create reports either as kModelInvalid.
  try {
    throwOnError(api.CreateSession(env, impl.modelPath.c_str(), rawOptions, &session));
  } catch (const OnnxRuntimeError& e) {
    modelRefused(impl, e.what());
  }
  impl.session.reset(session);
}

// The outputs as the runtime names them, so that a run asks for exactly
// those; a selected head without one makes the bundle invalid here rather
// than every detection fail later.
void resolveOutputs(ModelDetector::Impl& impl) {
  const OrtApi& api = *onnxRuntimeApi();
  size_t count = 0;
  throwOnError(api.SessionGetOutputCount(impl.session.get(), &count));
  OrtAllocator* allocator = nullptr;
  throwOnError(api.GetAllocatorWithDefaultOptions(&allocator));
  std::vector<std::string> outputs;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    // Each name is copied into a std::string and then freed with the allocator that produced it.
    throwOnError(api.SessionGetOutputName(impl.session.get(), i, allocator, &name));
    outputs.emplace_back(name);
    throwOnError(api.AllocatorFree(allocator, name));
  }
  resolveOutputNames(impl.modelHeads, impl.headOrderCount, outputs, impl.modelPath);
  // outputNames keeps c_str pointers into modelHeads, so modelHeads must not be resized or have
  // its names reassigned afterwards, or these pointers dangle.
  for (const ModelHead& head : impl.modelHeads) {
    impl.outputNames.push_back(head.outputName.c_str());
    impl.activeHeads.push_back(head.name);
  }
}

}  // namespace

std::unique_ptr<ModelDetector> ModelDetector::create(const Config& config, const SurrogateSecret& secret, int* status,
                                                     std::string* reason) {
  // Sets whichever out-parameters are not null and returns null; reason is empty unless text is
  // given.
  const auto fail = [status, reason](ModelLoadStatus why, const std::string& text = std::string()) {
    if (status != nullptr) *status = why;
    if (reason != nullptr) *reason = text;
    return std::unique_ptr<ModelDetector>();
  };
  // These two checks sit outside the try, so they give their own status with an empty reason.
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
    // The overlap follows from the window: 512 gives 64, and any window below 264 gives 32.
    impl->overlap = windowOverlap(impl->window);
    impl->segmentMode = bundle.segmentMode;
    impl->tokenizer = std::move(bundle.tokenizer);
    openSession(*impl, config.threads);
    resolveOutputs(*impl);
    if (status != nullptr) *status = kModelLoaded;
    // Success also clears a reason left from an earlier call.
    if (reason != nullptr) reason->clear();
    return std::make_unique<ModelDetector>(std::move(impl), secret);
  } catch (const std::exception& e) {
    return fail(kModelInvalid, e.what());
  }
}

ModelDetector::ModelDetector(std::unique_ptr<Impl> impl, const SurrogateSecret& secret)
    : Detector(secret), impl_(std::move(impl)) {}

ModelDetector::~ModelDetector() = default;

// A null API pointer means the runtime could not be loaded.
bool ModelDetector::runtimeAvailable() { return onnxRuntimeApi() != nullptr; }

const std::vector<std::string>& ModelDetector::heads() const { return impl_->activeHeads; }

const std::string& ModelDetector::modelName() const { return impl_->modelName; }

}  // namespace velmora
