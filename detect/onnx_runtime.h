#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "detect/onnx_runtime_api.h"

namespace velmora {

// An error status of the inference runtime: its message and error code.
class OnnxRuntimeError : public std::runtime_error {
 public:
  OnnxRuntimeError(const std::string& message, int code);
  int code() const { return code_; }

 private:
  int code_;
};

// The runtime's version-28 function table, loaded on first use and kept for
// the life of the process; null when the library cannot be loaded or offers
// no such table. The library is VELMORA_ONNXRUNTIME when that variable is
// set, else the file the build was configured with, else the plain soname.
const OrtApi* onnxRuntimeApi();

// Throws OnnxRuntimeError for an error status (releasing the status first);
// does nothing for success. The function table must be loaded.
void throwOnError(OrtStatus* status);

// Owning handles that release through the function table.
struct OrtRelease {
  void operator()(OrtEnv* p) const noexcept { onnxRuntimeApi()->ReleaseEnv(p); }
  void operator()(OrtSession* p) const noexcept { onnxRuntimeApi()->ReleaseSession(p); }
  void operator()(OrtSessionOptions* p) const noexcept { onnxRuntimeApi()->ReleaseSessionOptions(p); }
  void operator()(OrtRunOptions* p) const noexcept { onnxRuntimeApi()->ReleaseRunOptions(p); }
  void operator()(OrtMemoryInfo* p) const noexcept { onnxRuntimeApi()->ReleaseMemoryInfo(p); }
  void operator()(OrtValue* p) const noexcept { onnxRuntimeApi()->ReleaseValue(p); }
  void operator()(OrtTensorTypeAndShapeInfo* p) const noexcept { onnxRuntimeApi()->ReleaseTensorTypeAndShapeInfo(p); }
};
template <typename T>
using OrtPtr = std::unique_ptr<T, OrtRelease>;

}  // namespace velmora
