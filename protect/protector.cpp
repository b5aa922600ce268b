#include "protect/protector.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "detect/cancel_state.h"
#include "observe/top_level_members.h"
#include "protect/egress_guard.h"
#include "protect/field_policy.h"
#include "protect/number_writings.h"
#include "protect/pseudonymiser.h"
#include "protect/read_only_fields.h"
#include "protect/request_detection.h"
#include "protect/restore_automaton.h"
#include "protect/text_source_data.h"

namespace velmora {
namespace {

constexpr size_t kMaxJsonDepth = 64;

void appendPathText(std::string& out, std::span<const PathStep> path) {
  for (const PathStep& step : path) {
    out.push_back('/');
    if (step.is_index) {
      out += std::to_string(step.index);
    } else {
      out += step.key;
    }
  }
}

// The media types whose "extracted_content" is not the user's own text.
bool isMediaFileType(std::string_view raw) {
  for (std::string_view prefix : {"image/", "audio/", "video/", "application/pdf"}) {
    if (raw.starts_with(prefix)) return true;
  }
  return false;
}


}  // namespace

std::string jsonPathText(const std::vector<PathStep>& path) {
  std::string out;
  appendPathText(out, path);
  return out;
}

bool isMediaExtractedContent(const std::unordered_set<std::string>& mediaPaths, const ProtectSpan& span) {
  constexpr std::string_view kComponent = "/extracted_content";
  const size_t slash = span.path.rfind('/');
  if (slash == std::string::npos || std::string_view(span.path).substr(slash) != kComponent) return false;
  return mediaPaths.contains(span.path.substr(0, slash));
}

Protector::Result Protector::protectRequest(Protocol protocol, std::string_view body, uint64_t knownMessages) const {
  detector->beginRequest();
  Result result;
  std::vector<ProtectSpan> spans;
  std::vector<StringSpan> unrewritten;  // member names and frozen strings
  std::unordered_set<std::string> mediaPaths;
  TextSourceData sourceData(protocol);
  const auto collectProtectSpan = [&](const std::vector<PathStep>& path, StringSpan span) {
    const std::string_view raw = body.substr(span.begin, span.end - span.begin);
    if (protocol == Protocol::ClaudeWebCompletion && !path.empty() && !path.back().is_index &&
        path.back().key == "file_type" && isMediaFileType(raw)) {
      std::string owner;
      appendPathText(owner, std::span(path).first(path.size() - 1));
      mediaPaths.insert(std::move(owner));
    }
    const FieldPolicy policy = fieldPolicyFor(protocol, path, knownMessages);
    if (raw.empty()) return;
    if (policy == FieldPolicy::Freeze) {
      if (sourceData.hold(path, span, raw)) return;
      unrewritten.push_back(span);
      return;
    }
    spans.push_back({span.begin, span.end, policy, jsonPathText(path), isReadOnlyField(protocol, path)});
  };
  // Member names are the protocol's, but in a tool's own data they are the
  // tool's and are rewritten like its values.
  const auto collectMemberName = [&](const std::vector<PathStep>& path, StringSpan span) {
    const FieldPolicy policy = memberNamePolicyFor(protocol, path, knownMessages);
    if (policy == FieldPolicy::Freeze || span.begin == span.end) {
      unrewritten.push_back(span);
      return;
    }
    spans.push_back({span.begin, span.end, policy, jsonPathText(path)});
  };
  // A whole number of a tool's data is rewritten as a whole, and stays a
  // number; a number alone tells a remote service nothing.
  const auto collectNumber = [&](const std::vector<PathStep>& path, StringSpan span) {
    if (!isPlainJsonInteger(body.substr(span.begin, span.end - span.begin))) return;
    const FieldPolicy policy = numberPolicyFor(protocol, path, knownMessages);
    if (policy != FieldPolicy::Freeze) spans.push_back({span.begin, span.end, policy, jsonPathText(path), true});
  };
  // The walk takes a bare word for a literal; a form's "to=a%40b.org" is no
  // JSON all the same, so a body of no known protocol has to be JSON as a
  // parser takes it.
  const bool walked = walkJsonStrings(body, collectProtectSpan, collectMemberName, collectNumber, kMaxJsonDepth) &&
                      (protocol != Protocol::Unknown || isStrictJsonText(body));
  // A document's text source is the user's text like a message's.
  bool documentText = false;
  sourceData.release(knownMessages, [&](FieldPolicy policy, const std::vector<PathStep>& path, StringSpan span) {
    if (policy == FieldPolicy::Freeze) {
      unrewritten.push_back(span);
      return;
    }
    spans.push_back({span.begin, span.end, policy, jsonPathText(path)});
    documentText = true;
  });
  // The edits are applied in the order of the body.
  if (documentText) {
    std::sort(spans.begin(), spans.end(), [](const ProtectSpan& a, const ProtectSpan& b) { return a.begin < b.begin; });
  }

  // The text extracted from an image, a recording or a PDF is not the user's
  // writing; it goes out as it came.
  if (!mediaPaths.empty()) {
    std::erase_if(spans, [&](const ProtectSpan& span) {
      if (!isMediaExtractedContent(mediaPaths, span)) return false;
      unrewritten.push_back({span.begin, span.end});
      return true;
    });
  }

  if (!walked) {
    result.body.assign(body);
    if (protocol != Protocol::Unknown) {
      result.refused = true;
      result.message = "request body is not parseable JSON";
      return result;
    }
    // Nothing in it can be rewritten: it goes out as it came unless it
    // would carry a value the conversation protects.
    const std::vector<std::string> known = originalsInRawText(*vault, body, kEgressGuardLimit);
    if (known.empty()) {
      result.unrecognised = true;
    } else {
      result.refused = true;
      result.message = "egress guard: " + std::to_string(known.size()) +
                       " protected value(s) present in a request body that cannot be read as JSON to be rewritten";
    }
    return result;
  }

  // The decoded copies of every rewritable string are gone before the guard
  // decodes its own.
  Pseudonymiser pseudonymiser(*this, body, result);
  std::optional<std::string> edited = pseudonymiser.run(spans);
  result.vaultAssignments = vault->assigned;
  if (result.refused) {
    result.body.assign(body);
    return result;
  }
  if (edited) {
    result.body = std::move(*edited);
    result.rewritten = true;
  } else {
    result.body.assign(body);
  }

  // What is not rewritten leaves as it is, so it is searched too: a find
  // there is a value that reaches the provider in clear text.
  unrewritten.insert(unrewritten.end(), pseudonymiser.invalidLiterals().begin(),
                     pseudonymiser.invalidLiterals().end());
  const std::map<std::string, std::string> clearText = findClearText(*this, body, unrewritten, result.unanchored);
  for (const auto& [value, type] : clearText) ++result.clearTextByType[type];

  // A few originals are looked for with an automaton built for this body
  // alone; the memo keeps one only for a map worth keeping it for.
  const bool keptIndex = vault->byOriginal.size() >= kKeptAutomatonPatterns;
  OriginalsIndex originals;
  if (keptIndex) originals = pseudonymiser.originals();
  const LeakSplit leaks =
      splitLeaksByRewritability(*vault, protocol, result.body, knownMessages, keptIndex ? &originals : nullptr,
                                &pseudonymiser.resentLiterals(), pseudonymiser.cleanLiterals());
  // One warning per value that leaves in clear, however it was found.
  size_t leaked = clearText.size();
  for (const std::string& original : leaks.inFrozenFields) leaked += clearText.contains(original) ? 0 : 1;
  for (size_t i = 0; i < leaked; ++i) result.warnings.emplace_back(kFrozenLeakWarning);
  if (!leaks.inRewritableFields.empty()) {
    result.refused = true;
    result.message = "egress guard: " + std::to_string(leaks.inRewritableFields.size()) +
                     " protected value(s) still present in a field that should have been rewritten";
  } else if (!leaks.inFetchedUrls.empty()) {
    result.refused = true;
    result.message = "egress guard: " + std::to_string(leaks.inFetchedUrls.size()) +
                     " protected value(s) in an image or file URL, which the provider fetches as written and "
                     "which therefore cannot be rewritten; take the value out of the URL or attach the file itself";
  }
  return result;
}

}  // namespace velmora
