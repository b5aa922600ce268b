#pragma once

// The model detector's private state, shared by its loader and its inference.

#include <cstddef>
#include <string>
#include <vector>

#include "detect/model_detector.h"
#include "detect/onnx_runtime.h"
#include "detect/sentence_segments.h"
#include "detect/tokenizer.h"

namespace velmora {

// Immutable once loaded. Members are released in reverse order, so the
// session always goes before the environment.
struct ModelDetector::Impl {
  std::string modelPath;
  std::string tokenizerPath;
  std::vector<std::string> configuredHeads;
  float threshold = 0.5f;
  std::string modelName = "on-device model";
  std::vector<std::string> activeHeads;  // in head_order order
  OrtPtr<OrtEnv> env;
  OrtPtr<OrtSession> session;
  Tokenizer tokenizer;
  std::vector<ModelHead> modelHeads;     // same order as activeHeads
  std::vector<const char*> outputNames;  // point into modelHeads
  size_t headOrderCount = 0;             // every head_order entry, selected or not
  size_t window = 512;                   // tokens per run, begin and end included
  size_t overlap = 64;
  SegmentMode segmentMode = kSegmentNone;
};

}  // namespace velmora
