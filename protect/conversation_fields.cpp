#include "protect/conversation_fields.h"

#include "observe/plain_json_sax.h"
#include "observe/top_level_members.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
// The library's own document builder, fed with the parser's events.
using DocumentBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

enum FieldMember { kModel, kSystem, kMessages, kInput, kPreviousResponse };
constexpr std::string_view kFieldMembers[] = {"model", "system", "messages", "input", "previous_response_id"};

}  // namespace

nlohmann::json parseFieldValue(std::string_view text) {
  // The pieces are checked text: each parsed alone gives the value the whole
  // document holds, a repeated member inside it winning as it does there.
  Json document;
  saxParseStrict(text, [&] {
    document = Json();
    return DocumentBuilder(document, /*allow_exceptions=*/false);
  });
  return document;
}

ConversationFields readConversationFields(std::string_view body) {
  const TopLevelMembers top = readTopLevelMembers(body, kFieldMembers);
  ConversationFields fields;
  fields.object = top.object;
  const auto& m = top.members;
  if (m[kModel] && m[kModel]->value.kind == JsonKind::String) fields.model = rawJsonStringText(body, m[kModel]->value);
  if (m[kSystem]) fields.system = m[kSystem]->value.in(body);
  const auto copy = [&](const std::optional<RawJsonMember>& from, ConversationFields::Candidate& to) {
    if (!from || from->value.kind != JsonKind::Array) return;
    to.array = true;
    to.size = from->elements;
    if (from->first) to.first = from->first->in(body);
  };
  copy(m[kMessages], fields.messages);
  copy(m[kInput], fields.input);
  if (m[kInput] && m[kInput]->value.kind == JsonKind::String) fields.inputText = m[kInput]->value.in(body);
  if (m[kPreviousResponse] && m[kPreviousResponse]->value.kind == JsonKind::String) {
    fields.previousResponseId = rawJsonStringText(body, m[kPreviousResponse]->value);
  }
  return fields;
}

}  // namespace velmora
