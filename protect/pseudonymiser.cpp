#include "protect/pseudonymiser.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "detect/anchor.h"
#include "detect/cancel_state.h"
#include "detect/composite_detector.h"
#include "detect/source_text.h"
#include "detect/surrogate.h"
#include "detect/user_value_writings.h"
#include "detect/written_finds.h"
#include "observe/json_edits.h"
#include "observe/json_string.h"
#include "protect/egress_guard.h"
#include "protect/encoded_runs.h"
#include "protect/encoded_text_replace.h"
#include "protect/json_text_replace.h"
#include "protect/number_writings.h"
#include "protect/pair_repairs.h"
#include "protect/request_detection.h"
#include "protect/restore_automaton.h"
#include "protect/rewrite_memo.h"
#include "protect/text_source_data.h"

namespace velmora {
namespace {

constexpr size_t kMaxJsonDepth = 64;

// Values given pseudonyms between two looks at the request's cancellation.
constexpr size_t kCancelCheckInterval = 1024;
// Rewrites of one request at most: each later one adds the pairs the one
// before showed to be missing. A long list in short messages can need
// several rounds, each repair's pseudonym making the next one needed.
constexpr int kRepairRounds = 16;

// The type of the finds that are people's names.
constexpr std::string_view kPersonType = "PERSON";

bool isJsonDocument(std::string_view text) {
  return walkJsonStrings(text, [](const std::vector<PathStep>&, StringSpan) {}, kMaxJsonDepth);
}

// A rewritable string waiting for the substitution pass.
struct KeptSpan {
  const ProtectSpan* span = nullptr;
  LiteralKey key;
  LiteralOutcome* outcome = nullptr;  // what is known of its literal
  std::optional<std::string> text;    // decoded, once something needed it
  // A JSON text's with its own escapes resolved, once needed; few literals
  // have one, and a kept span stays small.
  std::unique_ptr<std::string> read;
  // Another text's with its encoded runs read (escaped JSON in a file
  // read, a URL's percent escapes, an e-mail's encodings), once needed.
  std::unique_ptr<EncodedText> coded;
};

// One literal's new content, held by its outcome.
struct LiteralSplice {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::string_view replacement;
};

}  // namespace

class Pseudonymiser::Impl {
 public:
  Impl(const Protector& protector, std::string_view body, Protector::Result& result)
      : protector_(protector),
        body_(body),
        result_(result),
        lastAssigned_(protector.vault->assigned),
        memo_(protector.cache != nullptr ? protector.cache->rewrites() : ownMemo_) {}

  // The edited body, or nothing when no literal changed or the body was
  // refused (then `refused` is set).
  std::optional<std::string> run(const std::vector<ProtectSpan>& spans) {
    // However the run ends, every pair it added is listed, so that a caller
    // who does not send the body can take them out again.
    struct ListOnExit {
      Impl& self;
      ~ListOnExit() {
        try {
          self.listAddedPairs();
        } catch (...) {
          // Out of memory: the pairs stay in the vault unlisted.
        }
      }
    } listOnExit{*this};
    memo_.beginRequest();
    std::vector<KeptSpan> kept;
    kept.reserve(spans.size());
    for (const ProtectSpan& span : spans) {
      throwIfCancelled();
      const std::string_view raw = rawOf(span);
      const bool nested = span.policy == FieldPolicy::NestedJson;
      const LiteralKey key = RewriteMemo::keyOf(raw, nested);
      LiteralOutcome* outcome = memo_.touch(key);
      if (outcome == nullptr) outcome = &locals_.emplace_back();
      KeptSpan k{&span, key, outcome, std::nullopt, nullptr, nullptr};
      if (!outcome->decodeKnown) {
        DecodedJsonString decoded = decodeJsonString(raw, false);
        outcome->decodeKnown = true;
        outcome->valid = decoded.valid;
        if (decoded.valid) {
          outcome->jsonText = holdsJsonText(span.policy, decoded.text);
          k.text = std::move(decoded.text);
        }
      }
      // A literal with broken escapes cannot be rewritten faithfully; it is
      // only scanned as it stands, and the guard still looks at it.
      if (!outcome->valid) {
        invalid_.push_back({span.begin, span.end});
        continue;
      }
      // A number shorter than a card or a phone number is a quantity, no
      // value a detector could tell: only a known one is replaced.
      const bool quantity = outcome->jsonText && isBareJsonNumber(textOf(k)) && !mayBeCardOrPhone(textOf(k));
      if ((span.policy == FieldPolicy::DetectSubstitute || span.policy == FieldPolicy::NestedJson) && !quantity) {
        const std::vector<DetectedEntity>& entities = detect(k);
        const SourceText source = sourceOf(k, entities);
        for (size_t e = 0; e < entities.size(); ++e) {
          if (e % kCancelCheckInterval == kCancelCheckInterval - 1) throwIfCancelled();
          const DetectedEntity& entity = entities[e];
          // One of the conversation's own pseudonyms, which a client sends
          // back as it got it (a call the model made, text it copied), goes
          // out as itself. A lone word of a person's pseudonym does not:
          // typed by the user it names a new person, and the repairs give it
          // its own.
          if (!protector_.vault->byOriginal.contains(entity.text) &&
              protector_.vault->byPseudonym.contains(entity.text)) {
            continue;
          }
          // "Frau Schmidt" once Anna Schmidt is known: the word of her
          // pseudonym stands for it, as for every lone word of her name;
          // "ANNA SCHMIDT" is her pseudonym in capitals. A pair of its own
          // would give the writings the rewrite derives another pseudonym,
          // and messages sent before would change.
          if (entity.type == kPersonType &&
              ((entity.text.find(' ') == std::string::npos && protector_.vault->isWordOfAPersonName(entity.text)) ||
               protector_.vault->isOtherWritingOfAPersonName(entity.text))) {
            continue;
          }
          // Written with a soft hyphen, say, or in capitals with SS for ß,
          // the word of a name gets a pair of its own, whose pseudonym is
          // still the same word of the name's.
          if (std::optional<std::string> word;
              entity.type == kPersonType && (word = pseudonymWordInWritingOf(*protector_.vault, entity.text))) {
            DetectedEntity lent = entity;
            lent.surrogate = std::move(*word);
            if (assign(lent, source)) continue;
          } else if (std::optional<std::string> other;
                     entity.type == kPersonType &&
                     (other = protector_.vault->pseudonymOfOtherWriting(entity.text))) {
            // "Jürgen Weiß" beside "JÜRGEN WEISS" in the same text, found
            // before either had a pair: one person, one pseudonym, each
            // writing a pair of its own so that it comes back as written.
            DetectedEntity lent = entity;
            lent.surrogate = std::move(*other);
            if (assign(lent, source)) continue;
          } else if (assign(entity, source)) {
            continue;
          }
          result_.refused = true;
          result_.message = "no pseudonym could be found for a detected " + std::string(typeOrOther(entity.type)) +
                            " value; refusing to send it in clear text";
          return std::nullopt;
        }
      }
      // The provider read it so before, and what was written from it holds
      // its pseudonyms: it goes out as it went, whatever pairs came since.
      // What it holds is still found, for the messages to come.
      if (const SentForm* form =
              protector_.sent != nullptr ? protector_.sent->find(key, span.path, raw, nested) : nullptr) {
        resent_.emplace_back(&span, form);
        continue;
      }
      kept.push_back(std::move(k));
    }

    std::vector<LiteralSplice> splices;
    if (!protector_.vault->byOriginal.empty() && !kept.empty()) {
      // What the rewrite shows it cannot do gets pairs of its own, and the
      // literals they stand in are rewritten again with them.
      for (int round = 1;; ++round) {
        rewriteAll(kept);
        if (repairs_.empty() || round == kRepairRounds) break;
        if (!addRepairPairs()) return std::nullopt;
      }
      for (KeptSpan& k : kept) {
        if (auto splice = spliceOf(k)) splices.push_back(*splice);
      }
    }
    noteSent(kept);
    if (!resent_.empty()) {
      for (const auto& [span, form] : resent_) {
        if (!form->edited) continue;
        splices.push_back({span->begin, span->end, form->encoded});
        result_.substitutions += form->replacements;
      }
      std::sort(splices.begin(), splices.end(),
                [](const LiteralSplice& a, const LiteralSplice& b) { return a.begin < b.begin; });
      placeResent(splices);
    }
    if (splices.empty()) return std::nullopt;
    std::string edited;
    if (!applyOrderedEdits(body_, splices, edited)) {
      result_.refused = true;
      result_.message = "overlapping rewrites; refusing to send a corrupt body";
      return std::nullopt;
    }
    return edited;
  }

  // What finds the vault's originals, for the guard.
  OriginalsIndex originals() { return memo_.originals(*protector_.vault, protector_.addedPairs); }
  // What the guard found clean in the conversation's earlier bodies; null
  // without a conversation memo.
  CleanLiterals* cleanLiterals() { return protector_.cache != nullptr ? &memo_.cleanLiterals() : nullptr; }

  // Rewritable literals that were left as they are for broken escapes.
  const std::vector<StringSpan>& invalidLiterals() const { return invalid_; }

  // Where the literals that went out before stand in the body sent, in
  // body order.
  const std::vector<StringSpan>& resentLiterals() const { return resentPlaces_; }

 private:
  std::string_view rawOf(const ProtectSpan& span) const { return body_.substr(span.begin, span.end - span.begin); }

  const std::string& textOf(KeptSpan& k) const {
    if (!k.text) k.text = decodeJsonString(rawOf(*k.span), false).text;
    return *k.text;
  }

  // The text as its reader takes it, which detection and the rewrite look
  // at: a JSON text's values are read with their own escapes resolved.
  const std::string& readTextOf(KeptSpan& k) const {
    const std::string& text = textOf(k);
    if (!k.outcome->jsonText) {
      if (!k.coded) {
        k.coded = std::make_unique<EncodedText>(mayHoldEncodedRuns(text) ? readEncodedRuns(text) : EncodedText{});
      }
      return k.coded->holdsRuns() ? k.coded->text : text;
    }
    const bool escaped = text.find('\\') != std::string::npos;
    // The text's own escapes are the reader's: its strings' runs show as
    // in a literal's raw content.
    const bool coded = mayHoldEncodedRunsInLiteral(text);
    if (!escaped && !coded) return text;
    if (!k.read) {
      // Its strings' encoded runs too ("J\u00fcrgen" in a file read that
      // is one string of a tool's JSON result).
      std::string read = escaped ? resolveJsonTextEscapes(text) : text;
      if (coded && mayHoldEncodedRuns(read)) read = readEncodedText(read);
      k.read = std::make_unique<std::string>(std::move(read));
    }
    return *k.read;
  }

  // The finds are held for the request; the reference holds until the
  // next call.
  const std::vector<DetectedEntity>& detect(KeptSpan& k) {
    LiteralOutcome& o = *k.outcome;
    DetectionCache* cache = protector_.cache;
    if (!o.hashed) {
      const std::string& text = readTextOf(k);
      o.decodedHash = DetectionCache::hashText(text);
      o.decodedLength = text.size();
      o.hashed = true;
    }
    // What the device alone found is held apart from full finds of the
    // same text, which serve it as well.
    const bool onDevice = k.span->onDevice;
    const uint64_t key = onDevice ? onDeviceKey(o.decodedHash) : o.decodedHash;
    // A text the request carries twice goes through the detectors once,
    // even when the conversation's cache had to let it go meanwhile.
    const auto seen = detectedHere_.find(key);
    if (seen != detectedHere_.end() && seen->second.first == o.decodedLength) return seen->second.second;
    if (onDevice) {
      const auto full = detectedHere_.find(o.decodedHash);
      if (full != detectedHere_.end() && full->second.first == o.decodedLength) return full->second.second;
    }
    std::vector<DetectedEntity> entities;
    const CachedFinds* hit = cache != nullptr ? cache->find(o.decodedHash, o.decodedLength) : nullptr;
    if (hit == nullptr && onDevice && cache != nullptr) hit = cache->find(key, o.decodedLength);
    if (hit != nullptr) {
      entities = hit->entities(readTextOf(k));
    } else {
      // Many short texts of a tool's catalogue would push the messages'
      // texts out of the cache.
      DetectionCache* keep = onDevice && o.decodedLength < kMinCachedOnDevice ? nullptr : cache;
      entities = detectAfresh(protector_, readTextOf(k), keep, key, result_.unanchored, onDevice);
    }
    auto& held =
        detectedHere_.insert_or_assign(key, std::make_pair(o.decodedLength, std::move(entities))).first->second;
    return held.second;
  }

  // The literal's text as the vault checks candidates against it, the
  // candidates of the values new to the vault looked for all at once; only
  // a value new to the vault is checked against its source text.
  SourceText sourceOf(KeptSpan& k, const std::vector<DetectedEntity>& entities) {
    std::vector<std::string_view> candidates;
    for (const DetectedEntity& entity : entities) {
      if (!entity.text.empty() && !protector_.vault->byOriginal.contains(entity.text)) {
        candidates.push_back(entity.surrogate);
      }
    }
    if (candidates.empty() && !k.text) return SourceText(std::string_view());
    return SourceText(readTextOf(k), candidates);
  }

  // False when the value would have to leave in clear: the vault refused the
  // detector's candidate and every fallback.
  bool assign(const DetectedEntity& entity, const SourceText& source) {
    Vault& vault = *protector_.vault;
    std::optional<std::string> pseudonym = vault.assignPseudonym(entity.text, entity.surrogate, source, nullptr);
    if (entity.text.empty()) return true;  // nothing to protect
    // A busy conversation must not be refused because the proposal was taken.
    for (int attempt = 1; !pseudonym && attempt <= kFallbackSurrogates; ++attempt) {
      pseudonym = vault.assignPseudonym(
          entity.text, fallbackSurrogate(protector_.detector->surrogateSecret(), entity.type, entity.text, attempt),
          source, nullptr);
    }
    if (!pseudonym) return false;
    if (vault.assigned != lastAssigned_) {
      // The pair found once for both: a lookup in a map of many thousand
      // pairs is dear.
      const auto kept = noteNewPair(entity.text);
      if (kept != vault.byOriginal.end() &&
          (entity.type == kPersonType || (entity.source == "user-value" && readsAsPersonName(entity.text)))) {
        vault.markPersonName(kept);
      }
      ++result_.entitiesByType[std::string(typeOrOther(entity.type))];
      lastAssigned_ = vault.assigned;
    }
    return true;
  }

  // Lists how each literal new to the conversation goes out.
  void noteSent(const std::vector<KeptSpan>& kept) {
    if (protector_.sent == nullptr) return;
    result_.sent.reserve(kept.size());
    for (const KeptSpan& k : kept) {
      SentLiteral& sent = result_.sent.emplace_back();
      sent.key = k.key;
      sent.path = k.span->path;
      sent.raw = rawOf(*k.span);
      sent.nested = k.span->policy == FieldPolicy::NestedJson;
      if (k.outcome->rewrite == LiteralOutcome::Rewrite::Edited) {
        sent.form.edited = true;
        sent.form.encoded = k.outcome->encoded;
        sent.form.replacements = k.outcome->replacements;
      }
    }
  }

  // Works out where each literal sent before stands in the edited body, from
  // the splices in body order.
  void placeResent(const std::vector<LiteralSplice>& splices) {
    int64_t shift = 0;
    size_t next = 0;
    for (const auto& [span, form] : resent_) {
      for (; next < splices.size() && splices[next].begin < span->begin; ++next) {
        shift += static_cast<int64_t>(splices[next].replacement.size()) -
                 static_cast<int64_t>(splices[next].end - splices[next].begin);
      }
      const uint64_t begin = span->begin + static_cast<uint64_t>(shift);
      const uint64_t size = form->edited ? form->encoded.size() : span->end - span->begin;
      resentPlaces_.push_back({begin, begin + size});
    }
  }

  // Works out the rewrite of every literal the memo holds none for under the
  // vault's pairs as they are now.
  void rewriteAll(std::vector<KeptSpan>& kept) {
    listAddedPairs();
    const RewriteMemo::Change change = memo_.compare(*protector_.vault, protector_.addedPairs);
    const AddedPatterns added(change.added);
    // An earlier literal may have had a word of a name replaced by what is
    // now an original; it is looked at again.
    bool voided = change.voided;
    for (; checkedOriginals_ < newPairs_.size(); ++checkedOriginals_) {
      voided = voided || PairRepairs::mayBeAWordsReplacement(*protector_.vault, newPairs_[checkedOriginals_].first);
    }
    for (KeptSpan& k : kept) {
      LiteralOutcome& o = *k.outcome;
      if (o.rewrite == LiteralOutcome::Rewrite::Unknown) continue;
      if (!voided && !added.mayHoldAny(rawOf(*k.span))) continue;
      o.rewrite = LiteralOutcome::Rewrite::Unknown;
      std::string().swap(o.encoded);
    }
    memo_.adopt();
    std::vector<std::string_view> unknown;
    for (KeptSpan& k : kept) {
      if (k.outcome->rewrite == LiteralOutcome::Rewrite::Unknown) unknown.push_back(readTextOf(k));
    }
    if (unknown.empty()) return;
    RestoreAutomaton scratch;
    const RestoreAutomaton& automaton = memo_.forwardFor(unknown, scratch);
    for (KeptSpan& k : kept) {
      if (k.outcome->rewrite == LiteralOutcome::Rewrite::Unknown) workOut(k, automaton);
    }
  }

  // Notes a pair the vault now holds for the original, by views of its own
  // strings, and gives it (the map's end when there is none).
  PseudonymIndex::Pairs::const_iterator noteNewPair(std::string_view original) {
    const auto kept = protector_.vault->byOriginal.find(original);
    if (kept != protector_.vault->byOriginal.end()) newPairs_.emplace_back(kept->first, kept->second);
    return kept;
  }

  // Copies the pairs noted since the last call into the caller's list, all
  // at once: copied while the vault grows, they would sit between its pairs
  // and leave a hole beside each once the list is emptied.
  void listAddedPairs() {
    if (protector_.addedPairs == nullptr) {
      listedPairs_ = newPairs_.size();
      return;
    }
    for (; listedPairs_ < newPairs_.size(); ++listedPairs_) {
      protector_.addedPairs->emplace_back(newPairs_[listedPairs_].first, newPairs_[listedPairs_].second);
    }
  }

  // Gives what the last rewrite noted pairs of its own; false, with the
  // request refused, when one could get no pseudonym.
  bool addRepairPairs() {
    std::optional<std::vector<PairRepairs::Pair>> made = repairs_.makePairs();
    if (!made) {
      result_.refused = true;
      result_.message = "no pseudonym could be found for values that overlap; refusing to send them in clear text";
      return false;
    }
    for (PairRepairs::Pair& pair : *made) {
      ++result_.entitiesByType[pair.type];
      noteNewPair(pair.original);
    }
    lastAssigned_ = protector_.vault->assigned;
    return true;
  }

  // Works out the literal's rewrite under the adopted pairs.
  void workOut(KeptSpan& k, const RestoreAutomaton& automaton) {
    LiteralOutcome& o = *k.outcome;
    const std::string& text = textOf(k);
    MatchState state;
    std::vector<size_t> used;
    std::vector<size_t> overlapped;
    state.used = &used;
    state.overlapped = &overlapped;
    std::string rewritten;
    if (o.jsonText && isBareJsonNumber(text)) {
      // A number (one of a tool's input, say) is replaced only as a whole,
      // by a number: a value inside it would leave no number behind.
      std::optional<std::string> numbered = withNumberWritings(*protector_.vault, text, state.replacements);
      rewritten = numbered ? std::move(*numbered) : text;
    } else if (o.jsonText) {
      // Values in the encoded runs of its strings first, in their encoding.
      std::string coded;
      if (mayHoldEncodedRunsInLiteral(text)) coded = replaceInEncodedStrings(automaton, text, state);
      // A value standing as one of the text's numbers stays a number.
      uint64_t numbers = 0;
      const std::optional<std::string> numbered =
          withNumberWritings(*protector_.vault, state.replacements > 0 ? coded : text, numbers);
      const std::string& source = numbered ? *numbered : state.replacements > 0 ? coded : text;
      // Each value takes the place and the escapes of the one it replaces.
      const LiteralSpellingAt literals = spellingOfLiteralsIn(source);
      rewritten = replaceInWholeJsonText(automaton, source, state, &literals);
      repairs_.noteRewrite(automaton, readTextOf(k), state, used);
      state.replacements += numbers;
    } else if (const std::string& read = readTextOf(k); &read != &text) {
      // Each value takes the encoding of the run it stands in.
      rewritten = replaceInEncodedText(automaton, text, *k.coded, state);
      repairs_.noteRewrite(automaton, read, state, used);
    } else {
      rewritten = automaton.replace(state, text);
      rewritten += automaton.finish(state);
      repairs_.noteRewrite(automaton, text, state, used);
    }
    o.replacements = state.replacements;
    if (state.replacements == 0) {
      o.rewrite = LiteralOutcome::Rewrite::Unchanged;
      return;
    }
    const std::string_view raw = rawOf(*k.span);
    // Most literals hold escapes (every line break), few a \u one.
    const bool asciiOnly = raw.find("\\u") != std::string_view::npos && hasUnicodeEscape(raw);
    std::string encoded = encodeJsonString(rewritten, asciiOnly);
    if (o.jsonText && !isJsonDocument(decodeJsonString(encoded, false).text)) {
      o.rewrite = LiteralOutcome::Rewrite::NestedBroken;
      return;
    }
    o.rewrite = LiteralOutcome::Rewrite::Edited;
    o.encoded = std::move(encoded);
    // Kept with the conversation: a long literal's escapes grew the string
    // to nearly twice what it holds.
    o.encoded.shrink_to_fit();
  }

  // The new content for one span, or nothing when it stays as it is.
  std::optional<LiteralSplice> spliceOf(const KeptSpan& k) {
    const LiteralOutcome& o = *k.outcome;
    switch (o.rewrite) {
      case LiteralOutcome::Rewrite::Edited:
        result_.substitutions += o.replacements;
        return LiteralSplice{k.span->begin, k.span->end, o.encoded};
      case LiteralOutcome::Rewrite::NestedBroken:
        // It goes out as it came; the guard refuses it if it still holds an original.
        result_.warnings.push_back("nested JSON would not survive rewrite at " + k.span->path);
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  const Protector& protector_;
  std::string_view body_;
  Protector::Result& result_;
  uint64_t lastAssigned_;
  PairRepairs repairs_{*protector_.vault, protector_.detector->surrogateSecret()};
  // The pairs this request added, in order: views of the vault's own
  // strings, which stay where they are.
  std::vector<std::pair<std::string_view, std::string_view>> newPairs_;
  size_t checkedOriginals_ = 0;  // those of them looked at as a word's replacement
  size_t listedPairs_ = 0;       // those of them in Protector::addedPairs
  RewriteMemo ownMemo_;
  RewriteMemo& memo_;
  std::deque<LiteralOutcome> locals_;  // literals the memo had no room for
  std::vector<StringSpan> invalid_;
  // The literals that went out before, with how they went.
  std::vector<std::pair<const ProtectSpan*, const SentForm*>> resent_;
  std::vector<StringSpan> resentPlaces_;
  // This request's finds by the hash and length of their text.
  std::unordered_map<uint64_t, std::pair<uint64_t, std::vector<DetectedEntity>>> detectedHere_;
};

Pseudonymiser::Pseudonymiser(const Protector& protector, std::string_view body, Protector::Result& result)
    : impl_(std::make_unique<Impl>(protector, body, result)) {}

Pseudonymiser::~Pseudonymiser() = default;

std::optional<std::string> Pseudonymiser::run(const std::vector<ProtectSpan>& spans) { return impl_->run(spans); }

OriginalsIndex Pseudonymiser::originals() { return impl_->originals(); }

CleanLiterals* Pseudonymiser::cleanLiterals() { return impl_->cleanLiterals(); }

const std::vector<StringSpan>& Pseudonymiser::invalidLiterals() const { return impl_->invalidLiterals(); }

const std::vector<StringSpan>& Pseudonymiser::resentLiterals() const { return impl_->resentLiterals(); }

}  // namespace velmora
