#include "detect/onnx_runtime.h"

#include <dlfcn.h>

#include <cstdlib>

namespace velmora {

namespace {

constexpr uint32_t kApiVersion = 28;

#ifdef VELMORA_ONNXRUNTIME_PATH
constexpr const char* kConfiguredLibrary = VELMORA_ONNXRUNTIME_PATH;
#else
constexpr const char* kConfiguredLibrary = "";
#endif

void* openLibrary() {
  if (const char* chosen = std::getenv("VELMORA_ONNXRUNTIME")) return ::dlopen(chosen, RTLD_NOW | RTLD_LOCAL);
  if (*kConfiguredLibrary != '\0') {
    if (void* handle = ::dlopen(kConfiguredLibrary, RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  return ::dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_LOCAL);
}

// Never closed: sessions and their threads may live until the process ends.
const OrtApi* loadApi() {
  void* library = openLibrary();
  if (library == nullptr) return nullptr;
  using GetApiBase = const OrtApiBase* (*)();
  const auto getBase = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
  if (getBase == nullptr) return nullptr;
  const OrtApiBase* base = getBase();
  return base != nullptr ? base->GetApi(kApiVersion) : nullptr;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The runtime keeps a few bytes of its own until the process ends; the leak
// checker of sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

OnnxRuntimeError::OnnxRuntimeError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}

const OrtApi* onnxRuntimeApi() {
  static const OrtApi* const api = loadApi();
  return api;
}

void throwOnError(OrtStatus* status) {
  if (status == nullptr) return;
  const OrtApi* api = onnxRuntimeApi();
  const std::string message = api->GetErrorMessage(status);
  const int code = api->GetErrorCode(status);
  api->ReleaseStatus(status);
  throw OnnxRuntimeError(message, code);
}

}  // namespace velmora
