// The raw reading of a body's conversation fields: whatever the body, it must
// give what the library's full document of the body gives (no fields at all
// when the parser refuses it, the last of repeated members).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "observe/compact_json.h"
#include "protect/conversation_fields.h"

namespace {

using Json = nlohmann::json;

void checkCandidate(const velmora::ConversationFields::Candidate& read, const Json& document, const char* name) {
  const auto found = document.find(name);
  const bool array = found != document.end() && found->is_array();
  FUZZ_CHECK(read.array == array);
  if (!array) return;
  FUZZ_CHECK(read.size == found->size());
  if (found->empty()) return;
  FUZZ_CHECK(velmora::parseFieldValue(read.first) == found->front());
  // The key's writing without the document, where it gives one.
  if (const auto written = velmora::compactJsonText(read.first)) FUZZ_CHECK(*written == found->front().dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const velmora::ConversationFields read = velmora::readConversationFields(body);
  const Json document = Json::parse(body, nullptr, false);
  FUZZ_CHECK(read.object == document.is_object());
  if (!document.is_object()) return 0;

  const auto model = document.find("model");
  if (model != document.end() && model->is_string()) {
    FUZZ_CHECK(read.model && *read.model == model->get<std::string>());
  } else {
    FUZZ_CHECK(!read.model);
  }
  const auto system = document.find("system");
  if (system != document.end()) {
    // Compared as the key sees them: written back by the library.
    FUZZ_CHECK(read.system && velmora::parseFieldValue(*read.system).dump() == system->dump());
    if (const auto written = velmora::compactJsonText(*read.system)) FUZZ_CHECK(*written == system->dump());
  } else {
    FUZZ_CHECK(!read.system);
  }
  checkCandidate(read.messages, document, "messages");
  checkCandidate(read.input, document, "input");
  return 0;
}
