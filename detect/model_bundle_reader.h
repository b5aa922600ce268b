#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "detect/model_spans.h"
#include "detect/sentence_segments.h"
#include "detect/tokenizer.h"

namespace velmora {

// What a model bundle's files say, read as the model detector loads them up
// to the inference runtime; the command-line tool checks a fetched bundle
// with the same reading.
struct ModelBundle {
  std::string modelName = "on-device model";
  std::vector<ModelHead> heads;  // the selected heads in head_order order; outputs named "logits_" + head
  size_t headOrderCount = 0;     // every head_order entry, selected or not
  size_t window = 512;
  SegmentMode segmentMode = kSegmentNone;
  Tokenizer tokenizer;
};

// Reads labels.json, calibration.json and manifest.json from the model
// file's folder, the tokenizer, and checks the model file's form
// (checkOnnxModelFile). `configuredHeads` empty: the bundle's defaults.
// Throws BundleFileError, "<file>: <reason>", for the first file that would
// not load.
ModelBundle readModelBundle(const std::filesystem::path& modelPath, const std::filesystem::path& tokenizerPath,
                            const std::vector<std::string>& configuredHeads);

}  // namespace velmora
