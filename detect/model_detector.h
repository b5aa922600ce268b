#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detect/detector.h"
#include "detect/model_spans.h"

namespace velmora {

// Why a model bundle did not load.
using ModelLoadStatus = int;
inline constexpr ModelLoadStatus kModelLoaded = 0;
inline constexpr ModelLoadStatus kModelRuntimeMissing = 1;  // shown as "not_compiled_in"
inline constexpr ModelLoadStatus kModelMissing = 2;         // a path is empty or names nothing
inline constexpr ModelLoadStatus kModelInvalid = 3;         // anything else wrong while loading

// Finds personal data with an on-device token-classification model run
// through ONNX Runtime, over overlapping windows of tokens. It never matches
// user values; the composite does that for it.
class ModelDetector : public Detector {
 public:
  struct Config {
    std::string modelPath;      // its folder holds labels.json and the optional files
    std::string tokenizerPath;
    std::vector<std::string> heads;  // empty: the bundle's defaults
    float threshold = 0.5f;     // minimum span score
    int32_t threads = 0;        // intra-operation threads; 0 or less: 4
  };
  struct Impl;

  // Loads the bundle; null on failure with the reason in *status and, for an
  // invalid bundle, the file and what is wrong with it in *reason
  // ("tokenizer.json: not valid JSON"), each when not null. Never throws.
  static std::unique_ptr<ModelDetector> create(const Config& config, const SurrogateSecret& secret, int* status,
                                               std::string* reason = nullptr);

  ModelDetector(std::unique_ptr<Impl> impl, const SurrogateSecret& secret);
  ~ModelDetector() override;

  // Throws DetectionUnavailable when the model fails or answers with outputs
  // of the wrong shape, OperationCancelled when the request gave up (a run in
  // progress is terminated).
  std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) override;

  // Every span of every window and head for the text, in code points of it;
  // what overlapping windows found of one entity is joined into one span.
  static std::vector<ModelSpan> decodeWindows(const Impl& impl, std::string_view text);

  // Whether the inference runtime could be loaded in this process.
  static bool runtimeAvailable();

  // Wall time the calling thread has spent inside the runtime's Run calls so
  // far, so that a caller can tell the model's share of a detection from the
  // detector's own.
  static std::chrono::nanoseconds runTimeOnThisThread();

  const std::vector<std::string>& heads() const;
  const std::string& modelName() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
