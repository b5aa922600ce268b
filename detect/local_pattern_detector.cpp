#include "detect/local_pattern_detector.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "detect/anchor.h"
#include "detect/cancel_state.h"
#include "detect/surrogate.h"
#include "detect/uuid_spans.h"

namespace velmora {

namespace {

bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// A NUL byte of the set never extends a match.
bool inByteSet(std::string_view set, char c) {
  return c != '\0' && set.find(c) != std::string_view::npos;
}

// Byte length of the letter past ASCII that ends at byte p, or 0: Latin
// with its combining accents, Greek and Cyrillic. Scripts written without
// spaces between words (Japanese) are left out: an address may follow their
// text directly.
size_t letterEndingAt(std::string_view text, size_t p) {
  size_t lead = p;
  while (lead > 0 && p - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0 || p - lead > 3) return 0;
  --lead;
  const auto b0 = static_cast<unsigned char>(text[lead]);
  uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0 && p - lead == 2) {
    cp = (b0 & 0x1Fu) << 6 | (static_cast<unsigned char>(text[lead + 1]) & 0x3Fu);
  } else if ((b0 & 0xF0) == 0xE0 && p - lead == 3) {
    cp = (b0 & 0x0Fu) << 12 | (static_cast<unsigned char>(text[lead + 1]) & 0x3Fu) << 6 |
         (static_cast<unsigned char>(text[lead + 2]) & 0x3Fu);
  } else {
    return 0;
  }
  const bool letter = (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x300 && cp <= 0x36F) ||
                      (cp >= 0x370 && cp <= 0x3FF) || (cp >= 0x400 && cp <= 0x4FF) || (cp >= 0x1E00 && cp <= 0x1EFF);
  return letter ? p - lead : 0;
}

int64_t countDigits(std::string_view text) {
  return std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Eight bytes at a time: a byte gets 0x20 added exactly when it lies in
// 'A'..'Z'; every other byte, those of 0x80 and above included, stays.
std::string lowerAscii(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  std::string lowered(text);
  size_t i = 0;
  for (; i + 8 <= lowered.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, lowered.data() + i, 8);
    const uint64_t low7 = word & ~kHigh;
    const uint64_t atLeastA = low7 + kOnes * (0x80 - 'A');
    const uint64_t aboveZ = low7 + kOnes * (0x80 - 'Z' - 1);
    const uint64_t upper = (atLeastA ^ aboveZ) & ~word & kHigh;
    word |= upper >> 2;
    std::memcpy(lowered.data() + i, &word, 8);
  }
  for (; i < lowered.size(); ++i) {
    if (lowered[i] >= 'A' && lowered[i] <= 'Z') lowered[i] = static_cast<char>(lowered[i] + 32);
  }
  return lowered;
}

// With `firstFindsOnly`, a rule's match of a text it already matched adds
// nothing: anchoring places each value wherever it occurs anyway.
std::vector<DetectedEntity> findCandidates(const SurrogateSecret& secret, std::string_view text,
                                           const std::vector<CompiledPatternRule>& rules,
                                           const ContextWordIndex& contextIndex, bool firstFindsOnly) {
  std::vector<DetectedEntity> candidates;
  std::unordered_set<std::string_view> ruleFinds;
  std::string lowered;
  std::vector<bool> contextPresent;
  bool haveLowered = false;
  DigitAheadCache digitAhead(text);
  // Identifiers, not values: the digit groups of a UUID look like phone,
  // card and file numbers to several rules.
  const std::vector<UuidSpan> uuids = findUuids(text);

  for (size_t r = 0; r < rules.size(); ++r) {
    const CompiledPatternRule& compiled = rules[r];
    const PatternRule& rule = *compiled.rule;
    if (!rule.prefilter.empty() && !containsAnyKeyword(text, rule.prefilter)) continue;
    if (!rule.contextWords.empty()) {
      if (!haveLowered) {
        lowered = lowerAscii(text);
        contextPresent = contextIndex.present(lowered);
        haveLowered = true;
      }
      if (!contextPresent[r]) continue;
    }

    const size_t firstOfRule = candidates.size();
    ruleFinds.clear();
    size_t offset = 0;
    while (true) {
      throwIfCancelled();
      size_t lastStart = Regex::kNoLimit;
      if (!rule.anchor.empty()) {
        // No match starts before the first anchor at or after the offset less
        // the reach, nor (for this search) after that anchor; the next search
        // moves on to the next anchor.
        const size_t anchor = text.find(rule.anchor, offset);
        if (anchor == std::string_view::npos) break;
        const size_t reach = static_cast<size_t>(rule.anchorReach);
        offset = std::max(offset, anchor > reach ? anchor - reach : 0);
        lastStart = anchor;
      }
      const RegexSearch match = compiled.regex.search(text, offset, &digitAhead, lastStart);
      if (match.status == RegexSearch::Status::NotFound) {
        if (lastStart == Regex::kNoLimit) break;
        offset = lastStart + 1;
        continue;
      }
      if (match.status == RegexSearch::Status::Failed) {
        // The engine could not decide this text; the rule reports none of it.
        candidates.resize(firstOfRule);
        break;
      }
      // No pattern matches the empty string; the step keeps a future one from
      // searching the same place forever.
      offset = match.end > match.start ? match.end : match.end + 1;

      size_t s = match.start;
      size_t e = match.end;
      while (s > 0) {
        if (inByteSet(rule.extendLeft, text[s - 1])) {
          --s;
        } else if (const size_t letter = rule.extendLeftOverLetters ? letterEndingAt(text, s) : 0; letter > 0) {
          s -= letter;
        } else {
          break;
        }
      }
      while (e < text.size() && inByteSet(rule.extendRight, text[e])) ++e;
      std::string_view m = text.substr(s, e - s);

      if (rule.leftBoundary && s > 0 && isWordByte(text[s - 1])) continue;
      if (rule.minDigits > 0 && countDigits(m) < rule.minDigits) continue;
      if (rule.validator != nullptr && !rule.validator(m)) {
        if (!compiled.withoutTail) continue;
        const RegexSearch shorter = compiled.withoutTail->search(text, match.start, nullptr, match.start);
        if (shorter.status != RegexSearch::Status::Found) continue;
        e = shorter.end;
        while (e < text.size() && inByteSet(rule.extendRight, text[e])) ++e;
        m = text.substr(s, e - s);
        if (rule.minDigits > 0 && countDigits(m) < rule.minDigits) continue;
        if (!rule.validator(m)) continue;
        // What the tail took is searched again.
        offset = shorter.end;
      }
      if (!uuids.empty() && isPartOfUuid(uuids, s, e)) continue;
      if (rule.inPlace != nullptr && !rule.inPlace(text, s, e)) continue;
      if (!rule.contextWords.empty()) {
        const size_t window = static_cast<size_t>(rule.contextWindow);
        const size_t from = s > window ? s - window : 0;
        if (!containsAnyKeyword(std::string_view(lowered).substr(from, s - from),
                                rule.contextWords)) {
          continue;
        }
      }

      if (firstFindsOnly && !ruleFinds.insert(m).second) continue;

      DetectedEntity entity;
      entity.text = std::string(m);
      entity.type = std::string(rule.type);
      entity.start = s;
      entity.end = e;
      entity.surrogate = makeSurrogate(secret, rule.type, m);
      entity.source = "local-pattern";
      entity.positional = false;
      candidates.push_back(std::move(entity));
    }
  }
  return candidates;
}

}  // namespace

std::vector<DetectedEntity> findPatternCandidates(const SurrogateSecret& secret, std::string_view text,
                                                  const std::vector<CompiledPatternRule>& rules) {
  return findCandidates(secret, text, rules, ContextWordIndex(rules), false);
}

std::vector<DetectedEntity> LocalPatternDetector::detect(std::string_view text, const Vault*) {
  std::vector<DetectedEntity> candidates = findUserValues(text);
  if (!rulesEnabled()) return anchorAndResolve(surrogateSecret(), text, std::move(candidates));
  // A value found again by the rules adds nothing: anchoring places every
  // occurrence of its first find, and each copy loses the tie at the same
  // span. Dropping the copies spares a scan of the whole text for each.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  static const ContextWordIndex contextIndex(compiledPatternRules());
  std::vector<DetectedEntity> found =
      findCandidates(surrogateSecret(), text, compiledPatternRules(), contextIndex, true);
  std::vector<bool> firstFind(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    firstFind[i] = seen.emplace(found[i].type, found[i].text).second;
  }
  for (size_t i = 0; i < found.size(); ++i) {
    if (firstFind[i]) candidates.push_back(std::move(found[i]));
  }
  return anchorAndResolve(surrogateSecret(), text, std::move(candidates));
}

}  // namespace velmora
