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
  std::vector<std::string> outputs;  // the model graph's output names, as its file gives them
};

// The model file of a bundle folder: the first of model.int8.onnx and
// model.fp32.onnx that exists there; empty when neither does.
std::string bundleModelPath(const std::filesystem::path& dir);

// Reads labels.json, calibration.json and manifest.json from the model
// file's folder, the tokenizer, and the model file's form and outputs
// (onnxModelOutputs). `configuredHeads` empty: the bundle's defaults.
// Throws BundleFileError, "<file>: <reason>", for the first file that would
// not load.
ModelBundle readModelBundle(const std::filesystem::path& modelPath, const std::filesystem::path& tokenizerPath,
                            const std::vector<std::string>& configuredHeads);

// Names each head's output among the model's `outputs`: "logits_" + the
// head as head_order writes it, else lower-cased (bundles come both ways).
// Throws BundleFileError naming the model file and the missing output, or
// when the model has fewer outputs than head_order has heads.
void resolveOutputNames(std::vector<ModelHead>& heads, size_t headOrderCount, const std::vector<std::string>& outputs,
                        const std::filesystem::path& modelPath);

}  // namespace velmora
