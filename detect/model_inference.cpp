#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "detect/cancel_state.h"
#include "detect/entity_aliases.h"
#include "detect/model_detector.h"
#include "detect/model_detector_impl.h"
#include "detect/surrogate.h"

namespace velmora {

namespace {

// Texts longer than this get a sentence pass in auto mode.
constexpr size_t kAutoSentencePassAbove = 1200;

constexpr std::array<const char*, 2> kInputNames = {"input_ids", "attention_mask"};

thread_local std::chrono::nanoseconds runTime{0};

[[noreturn]] void modelFailed(const std::string& why) {
  // A run the canceller terminated is a cancellation, not a model failure.
  throwIfCancelled();
  throw DetectionUnavailable("on-device model failed: " + why);
}

std::string shapeText(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(dims[i]);
  return text + "]";
}

// The logits of one head after a run, checked against the window before a
// single value is read: float, [>=1, >=rows, >=labels (and >=1)].
const float* headLogits(OrtValue* output, const ModelHead& head, size_t rows, size_t& classes) {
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
  std::vector<int64_t> dims(count, -1);
  if (count > 0) throwOnError(api.GetDimensions(rawInfo, dims.data(), count));

  const size_t needed = std::max<size_t>(head.labels.size(), 1);
  const bool fits = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && count == 3 && dims[0] >= 1 &&
                    dims[1] >= static_cast<int64_t>(rows) && dims[2] >= static_cast<int64_t>(needed);
  if (!fits || data == nullptr) {
    throw DetectionUnavailable("on-device model failed: output " + head.outputName + " has shape " +
                               shapeText(dims) + " where the window needs [1," + std::to_string(rows) + "," +
                               std::to_string(needed) + "] of floats");
  }
  classes = static_cast<size_t>(dims[2]);
  return static_cast<const float*>(data);
}

}  // namespace

std::vector<ModelSpan> ModelDetector::decodeWindows(const Impl& impl, std::string_view text) {
  std::vector<ModelSpan> spans;
  const std::vector<TokenSpan> tokens = impl.tokenizer.encode(text);
  if (tokens.empty()) return spans;

  const OrtApi& api = *onnxRuntimeApi();
  OrtMemoryInfo* rawMemory = nullptr;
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

  std::vector<int64_t> ids;
  std::vector<int64_t> mask;
  std::vector<TokenSpan> positions;
  for (const ModelWindow& window : modelWindows(tokens.size(), impl.window, impl.overlap)) {
    throwIfCancelled();
    const size_t length = window.end - window.start + 2;
    ids.assign(1, impl.tokenizer.bosId());
    positions.assign(1, TokenSpan{});
    for (size_t t = window.start; t < window.end; ++t) {
      ids.push_back(tokens[t].id);
      positions.push_back(tokens[t]);
    }
    ids.push_back(impl.tokenizer.eosId());
    positions.push_back(TokenSpan{});
    mask.assign(length, 1);

    const std::array<int64_t, 2> shape = {1, static_cast<int64_t>(length)};
    OrtValue* rawIds = nullptr;
    throwOnError(api.CreateTensorWithDataAsOrtValue(rawMemory, ids.data(), ids.size() * sizeof(int64_t),
                                                    shape.data(), shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                    &rawIds));
    const OrtPtr<OrtValue> idsTensor(rawIds);
    OrtValue* rawMask = nullptr;
    throwOnError(api.CreateTensorWithDataAsOrtValue(rawMemory, mask.data(), mask.size() * sizeof(int64_t),
                                                    shape.data(), shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                    &rawMask));
    const OrtPtr<OrtValue> maskTensor(rawMask);

    std::vector<OrtPtr<OrtValue>> outputs;
    try {
      std::vector<OrtValue*> slots(impl.outputNames.size(), nullptr);
      outputs.reserve(slots.size());
      const std::array<const OrtValue*, 2> inputs = {rawIds, rawMask};
      const auto runStart = std::chrono::steady_clock::now();
      OrtStatus* status = api.Run(impl.session.get(), rawRunOptions, kInputNames.data(), inputs.data(),
                                  inputs.size(), impl.outputNames.data(), slots.size(), slots.data());
      runTime += std::chrono::steady_clock::now() - runStart;
      for (OrtValue* slot : slots) outputs.emplace_back(slot);
      throwOnError(status);
    } catch (const std::exception& e) {
      modelFailed(e.what());
    }

    for (size_t h = 0; h < impl.modelHeads.size(); ++h) {
      size_t classes = 0;
      const float* rows = headLogits(outputs[h].get(), impl.modelHeads[h], length, classes);
      decodeHeadRows(rows, classes, impl.modelHeads[h], positions, spans);
    }
  }
  return spans;
}

std::chrono::nanoseconds ModelDetector::runTimeOnThisThread() { return runTime; }

std::vector<DetectedEntity> ModelDetector::detect(std::string_view text, const Vault* /*vault*/) {
  std::vector<DetectedEntity> entities;
  if (text.empty()) return entities;
  const Impl& impl = *impl_;
  const std::vector<size_t> offsets = utf8CodePointOffsets(text);
  const size_t count = offsets.size() - 1;

  std::vector<ModelSpan> spans;
  if (impl.segmentMode != kSegmentSentence) spans = decodeWindows(impl, text);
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
      mergeSegmentSpans(spans, std::move(found), impl.segmentMode);
    }
  }

  for (const ModelSpan& span : selectModelSpans(std::move(spans), text, offsets, impl.threshold)) {
    if (span.end > count) continue;
    DetectedEntity entity;
    entity.start = offsets[span.start];
    entity.end = offsets[span.end];
    entity.text = std::string(text.substr(entity.start, entity.end - entity.start));
    entity.type = canonicalEntityType(span.type);
    entity.surrogate = makeSurrogate(entity.type, entity.text);
    entity.source = "model";
    entity.positional = true;
    if (entity.surrogate.empty() || entity.text.empty()) continue;
    entities.push_back(std::move(entity));
  }
  return entities;
}

}  // namespace velmora
