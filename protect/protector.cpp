#include "protect/protector.h"

#include <optional>
#include <span>
#include <utility>

#include "detect/anchor.h"
#include "detect/cancel_state.h"
#include "detect/surrogate.h"
#include "observe/json_edits.h"
#include "observe/json_string.h"
#include "protect/egress_guard.h"
#include "protect/restore_automaton.h"

namespace velmora {
namespace {

constexpr size_t kMaxJsonDepth = 64;

// Further candidates tried when the vault refuses the detector's proposal:
// first in the shape of the value's type, then in a wider shape. The typed
// shapes can run out (there are only a hundred surrogate phone numbers), and
// a busy conversation must not be refused for that.
constexpr int kTypedFallbacks = 16;
constexpr int kFallbackCandidates = 32;

std::string_view typeOrOther(const std::string& type) { return type.empty() ? std::string_view("OTHER") : type; }

std::string fallbackCandidate(const DetectedEntity& entity, int attempt) {
  const std::string seed = entity.text + "#" + std::to_string(attempt);
  if (attempt <= kTypedFallbacks) return makeSurrogate(entity.type, seed);
  // Cut to three letters the type names no shape of its own (URL, EIN and SSN
  // have wide ones already): a tag and six digits, such as PHO123456.
  return makeSurrogate(typeOrOther(entity.type).substr(0, 3), seed);
}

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

bool isJsonDocument(std::string_view text) {
  return walkJsonStrings(text, [](const std::vector<PathStep>&, StringSpan) {}, kMaxJsonDepth);
}

// A rewritable string, decoded, waiting for the substitution pass.
struct KeptSpan {
  const ProtectSpan* span = nullptr;
  std::string text;
};

// Detection, pseudonym assignment and substitution over the recorded spans of
// one body, with what they add to the result.
class Pseudonymiser {
 public:
  Pseudonymiser(const Protector& protector, std::string_view body, Protector::Result& result)
      : protector_(protector), body_(body), result_(result), lastAssigned_(protector.vault->assigned) {}

  // The edited body, or nothing when no literal changed or the body was
  // refused (then `refused` is set).
  std::optional<std::string> run(const std::vector<ProtectSpan>& spans) {
    std::vector<KeptSpan> kept;
    kept.reserve(spans.size());
    for (const ProtectSpan& span : spans) {
      throwIfCancelled();
      DecodedJsonString decoded = decodeJsonString(rawOf(span));
      // A literal with broken escapes cannot be rewritten faithfully; the
      // guard still looks at it.
      if (!decoded.valid) continue;
      if (span.policy == FieldPolicy::DetectSubstitute || span.policy == FieldPolicy::NestedJson) {
        for (const DetectedEntity& entity : detect(decoded.text)) {
          if (assign(entity, decoded.text)) continue;
          result_.refused = true;
          result_.message = "no pseudonym could be found for a detected " + std::string(typeOrOther(entity.type)) +
                            " value; refusing to send it in clear text";
          return std::nullopt;
        }
      }
      kept.push_back({&span, std::move(decoded.text)});
    }

    std::vector<JsonEdit> edits;
    if (!protector_.vault->byOriginal.empty() && !kept.empty()) {
      buildForwardAutomaton();
      for (const KeptSpan& k : kept) {
        if (auto edit = rewrite(k)) edits.push_back(std::move(*edit));
      }
    }
    if (edits.empty()) return std::nullopt;
    std::string edited;
    if (!applyEdits(body_, edits, edited)) {
      result_.refused = true;
      result_.message = "overlapping rewrites; refusing to send a corrupt body";
      return std::nullopt;
    }
    return edited;
  }

  // The forward automaton when it holds the originals and nothing else, for
  // the guard to reuse; null otherwise.
  const RestoreAutomaton* originalsOnly() const { return originalsOnly_ ? &automaton_ : nullptr; }

 private:
  void buildForwardAutomaton() {
    std::vector<RestorePattern> patterns;
    patterns.reserve(protector_.vault->byOriginal.size());
    for (const auto& [original, pseudonym] : protector_.vault->byOriginal) {
      patterns.push_back({original, pseudonym, false});
    }
    const std::vector<RestorePattern> expanded = expandRestorePatterns(patterns);
    originalsOnly_ = expanded.size() == patterns.size();
    automaton_.build(expanded);
  }

  std::string_view rawOf(const ProtectSpan& span) const { return body_.substr(span.begin, span.end - span.begin); }

  std::vector<DetectedEntity> detect(const std::string& text) {
    if (protector_.cache != nullptr) {
      if (const auto* hit = protector_.cache->find(text)) return *hit;
    }
    size_t unanchored = 0;
    std::vector<DetectedEntity> entities =
        anchorAndResolve(text, protector_.detector->detect(text, protector_.vault), &unanchored);
    result_.unanchored += unanchored;
    if (protector_.cache != nullptr) protector_.cache->put(text, entities);
    return entities;
  }

  // False when the value would have to leave in clear: the vault refused the
  // detector's candidate and every fallback.
  bool assign(const DetectedEntity& entity, std::string_view source) {
    Vault& vault = *protector_.vault;
    std::optional<std::string> pseudonym = vault.assignPseudonym(entity.text, entity.surrogate, source, nullptr);
    if (entity.text.empty()) return true;  // nothing to protect
    // Deterministic, so the same value gets the same fallback in every request.
    for (int attempt = 1; !pseudonym && attempt <= kFallbackCandidates; ++attempt) {
      pseudonym = vault.assignPseudonym(entity.text, fallbackCandidate(entity, attempt), source, nullptr);
    }
    if (!pseudonym) return false;
    if (vault.assigned != lastAssigned_) {
      ++result_.entitiesByType[std::string(typeOrOther(entity.type))];
      lastAssigned_ = vault.assigned;
    }
    return true;
  }

  // The new literal for one span, or nothing when it stays as it is.
  std::optional<JsonEdit> rewrite(const KeptSpan& k) {
    MatchState state;
    std::string rewritten = automaton_.replace(state, k.text);
    rewritten += automaton_.finish(state);
    if (state.replacements == 0) return std::nullopt;

    const std::string_view raw = rawOf(*k.span);
    // Most literals hold escapes (every line break), few a \u one.
    const bool asciiOnly = raw.find("\\u") != std::string_view::npos && hasUnicodeEscape(raw);
    std::string encoded = encodeJsonString(rewritten, asciiOnly);
    if (k.span->policy == FieldPolicy::NestedJson && isJsonDocument(k.text) &&
        !isJsonDocument(decodeJsonString(encoded).text)) {
      // It goes out as it came; the guard refuses it if it still holds an original.
      result_.warnings.push_back("nested JSON would not survive rewrite at " + k.span->path);
      return std::nullopt;
    }
    result_.substitutions += state.replacements;
    return JsonEdit{k.span->begin, k.span->end, std::move(encoded)};
  }

  const Protector& protector_;
  std::string_view body_;
  Protector::Result& result_;
  uint64_t lastAssigned_;
  RestoreAutomaton automaton_;
  bool originalsOnly_ = false;
};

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
  Result result;
  std::vector<ProtectSpan> spans;
  std::unordered_set<std::string> mediaPaths;
  const auto collectProtectSpan = [&](const std::vector<PathStep>& path, StringSpan span) {
    const std::string_view raw = body.substr(span.begin, span.end - span.begin);
    if (protocol == Protocol::ClaudeWebCompletion && !path.empty() && !path.back().is_index &&
        path.back().key == "file_type" && isMediaFileType(raw)) {
      std::string owner;
      appendPathText(owner, std::span(path).first(path.size() - 1));
      mediaPaths.insert(std::move(owner));
    }
    const FieldPolicy policy = fieldPolicyFor(protocol, path, knownMessages);
    if (policy == FieldPolicy::Freeze || raw.empty()) return;
    spans.push_back({span.begin, span.end, policy, jsonPathText(path)});
  };
  const bool walked = walkJsonStrings(body, collectProtectSpan, kMaxJsonDepth);

  // The text extracted from an image, a recording or a PDF is not the user's
  // writing; it goes out as it came.
  if (!mediaPaths.empty()) {
    std::erase_if(spans, [&](const ProtectSpan& span) { return isMediaExtractedContent(mediaPaths, span); });
  }

  if (!walked) {
    result.body.assign(body);
    if (protocol == Protocol::Unknown) {
      result.unrecognised = true;
    } else {
      result.refused = true;
      result.message = "request body is not parseable JSON";
    }
    return result;
  }
  if (protocol == Protocol::Unknown) result.unrecognised = true;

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

  const LeakSplit leaks =
      splitLeaksByRewritability(*vault, protocol, result.body, knownMessages, pseudonymiser.originalsOnly());
  for (size_t i = 0; i < leaks.inFrozenFields.size(); ++i) result.warnings.emplace_back(kFrozenLeakWarning);
  if (!leaks.inRewritableFields.empty()) {
    result.refused = true;
    result.message = "egress guard: " + std::to_string(leaks.inRewritableFields.size()) +
                     " protected value(s) still present in a field that should have been rewritten";
  }
  return result;
}

}  // namespace velmora
