// Protocol recognition of a client's request: a target and a body, both the
// client's bytes. Reading the raw body must give what classifying the
// library's document of it gives (an empty object when it refuses the text).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_check.h"
#include "observe/json_members.h"
#include "observe/request_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string path = input.ConsumeRandomLengthString(256);
  const std::string body = input.ConsumeRemainingBytesAsString();
  const velmora::RequestInfo info = velmora::inspectRequest(path, body);
  FUZZ_CHECK(info.request_bytes == static_cast<int64_t>(body.size()));
  FUZZ_CHECK(velmora::protocolName(info.protocol) != "unknown" || info.protocol == velmora::Protocol::Unknown);
  FUZZ_CHECK(!info.message_count || *info.message_count >= 0);

  nlohmann::json document = velmora::parseJsonStrict(body);
  if (document.is_discarded()) document = nlohmann::json::object();
  const velmora::RequestInfo expected = velmora::classifyRequest(path, document);
  FUZZ_CHECK(info.protocol == expected.protocol);
  FUZZ_CHECK(info.model == expected.model);
  FUZZ_CHECK(info.message_count == expected.message_count);
  return 0;
}
