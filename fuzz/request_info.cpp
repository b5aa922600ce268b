// Protocol recognition of a client's request: a target and a body, both the
// client's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "observe/request_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string path = input.ConsumeRandomLengthString(256);
  const std::string body = input.ConsumeRemainingBytesAsString();
  const velmora::RequestInfo info = velmora::inspectRequest(path, body);
  FUZZ_CHECK(info.request_bytes == static_cast<int64_t>(body.size()));
  FUZZ_CHECK(velmora::protocolName(info.protocol) != "unknown" || info.protocol == velmora::Protocol::Unknown);
  FUZZ_CHECK(!info.message_count || *info.message_count >= 0);
  return 0;
}
