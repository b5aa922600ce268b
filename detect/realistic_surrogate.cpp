#include "detect/realistic_surrogate.h"

#include <string.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>

#include "detect/surrogate.h"
#include "detect/vault.h"

namespace velmora {
namespace {

bool isAscii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

size_t codePointCount(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                             [&](char x, char y) { return lower(x) == lower(y); });
}

uint32_t seed(std::string_view value, uint32_t use) {
  uint32_t h = 2166136261u ^ use;
  for (unsigned char b : value) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

std::string probe(const std::vector<const LexiconEntry*>& pool, uint32_t h, uint8_t languages, bool requireAscii,
                  std::string_view value, std::string_view text, const UsedSurrogates& used,
                  const Vault* vault, const TextOccurrences* occurrences) {
  const size_t n = pool.size();
  if (n == 0) return {};
  for (size_t i = 0; i < n; ++i) {
    const LexiconEntry& e = *pool[(h + i) % n];
    if (languages != 0 && (e.languages & languages) == 0) continue;
    if (isAscii(e.text) != requireAscii) continue;
    if (isAcceptableSurrogate(e.text, value, text, used, vault, occurrences)) return std::string(e.text);
  }
  for (size_t i = 0; i < std::min<size_t>(n, 64); ++i) {
    const LexiconEntry& e = *pool[(h + i) % n];
    if (isAcceptableSurrogate(e.text, value, text, used, vault, occurrences)) return std::string(e.text);
  }
  return {};
}

bool standsInText(std::string_view word, std::string_view text, const TextOccurrences* occurrences) {
  return occurrences != nullptr ? occurrences->contains(word) : contains(text, word);
}

bool inPool(const std::vector<const LexiconEntry*>& pool, std::string_view value) {
  const auto it = std::lower_bound(pool.begin(), pool.end(), value,
                                   [](const LexiconEntry* e, std::string_view v) { return e->text < v; });
  return it != pool.end() && (*it)->text == value;
}

}  // namespace

const SurrogatePools& buildSurrogatePools() {
  static const SurrogatePools pools = [] {
    SurrogatePools p;
    for (const LexiconEntry& e : givenNameLexicon()) {
      if ((e.flags & (kFlagAmbiguous | kFlagSeveralWords)) == 0 && codePointCount(e.text) > 3) {
        p.givenNames.push_back(&e);
      }
    }
    for (const LexiconEntry& e : surnameLexicon()) {
      if ((e.flags & (kFlagAmbiguous | kFlagSeveralWords | kFlagParticle)) == 0 && codePointCount(e.text) > 3) {
        p.surnames.push_back(&e);
      }
    }
    for (const LexiconEntry& e : placeLexicon()) {
      if ((e.flags & kFlagAmbiguous) != 0) continue;
      if ((e.flags & kFlagJapaneseScript) != 0) {
        p.japaneseScriptCities.push_back(&e);
      } else if ((e.flags & kFlagSeveralWords) == 0) {
        p.cities.push_back(&e);
      }
    }
    return p;
  }();
  return pools;
}

UsedSurrogates::UsedSurrogates(std::initializer_list<std::string_view> values) {
  for (const std::string_view v : values) add(v);
}

namespace {

uint64_t slotHash(std::string_view text) {
  // Never 0, which marks a free slot.
  const uint64_t h = std::hash<std::string_view>()(text);
  return h == 0 ? 1 : h;
}

}  // namespace

bool UsedSurrogates::HashSlots::insert(std::string_view text) {
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (const uint64_t h : old) {
      if (h == 0) continue;
      size_t k = h & mask;
      while (slots_[k] != 0) k = (k + 1) & mask;
      slots_[k] = h;
    }
  }
  const uint64_t h = slotHash(text);
  const size_t mask = slots_.size() - 1;
  size_t k = h & mask;
  for (; slots_[k] != 0; k = (k + 1) & mask) {
    if (slots_[k] == h) return false;
  }
  slots_[k] = h;
  ++used_;
  return true;
}

bool UsedSurrogates::HashSlots::contains(std::string_view text) const {
  if (used_ == 0) return false;
  const uint64_t h = slotHash(text);
  const size_t mask = slots_.size() - 1;
  for (size_t k = h & mask; slots_[k] != 0; k = (k + 1) & mask) {
    if (slots_[k] == h) return true;
  }
  return false;
}

namespace {

// The buckets of a fresh index; they double as the starts outgrow them.
constexpr size_t kFirstBuckets = 1024;

}  // namespace

void UsedSurrogates::add(std::string_view value) {
  if (value.empty()) {
    hasEmpty_ = true;
    return;
  }
  const std::string& kept = values_.emplace_back(value);
  if (!whole_.add(kept)) {
    values_.pop_back();
    return;
  }
  for (size_t from = 0; from < kept.size(); ++from) {
    for (size_t length = 1; length < kShortPrefixBytes && from + length <= kept.size(); ++length) {
      shortPieces_.insert(std::string_view(kept).substr(from, length));
    }
  }
  const auto index = static_cast<uint32_t>(values_.size() - 1);
  for (size_t offset = 0; offset + kShortPrefixBytes <= kept.size(); ++offset) {
    starts_.push_back({index, static_cast<uint32_t>(offset)});
    if (starts_.size() > short_.head.size()) {
      growBuckets();
    } else {
      link(static_cast<uint32_t>(starts_.size() - 1));
    }
  }
}

void UsedSurrogates::link(uint32_t start) {
  const Start& s = starts_[start];
  const std::string& value = values_[s.value];
  const char* at = value.data() + s.offset;
  uint32_t& shortHead = short_.head[prefixHash(at, kShortPrefixBytes, shift_)];
  short_.next.push_back(shortHead);
  shortHead = start;
  if (s.offset + kLongPrefixBytes <= value.size()) {
    uint32_t& longHead = long_.head[prefixHash(at, kLongPrefixBytes, shift_)];
    long_.next.push_back(longHead);
    longHead = start;
  } else {
    long_.next.push_back(kNone);
  }
}

void UsedSurrogates::growBuckets() {
  const size_t buckets = std::max(kFirstBuckets, short_.head.size() * 2);
  shift_ = 64 - std::countr_zero(buckets);
  for (Buckets* b : {&short_, &long_}) {
    b->head.assign(buckets, kNone);
    b->next.clear();
  }
  for (size_t k = 0; k < starts_.size(); ++k) link(static_cast<uint32_t>(k));
}

bool UsedSurrogates::liesInside(std::string_view candidate) const {
  if (candidate.size() < kShortPrefixBytes) return shortPieces_.contains(candidate);
  if (starts_.empty()) return false;
  const size_t prefix = candidate.size() >= kLongPrefixBytes ? kLongPrefixBytes : kShortPrefixBytes;
  const Buckets& b = prefix == kLongPrefixBytes ? long_ : short_;
  for (uint32_t k = b.head[prefixHash(candidate.data(), prefix, shift_)]; k != kNone; k = b.next[k]) {
    const Start& s = starts_[k];
    const std::string& value = values_[s.value];
    if (s.offset + candidate.size() <= value.size() &&
        sameBytes(value.data() + s.offset, candidate.data(), candidate.size())) {
      return true;
    }
  }
  return false;
}

bool UsedSurrogates::clashesWith(std::string_view candidate) const {
  if (hasEmpty_) return true;
  if (whole_.empty()) return false;
  // Every value holds the empty text.
  return candidate.empty() || liesInside(candidate) || whole_.heldIn(candidate);
}

namespace {

// Every condition of isAcceptableSurrogate but the search of the text.
bool acceptableBesideText(std::string_view candidate, std::string_view value, const UsedSurrogates& used,
                          const Vault* vault) {
  if (candidate.empty()) return false;
  if (equalIgnoringAsciiCase(candidate, value)) return false;
  if (vault != nullptr) {
    const auto owner = vault->originalFor(candidate);
    if (owner && *owner != value) return false;
  }
  if (used.clashesWith(candidate)) return false;
  return vault == nullptr || (!vault->overlapsAPseudonym(candidate) && !vault->containsAnOriginal(candidate));
}

}  // namespace

bool isAcceptableSurrogate(std::string_view candidate, std::string_view value, std::string_view text,
                           const UsedSurrogates& used, const Vault* vault,
                           const TextOccurrences* occurrences) {
  // The conditions are a plain conjunction; the search of the whole text
  // goes last because it is by far the dearest.
  return acceptableBesideText(candidate, value, used, vault) && !standsInText(candidate, text, occurrences);
}

std::string pickFromPool(SurrogateKind kind, std::string_view value, uint8_t languages, const Vault* vault,
                         std::string_view text, const UsedSurrogates& used,
                         const TextOccurrences* occurrences) {
  const SurrogatePools& pools = buildSurrogatePools();
  const bool ascii = isAscii(value);
  switch (kind) {
    case SurrogateKind::GivenName:
      return probe(pools.givenNames, seed(value, 1), languages, ascii, value, text, used, vault, occurrences);
    case SurrogateKind::Surname:
      return probe(pools.surnames, seed(value, 2), languages, ascii, value, text, used, vault, occurrences);
    case SurrogateKind::City:
      return probe(pools.cities, seed(value, 3), languages, ascii, value, text, used, vault, occurrences);
    case SurrogateKind::JapaneseScriptCity:
      return probe(pools.japaneseScriptCities, seed(value, 4), languages, false, value, text, used, vault, occurrences);
    case SurrogateKind::FullName:
      break;
  }
  if (pools.givenNames.empty() || pools.surnames.empty()) return {};
  const uint32_t hg = seed(value, 5);
  const uint32_t hs = seed(value, 6);
  for (size_t i = 0; i < 32; ++i) {
    const LexiconEntry& g = *pools.givenNames[(hg + i) % pools.givenNames.size()];
    const LexiconEntry& s = *pools.surnames[(hs + 7 * i) % pools.surnames.size()];
    if (i < 16) {
      if (languages != 0 && ((g.languages & languages) == 0 || (s.languages & languages) == 0)) continue;
      if (isAscii(g.text) != ascii) continue;
    }
    // Neither word may stand in the text, so neither does the whole: the
    // text is searched for lexicon words only, which one detection meets
    // again and again, never for a pair it may never meet again.
    if (standsInText(g.text, text, occurrences) || standsInText(s.text, text, occurrences)) continue;
    std::string candidate;
    candidate.reserve(g.text.size() + 1 + s.text.size());
    candidate.append(g.text).append(" ").append(s.text);
    if (!acceptableBesideText(candidate, value, used, vault)) continue;
    return candidate;
  }
  return {};
}

std::string realisticSurrogate(std::string_view type, std::string_view value, const Vault* vault,
                               std::string_view text, const UsedSurrogates& used,
                               const TextOccurrences* occurrences) {
  if (value.empty()) return {};
  SurrogateKind kind;
  if (type == "PERSON") {
    if (value.find(' ') != std::string_view::npos) {
      kind = SurrogateKind::FullName;
    } else if (inPool(buildSurrogatePools().givenNames, value)) {
      kind = SurrogateKind::GivenName;
    } else if (inPool(buildSurrogatePools().surnames, value)) {
      kind = SurrogateKind::Surname;
    } else {
      kind = SurrogateKind::GivenName;
    }
  } else if (type == "CITY") {
    kind = isAscii(value) ? SurrogateKind::City : SurrogateKind::JapaneseScriptCity;
  } else {
    return {};
  }
  return pickFromPool(kind, value, 0, vault, text, used, occurrences);
}

const std::string& SurrogateChoices::surrogateFor(const std::string& type, const std::string& value) {
  auto key = std::make_pair(type, value);
  if (const auto it = chosen_.find(key); it != chosen_.end()) return it->second;
  std::string surrogate;
  if (type == "PERSON" || type == "CITY") {
    if (!occurrences_ && text_.size() >= TextOccurrences::kWorthFrom) occurrences_.emplace(text_);
    surrogate = realisticSurrogate(type, value, vault_, text_, used_, occurrences_ ? &*occurrences_ : nullptr);
    if (!surrogate.empty()) used_.add(surrogate);
  }
  if (surrogate.empty()) surrogate = makeSurrogate(type, value);
  return chosen_.emplace(std::move(key), std::move(surrogate)).first->second;
}

}  // namespace velmora
