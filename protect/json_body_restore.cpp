#include "protect/json_body_restore.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "detect/utf8_validity.h"
#include "observe/json_edits.h"
#include "observe/json_string.h"
#include "observe/json_walker.h"
#include "protect/encoded_runs.h"
#include "protect/encoded_text_replace.h"
#include "protect/json_text_replace.h"
#include "protect/number_writings.h"

namespace velmora {
namespace {

constexpr size_t kMaxDepth = 64;

std::string restoreWhole(const RestoreAutomaton& automaton, std::string_view text, MatchState& state) {
  std::string out = automaton.replace(state, text);
  out += automaton.finish(state);
  return out;
}

// Whether a member name or a value (its path ends with the member's own
// step, or an element's) is a tool's: in a tool call's input object, at
// any depth.
bool isToolMemberName(const std::vector<PathStep>& path) {
  for (size_t i = 1; i + 1 < path.size(); ++i) {
    if (!path[i].is_index && path[i].key == "input") return true;
  }
  return false;
}

}  // namespace

// Which strings hold model output is decided by their object keys alone;
// array positions only matter in that an element's last step is no key.
StringRole restoreRoleOf(const std::vector<PathStep>& path) {
  if (path.empty()) return StringRole::Skip;
  const PathStep* firstToolKey = nullptr;
  bool inError = false;
  for (const PathStep& step : path) {
    if (step.is_index) continue;
    inError = inError || step.key == "error";
    // Signed or opaque reasoning must reach the client byte for byte.
    if (step.key == "thinking" || step.key == "signature" || step.key == "redacted_thinking") {
      return StringRole::Skip;
    }
    if (firstToolKey == nullptr && (step.key == "input" || step.key == "arguments")) {
      firstToolKey = &step;
    }
  }
  const PathStep& last = path.back();
  if (firstToolKey != nullptr) {
    // A call's "arguments" given as a string is JSON text; a member of that
    // name inside decoded tool input is plain text.
    return firstToolKey == &last && last.key == "arguments" ? StringRole::JsonText
                                                            : StringRole::Text;
  }
  // A refusal is the model's own text too, written from the request.
  if (!last.is_index && (last.key == "text" || last.key == "content" || last.key == "refusal")) {
    return StringRole::Text;
  }
  // A citation quotes the document the request carried, rewritten; a search
  // result's title may quote the query, written with pseudonyms.
  if (!last.is_index && (last.key == "cited_text" || last.key == "document_title" || last.key == "title")) {
    return StringRole::Text;
  }
  // A Responses object repeats the request's instructions as they went.
  if (!last.is_index && last.key == "instructions") return StringRole::Text;
  // The stop sequence that ended the answer is one of the request's, which
  // went out rewritten.
  if (!last.is_index && last.key == "stop_sequence") return StringRole::Text;
  // A provider's error message quotes the request it refused.
  if (inError && !last.is_index && last.key == "message") return StringRole::Text;
  return StringRole::Skip;
}

std::string restoreDecodedText(const RestoreAutomaton& automaton, std::string_view text, bool jsonText,
                               uint64_t* replacements) {
  MatchState state;
  std::string out;
  if (jsonText) {
    // Values in the encoded runs of its strings first, as the rewrite has them.
    std::string coded;
    if (mayHoldEncodedRunsInLiteral(text)) coded = replaceInEncodedStrings(automaton, text, state);
    out = replaceInWholeJsonText(automaton, state.replacements > 0 ? std::string_view(coded) : text, state);
  } else if (mayHoldEncodedRuns(text)) {
    const EncodedText read = readEncodedRuns(text);
    out = read.holdsRuns() ? replaceInEncodedText(automaton, text, read, state) : restoreWhole(automaton, text, state);
  } else {
    out = restoreWhole(automaton, text, state);
  }
  if (replacements != nullptr) *replacements += state.replacements;
  return out;
}

namespace {

std::string restoreBody(const RestoreAutomaton& automaton, std::string_view body, uint64_t* restored,
                        bool everyString) {
  if (automaton.patterns().empty() || body.empty()) return std::string(body);

  uint64_t changed = 0;
  std::vector<JsonEdit> edits;
  const auto restoreLiteral = [&](StringRole role, StringSpan span) {
    const std::string_view raw = body.substr(span.begin, span.end - span.begin);
    const DecodedJsonString decoded = decodeJsonString(raw);
    if (!decoded.valid) return;
    // A tool's input member may hold JSON serialised once more.
    const bool jsonText =
        role == StringRole::JsonText || holdsJsonText(FieldPolicy::DetectSubstitute, decoded.text);
    uint64_t replaced = 0;
    std::string result = restoreDecodedText(automaton, decoded.text, jsonText, &replaced);
    if (result == decoded.text) return;
    // Each value put back counts, however many share a string.
    changed += std::max<uint64_t>(replaced, 1);
    edits.push_back(
        JsonEdit{span.begin, span.end, encodeJsonString(result, hasUnicodeEscape(raw))});
  };
  const auto onString = [&](const std::vector<PathStep>& path, StringSpan span) {
    const StringRole role = everyString && !path.empty() ? StringRole::Text : restoreRoleOf(path);
    if (role != StringRole::Skip) restoreLiteral(role, span);
  };
  // A tool's input may name its members by the user's values.
  const auto onKey = [&](const std::vector<PathStep>& path, StringSpan span) {
    if (isToolMemberName(path) && restoreRoleOf(path) != StringRole::Skip) restoreLiteral(StringRole::Text, span);
  };
  // A value that went out as a number (a card in a tool's input) comes
  // back as one, and is put back only where it stays one.
  const auto onNumber = [&](const std::vector<PathStep>& path, StringSpan span) {
    const std::string_view number = body.substr(span.begin, span.end - span.begin);
    if (!isPlainJsonInteger(number) || !isToolMemberName(path) || restoreRoleOf(path) == StringRole::Skip) return;
    uint64_t replaced = 0;
    std::string result = restoreDecodedText(automaton, number, false, &replaced);
    if (result == number || !isPlainJsonInteger(result)) return;
    changed += std::max<uint64_t>(replaced, 1);
    edits.push_back(JsonEdit{span.begin, span.end, std::move(result)});
  };
  if (!walkJsonStrings(body, onString, onKey, onNumber, kMaxDepth) || edits.empty()) return std::string(body);

  std::string out;
  if (!applyEdits(body, edits, out)) return std::string(body);
  if (restored != nullptr) *restored += changed;
  return out;
}

}  // namespace

std::string restoreJsonBody(const RestoreAutomaton& automaton, std::string_view body,
                            uint64_t* restored) {
  return restoreBody(automaton, body, restored, false);
}

std::string restoreEveryJsonString(const RestoreAutomaton& automaton, std::string_view body,
                                   uint64_t* restored) {
  return restoreBody(automaton, body, restored, true);
}

std::string restoreErrorBody(const RestoreAutomaton& automaton, std::string_view body,
                             uint64_t* restored) {
  if (automaton.patterns().empty() || body.empty()) return std::string(body);
  const bool json = walkJsonStrings(body, [](const std::vector<PathStep>&, StringSpan) {}, kMaxDepth);
  if (json) return restoreBody(automaton, body, restored, true);
  // A gateway's page or a plain text: no JSON to keep, only text.
  if (!isValidUtf8(body)) return std::string(body);
  MatchState state;
  std::string out = restoreWhole(automaton, body, state);
  if (restored != nullptr && out != body) *restored += std::max<uint64_t>(state.replacements, 1);
  return out;
}

}  // namespace velmora
