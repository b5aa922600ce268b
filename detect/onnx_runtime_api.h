/*
 * Declares by hand the types through which the program calls ONNX Runtime's C API. The library
 * hands out an OrtApiBase, whose GetApi gives the OrtApi function table; every later call goes
 * through that table's function pointers, so each pointer must sit at the library's own slot
 * number. Handles such as sessions and values stay opaque and are made and released only through
 * the table. A failing call returns a status that the caller must release; throwOnError in
 * onnx_runtime.cpp does that before it throws.
 */
#pragma once

// The slice of ONNX Runtime's C API that the model detector calls. The
// library is loaded at run time and ships no header, so the function table is
// declared here: slots in their published order (unused ones as padding up to
// the last slot used), the enums and the opaque handles.

#include <cstddef>
#include <cstdint>

extern "C" {

// The handles are declared but never defined, so code can hold and pass pointers to them but never
// look inside.
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;
struct OrtAllocator;

// Each enum lists only the values the program passes or reads, and their numbers must equal the
// library's own, since they go into the calls unchanged.
enum OrtLoggingLevel : int { ORT_LOGGING_LEVEL_WARNING = 2 };

enum OrtErrorCode : int { ORT_OK = 0, ORT_FAIL = 1 };

// The tensor element types the program uses, by the library's numbering: float as 1 and 64-bit
// integer as 7.
enum ONNXTensorElementDataType : int {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
};

enum GraphOptimizationLevel : int { ORT_ENABLE_ALL = 99 };

enum ExecutionMode : int { ORT_SEQUENTIAL = 0 };

enum OrtAllocatorType : int { OrtArenaAllocator = 1 };

enum OrtMemType : int { OrtMemTypeDefault = 0 };

// Every call that can fail returns a status; null means success.
using OrtStatusPtr = OrtStatus*;

// Every member takes one pointer-sized slot, so a padding array's length is the count of slots it
// skips: slots14to22 spans 22 - 14 + 1 = 9 slots.
struct OrtApi {
  void* slot0;  // CreateStatus
  OrtErrorCode (*GetErrorCode)(const OrtStatus* status) noexcept;
  const char* (*GetErrorMessage)(const OrtStatus* status) noexcept;
  OrtStatusPtr (*CreateEnv)(OrtLoggingLevel level, const char* logId, OrtEnv** out) noexcept;
  // CreateEnv is slot 3, so these three fill slots 4 to 6 and CreateSession lands on slot 7.
  void* slots4to6[3];
  OrtStatusPtr (*CreateSession)(const OrtEnv* env, const char* modelPath, const OrtSessionOptions* options,
                                OrtSession** out) noexcept;
  void* slot8;
  OrtStatusPtr (*Run)(OrtSession* session, const OrtRunOptions* runOptions, const char* const* inputNames,
                      const OrtValue* const* inputs, size_t inputCount, const char* const* outputNames,
                      size_t outputCount, OrtValue** outputs) noexcept;
  OrtStatusPtr (*CreateSessionOptions)(OrtSessionOptions** out) noexcept;
  void* slots11to12[2];
  OrtStatusPtr (*SetSessionExecutionMode)(OrtSessionOptions* options, ExecutionMode mode) noexcept;
  void* slots14to22[9];
  OrtStatusPtr (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, GraphOptimizationLevel level) noexcept;
  OrtStatusPtr (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads) noexcept;
  OrtStatusPtr (*SetInterOpNumThreads)(OrtSessionOptions* options, int threads) noexcept;
  void* slots26to30[5];
  OrtStatusPtr (*SessionGetOutputCount)(const OrtSession* session, size_t* out) noexcept;
  void* slots32to36[5];
  // The name written to `out` comes from the given allocator and goes back through AllocatorFree
  // with that same allocator.
  OrtStatusPtr (*SessionGetOutputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                       char** out) noexcept;
  void* slot38;
  OrtStatusPtr (*CreateRunOptions)(OrtRunOptions** out) noexcept;
  void* slots40to45[6];
  OrtStatusPtr (*RunOptionsSetTerminate)(OrtRunOptions* options) noexcept;
  void* slots47to48[2];
  OrtStatusPtr (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, size_t dataBytes,
                                                 const int64_t* shape, size_t shapeLength,
                                                 ONNXTensorElementDataType type, OrtValue** out) noexcept;
  void* slot50;
  OrtStatusPtr (*GetTensorMutableData)(OrtValue* value, void** out) noexcept;
  void* slots52to59[8];
  OrtStatusPtr (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out) noexcept;
  OrtStatusPtr (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out) noexcept;
  OrtStatusPtr (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* values, size_t count) noexcept;
  void* slots63to64[2];
  OrtStatusPtr (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out) noexcept;
  void* slots66to68[3];
  OrtStatusPtr (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType memType, OrtMemoryInfo** out) noexcept;
  void* slots70to75[6];
  OrtStatusPtr (*AllocatorFree)(OrtAllocator* allocator, void* p) noexcept;
  void* slot77;
  // Gives the allocator that is passed to SessionGetOutputName and then to AllocatorFree.
  OrtStatusPtr (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;
  void* slots79to91[13];
  // The release functions begin at slot 92, as the static_assert on ReleaseEnv checks.
  void (*ReleaseEnv)(OrtEnv* env) noexcept;
  void (*ReleaseStatus)(OrtStatus* status) noexcept;
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* info) noexcept;
  void (*ReleaseSession)(OrtSession* session) noexcept;
  void (*ReleaseValue)(OrtValue* value) noexcept;
  void (*ReleaseRunOptions)(OrtRunOptions* options) noexcept;
  void* slot98;
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* info) noexcept;
  void (*ReleaseSessionOptions)(OrtSessionOptions* options) noexcept;
  // AddSessionConfigEntry, at slot 130, is the last slot the program uses, so the table declared
  // here ends with it.
  void* slots101to129[29];
  OrtStatusPtr (*AddSessionConfigEntry)(OrtSessionOptions* options, const char* key, const char* value) noexcept;
};

// loadApi in onnx_runtime.cpp calls GetApi with version 28 and passes on whatever it returns, null
// included.
struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version) noexcept;
  const char* (*GetVersionString)() noexcept;
};

}  // extern "C"

// Slot positions, so a miscounted padding fails the build instead of calling
// the wrong function.
static_assert(offsetof(OrtApi, CreateEnv) == 3 * sizeof(void*));
// Each check sets a slot number times the pointer size: on a 64-bit build Run must begin at 9 * 8
// = 72 bytes.
static_assert(offsetof(OrtApi, Run) == 9 * sizeof(void*));
static_assert(offsetof(OrtApi, SetSessionGraphOptimizationLevel) == 23 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetOutputCount) == 31 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetOutputName) == 37 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateRunOptions) == 39 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsSetTerminate) == 46 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorWithDataAsOrtValue) == 49 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorElementType) == 60 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorTypeAndShape) == 65 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateCpuMemoryInfo) == 69 * sizeof(void*));
static_assert(offsetof(OrtApi, AllocatorFree) == 76 * sizeof(void*));
static_assert(offsetof(OrtApi, GetAllocatorWithDefaultOptions) == 78 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseEnv) == 92 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == 100 * sizeof(void*));
// This check on the last slot counts every padding array after the check before it, so a miscount
// there fails the build here.
static_assert(offsetof(OrtApi, AddSessionConfigEntry) == 130 * sizeof(void*));
