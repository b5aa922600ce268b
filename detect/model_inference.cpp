/*
 * Runs the loaded model over text. detect turns the text into code-point offsets and gets spans
 * from decodeWindows, over the whole text, over each sentence segment, or both, as segmentMode
 * decides. It then keeps the best non-overlapping spans above the threshold and turns each one
 * into a DetectedEntity with byte offsets and a surrogate. decodeWindows tokenizes the text, cuts
 * the tokens into overlapping windows, and wraps each window with begin and end ids. It runs every
 * head in one session call per window, checks each output's shape before decoding its rows, and
 * finally joins spans that the window overlaps split. A cancel registration terminates a run in
 * progress, and Run time adds up in a thread-local counter.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <string>
#include <utility>

#include "detect/cancel_state.h"
#include "detect/entity_aliases.h"
#include "detect/model_detector.h"
#include "detect/model_detector_impl.h"
#include "detect/realistic_surrogate.h"

namespace velmora {

namespace {

// Texts longer than this get a sentence pass in auto mode.
constexpr size_t kAutoSentencePassAbove = 1200;

// Names the inputs in the order the inputs array passes them: ids first, then the mask.
constexpr std::array<const char*, 2> kInputNames = {"input_ids", "attention_mask"};

// Thread-local, so each thread sums only its own Run calls; it is never reset, so callers compare
// two readings.
thread_local std::chrono::nanoseconds runTime{0};

[[noreturn]] void modelFailed(const std::string& why) {
  // A run the canceller terminated is a cancellation, not a model failure.
  throwIfCancelled();
  throw DetectionUnavailable("on-device model failed: " + why);
}

// For example, {1,130,5} becomes "[1,130,5]".
std::string shapeText(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(dims[i]);
  return text + "]";
}

// The logits of one head after a run, checked against the window before a
// single value is read: float, [>=1, >=rows, >=labels (and >=1)].
// `dims` is scratch space for the shape.
const float* headLogits(OrtValue* output, const ModelHead& head, size_t rows, size_t& classes,
                        std::vector<int64_t>& dims) {
  const OrtApi& api = *onnxRuntimeApi();
  void* data = nullptr;
  throwOnError(api.GetTensorMutableData(output, &data));
  OrtTensorTypeAndShapeInfo* rawInfo = nullptr;
  throwOnError(api.GetTensorTypeAndShape(output, &rawInfo));
  const OrtPtr<OrtTensorTypeAndShapeInfo> info(rawInfo);
  ONNXTensorElementDataType type{};
  throwOnError(api.GetTensorElementType(rawInfo, &type));
  size_t count = 0;
  throwOnError(api.GetDimensionsCount(rawInfo, &count));
  dims.assign(count, -1);
  if (count > 0) throwOnError(api.GetDimensions(rawInfo, dims.data(), count));

  // A head with 5 labels needs [1, rows, >=5]; the floor of 1 keeps a labelless head from
  // accepting an empty last dimension.
  const size_t needed = std::max<size_t>(head.labels.size(), 1);
  const bool fits = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && count == 3 && dims[0] >= 1 &&
                    dims[1] >= static_cast<int64_t>(rows) && dims[2] >= static_cast<int64_t>(needed);
  if (!fits || data == nullptr) {
    throw DetectionUnavailable("on-device model failed: output " + head.outputName + " has shape " +
                               shapeText(dims) + " where the window needs [1," + std::to_string(rows) + "," +
                               std::to_string(needed) + "] of floats");
  }
  // classes is the tensor's real last dimension, which can exceed the label count, and
  // decodeHeadRows steps through rows by this width.
  classes = static_cast<size_t>(dims[2]);
  return static_cast<const float*>(data);
}

// Releases the outputs of one run.
class OutputValues {
 public:
  // Holds a reference to the slots vector rather than a copy, so it releases whatever the vector
  // holds when it is destroyed; the vector must outlive it.
  explicit OutputValues(const std::vector<OrtValue*>& values) : values_(values) {}
  ~OutputValues() {
    for (OrtValue* value : values_) {
      if (value != nullptr) onnxRuntimeApi()->ReleaseValue(value);
    }
  }
  OutputValues(const OutputValues&) = delete;
  OutputValues& operator=(const OutputValues&) = delete;

 private:
  const std::vector<OrtValue*>& values_;
};

}  // namespace

std::vector<ModelSpan> ModelDetector::decodeWindows(const Impl& impl, std::string_view text) {
  std::vector<ModelSpan> spans;
  // An empty token list returns before any runtime object is created.
  const std::vector<TokenSpan> tokens = impl.tokenizer.encode(text);
  if (tokens.empty()) return spans;

  const OrtApi& api = *onnxRuntimeApi();
  OrtMemoryInfo* rawMemory = nullptr;
  // The input tensors wrap ids and mask without copying them, so neither buffer may change while
  // that window's run uses them.
  throwOnError(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rawMemory));
  const OrtPtr<OrtMemoryInfo> memory(rawMemory);
  OrtRunOptions* rawRunOptions = nullptr;
  throwOnError(api.CreateRunOptions(&rawRunOptions));
  const OrtPtr<OrtRunOptions> runOptions(rawRunOptions);

  // Runs on the cancelling thread; whatever the runtime answers, nothing is
  // thrown there. The terminated run fails, and the failure path below turns
  // that into OperationCancelled. Dropped before the run options go.
  const CancelRegistration registration(currentCancelState(), [rawRunOptions]() noexcept {
    if (OrtStatus* status = onnxRuntimeApi()->RunOptionsSetTerminate(rawRunOptions)) {
      onnxRuntimeApi()->ReleaseStatus(status);
    }
  });

  // One set of buffers for every window: the inputs (the mask is ones for
  // the longest window, each run taking its first slots), the output slots
  // and the shape scratch.
  const std::vector<ModelWindow> windows = modelWindows(tokens.size(), impl.window, impl.overlap);
  std::vector<int64_t> ids;
  // No window is longer than the first, so this mask covers every run.
  std::vector<int64_t> mask(windows.front().end - windows.front().start + 2, 1);
  const size_t heads = impl.outputNames.size();
  std::vector<OrtValue*> slots;
  try {
    // An allocation failure here becomes DetectionUnavailable through modelFailed instead of
    // escaping as bad_alloc.
    slots.resize(heads);
  } catch (const std::exception& e) {
    modelFailed(e.what());
  }
  std::vector<int64_t> dims;
  for (const ModelWindow& window : windows) {
    // A cancelled request starts no further window.
    throwIfCancelled();
    // Counts the begin and end ids too, so window [446,956) gives 512.
    const size_t length = window.end - window.start + 2;
    ids.resize(length);
    ids.front() = impl.tokenizer.bosId();
    // Slot 0 holds the begin id, so token t goes to slot t - start + 1.
    for (size_t t = window.start; t < window.end; ++t) ids[t - window.start + 1] = tokens[t].id;
    ids.back() = impl.tokenizer.eosId();

    const std::array<int64_t, 2> shape = {1, static_cast<int64_t>(length)};
    OrtValue* rawIds = nullptr;
    throwOnError(api.CreateTensorWithDataAsOrtValue(rawMemory, ids.data(), length * sizeof(int64_t), shape.data(),
                                                    shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &rawIds));
    const OrtPtr<OrtValue> idsTensor(rawIds);
    OrtValue* rawMask = nullptr;
    throwOnError(api.CreateTensorWithDataAsOrtValue(rawMemory, mask.data(), length * sizeof(int64_t), shape.data(),
                                                    shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &rawMask));
    const OrtPtr<OrtValue> maskTensor(rawMask);

    // The previous outputs were released when the last iteration ended, so resetting the slots to
    // null lets a failed run free only what it produced.
    std::fill(slots.begin(), slots.end(), nullptr);
    const std::array<const OrtValue*, 2> inputs = {rawIds, rawMask};
    const auto runStart = std::chrono::steady_clock::now();
    OrtStatus* status = api.Run(impl.session.get(), rawRunOptions, kInputNames.data(), inputs.data(), inputs.size(),
                                impl.outputNames.data(), heads, slots.data());
    // The time is counted even when the run fails or is terminated.
    runTime += std::chrono::steady_clock::now() - runStart;
    // Owned before anything can throw, so every output is released.
    OutputValues outputs(slots);
    try {
      throwOnError(status);
    } catch (const std::exception& e) {
      modelFailed(e.what());
    }

    // Row 0 is the begin token's and the end token's row follows the
    // window's tokens; neither carries text, so both are left out.
    const std::span<const TokenSpan> positions(tokens.data() + window.start, window.end - window.start);
    for (size_t h = 0; h < heads; ++h) {
      size_t classes = 0;
      // Skipping one row of classes floats passes the begin token's row, so tensor row j + 1 lines
      // up with positions[j].
      const float* rows = headLogits(slots[h], impl.modelHeads[h], length, classes, dims);
      decodeHeadRows(rows + classes, classes, impl.modelHeads[h], positions, spans);
    }
  }
  // With a single window no entity can be split, so no joining is needed.
  if (windows.size() > 1) joinWindowSpans(spans, impl.threshold);
  return spans;
}

std::chrono::nanoseconds ModelDetector::runTimeOnThisThread() { return runTime; }

std::vector<DetectedEntity> ModelDetector::detect(std::string_view text, const Vault* vault) {
  std::vector<DetectedEntity> entities;
  if (text.empty()) return entities;
  const Impl& impl = *impl_;
  const std::vector<size_t> offsets = utf8CodePointOffsets(text);
  // offsets holds one more entry than there are code points, so offsets[count] can serve as an end
  // bound.
  const size_t count = offsets.size() - 1;

  std::vector<ModelSpan> spans;
  // Sentence mode skips the whole-text pass; every other mode runs it.
  if (impl.segmentMode != kSegmentSentence) spans = decodeWindows(impl, text);
  // In auto mode the sentence pass runs only above 1200 code points.
  const bool sentencePass = impl.segmentMode == kSegmentUnion || impl.segmentMode == kSegmentSentence ||
                            (impl.segmentMode == kSegmentAuto && count > kAutoSentencePassAbove);
  if (sentencePass) {
    for (const auto& [first, last] : splitSegments(text, offsets)) {
      throwIfCancelled();
      std::vector<ModelSpan> found =
          decodeWindows(impl, text.substr(offsets[first], offsets[last] - offsets[first]));
      for (ModelSpan& span : found) {
        span.start += first;
        span.end += first;
      }
      // In sentence mode every span found is kept; other modes keep only those scoring at least
      // 0.95 that no overlapping span of the same type already matches or beats.
      mergeSegmentSpans(spans, std::move(found), impl.segmentMode);
    }
  }

  const std::vector<ModelSpan> selected = selectModelSpans(std::move(spans), text, offsets, impl.threshold);
  entities.reserve(selected.size());
  SurrogateChoices choices(surrogateSecret(), text, vault);
  for (const ModelSpan& span : selected) {
    // Skips any span that ends past the text, so offsets[span.end] stays in range.
    if (span.end > count) continue;
    DetectedEntity entity;
    entity.start = offsets[span.start];
    entity.end = offsets[span.end];
    entity.text = std::string(text.substr(entity.start, entity.end - entity.start));
    entity.type = canonicalEntityType(span.type);
    entity.surrogate = choices.surrogateFor(entity.type, entity.text);
    entity.source = "model";
    entity.positional = true;
    // Drops an entity whose surrogate or text came out empty.
    if (entity.surrogate.empty() || entity.text.empty()) continue;
    entities.push_back(std::move(entity));
  }
  return entities;
}

}  // namespace velmora
