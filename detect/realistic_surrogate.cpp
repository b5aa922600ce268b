#include "detect/realistic_surrogate.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "detect/letter_case.h"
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

// Which word of the value's keyed hash seeds which choice; word 0 is the
// coded surrogate's.
// The most words a replacement of a full name has.
constexpr size_t kMaxNameWords = 4;

enum SeedWord : size_t {
  kGivenNameSeed = 1,
  kSurnameSeed = 2,
  kCitySeed = 3,
  kJapaneseScriptCitySeed = 4,
  kFullNameGivenSeed = 5,
  kFullNameSurnameSeed = 6,
};

bool standsInText(std::string_view word, std::string_view text, const TextOccurrences* occurrences) {
  return occurrences != nullptr ? occurrences->contains(word) : contains(text, word);
}

// The entry's place in the lexicons taken one after another: the number
// under which the text index remembers whether the entry stands in the text.
size_t lexiconNumber(const LexiconEntry& e) {
  static const std::array<std::span<const LexiconEntry>, 3> kLexicons = {givenNameLexicon(), surnameLexicon(),
                                                                         placeLexicon()};
  size_t before = 0;
  for (const std::span<const LexiconEntry> lexicon : kLexicons) {
    const auto at = reinterpret_cast<uintptr_t>(&e);
    const auto first = reinterpret_cast<uintptr_t>(lexicon.data());
    if (at >= first && at < first + lexicon.size() * sizeof(LexiconEntry)) {
      return before + (at - first) / sizeof(LexiconEntry);
    }
    before += lexicon.size();
  }
  return SIZE_MAX;
}

bool entryStandsInText(const LexiconEntry& e, std::string_view text, const TextOccurrences* occurrences) {
  if (occurrences == nullptr) return contains(text, e.text);
  const size_t number = lexiconNumber(e);
  return number != SIZE_MAX ? occurrences->containsNumbered(number, e.text) : occurrences->contains(e.text);
}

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
  return vault == nullptr || (!vault->overlapsAPseudonym(candidate) && !vault->containsAnOriginal(candidate) &&
                              !vault->liesInsideAnOriginal(candidate));
}

// isAcceptableSurrogate for a lexicon entry, whose answer from the text
// index is remembered by its number.
bool acceptableEntry(const LexiconEntry& e, std::string_view value, std::string_view text,
                     const UsedSurrogates& used, const Vault* vault, const TextOccurrences* occurrences) {
  return acceptableBesideText(e.text, value, used, vault) && !entryStandsInText(e, text, occurrences);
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
    if (acceptableEntry(e, value, text, used, vault, occurrences)) return std::string(e.text);
  }
  for (size_t i = 0; i < std::min<size_t>(n, 64); ++i) {
    const LexiconEntry& e = *pool[(h + i) % n];
    if (acceptableEntry(e, value, text, used, vault, occurrences)) return std::string(e.text);
  }
  return {};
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
    // A surname's stand-in is never a given name too ("Peter"): the
    // provider's own "Peter Pan" would come back with the surname in it.
    for (const LexiconEntry& e : surnameLexicon()) {
      if ((e.flags & (kFlagAmbiguous | kFlagSeveralWords | kFlagParticle)) == 0 && codePointCount(e.text) > 3 &&
          findLexiconEntry(givenNameLexicon(), e.text) == nullptr) {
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
  pieces_.add(kept);
}

void UsedSurrogates::addFind(std::string_view find) {
  if (find.empty()) return;
  const std::string& kept = smallFinds_.emplace_back(lowerCase(find));
  if (!smallFindsInside_.add(kept)) {
    smallFinds_.pop_back();
    return;
  }
  smallFindPieces_.add(kept);
}

bool UsedSurrogates::clashesWith(std::string_view candidate) const {
  if (hasEmpty_) return true;
  if (!smallFindsInside_.empty()) {
    const std::string small = lowerCase(candidate);
    if (smallFindsInside_.heldIn(small) || smallFindPieces_.holdsPiece(small)) return true;
  }
  if (whole_.empty()) return false;
  // Every value holds the empty text.
  return pieces_.holdsPiece(candidate) || whole_.heldIn(candidate);
}

bool isAcceptableSurrogate(std::string_view candidate, std::string_view value, std::string_view text,
                           const UsedSurrogates& used, const Vault* vault,
                           const TextOccurrences* occurrences) {
  // The conditions are a plain conjunction; the search of the whole text
  // goes last because it is by far the dearest.
  return acceptableBesideText(candidate, value, used, vault) && !standsInText(candidate, text, occurrences);
}

std::string pickFromPool(const SurrogateSecret& secret, SurrogateKind kind, std::string_view value,
                         uint8_t languages, const Vault* vault, std::string_view text, const UsedSurrogates& used,
                         const TextOccurrences* occurrences) {
  const SurrogatePools& pools = buildSurrogatePools();
  const bool ascii = isAscii(value);
  const SurrogateSecret::Words seeds = secret.words(value);
  switch (kind) {
    case SurrogateKind::GivenName:
      return probe(pools.givenNames, seeds[kGivenNameSeed], languages, ascii, value, text, used, vault, occurrences);
    case SurrogateKind::Surname:
      return probe(pools.surnames, seeds[kSurnameSeed], languages, ascii, value, text, used, vault, occurrences);
    case SurrogateKind::City:
      return probe(pools.cities, seeds[kCitySeed], languages, ascii, value, text, used, vault, occurrences);
    case SurrogateKind::JapaneseScriptCity:
      return probe(pools.japaneseScriptCities, seeds[kJapaneseScriptCitySeed], languages, false, value, text, used,
                   vault, occurrences);
    case SurrogateKind::FullName:
      break;
  }
  if (pools.givenNames.empty() || pools.surnames.empty()) return {};
  const uint32_t hg = seeds[kFullNameGivenSeed];
  const uint32_t hs = seeds[kFullNameSurnameSeed];
  // As many words as the name: each word of it then has a word of the
  // replacement to stand for it alone ("Karl Heinz Weber", later "Weber").
  const size_t words = static_cast<size_t>(std::count(value.begin(), value.end(), ' ')) + 1;
  const size_t givenWords = std::clamp<size_t>(words, 2, kMaxNameWords) - 1;
  for (size_t i = 0; i < 32; ++i) {
    const LexiconEntry* given[kMaxNameWords - 1];
    for (size_t k = 0; k < givenWords; ++k) given[k] = pools.givenNames[(hg + i + 101 * k) % pools.givenNames.size()];
    const LexiconEntry& g = *given[0];
    const LexiconEntry& s = *pools.surnames[(hs + 7 * i) % pools.surnames.size()];
    if (i < 16) {
      if (languages != 0 && ((g.languages & languages) == 0 || (s.languages & languages) == 0)) continue;
      // An ASCII name gets an ASCII replacement, every word of it: a text
      // kept in ASCII (a JSON text escaped to it) stays so.
      const bool asciiWords = isAscii(s.text) && std::all_of(given, given + givenWords, [](const LexiconEntry* e) {
                                return isAscii(e->text);
                              });
      if (ascii ? !asciiWords : isAscii(g.text)) continue;
    }
    // No word may stand in the text, so neither does the whole: the text is
    // searched for lexicon words only, which one detection meets again and
    // again, never for a pair it may never meet again.
    if (entryStandsInText(s, text, occurrences)) continue;
    if (std::any_of(given, given + givenWords, [&](const LexiconEntry* e) {
          return entryStandsInText(*e, text, occurrences);
        })) {
      continue;
    }
    std::string candidate;
    for (size_t k = 0; k < givenWords; ++k) candidate.append(given[k]->text).append(" ");
    candidate.append(s.text);
    if (!acceptableBesideText(candidate, value, used, vault)) continue;
    return candidate;
  }
  return {};
}

std::string realisticSurrogate(const SurrogateSecret& secret, std::string_view type, std::string_view value,
                               const Vault* vault, std::string_view text, const UsedSurrogates& used,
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
  return pickFromPool(secret, kind, value, 0, vault, text, used, occurrences);
}

const std::string& SurrogateChoices::surrogateFor(const std::string& type, const std::string& value) {
  auto key = std::make_pair(type, value);
  if (const auto it = chosen_.find(key); it != chosen_.end()) return it->second;
  std::string surrogate;
  if (type == "PERSON" || type == "CITY") {
    if (!occurrences_ && text_.size() >= TextOccurrences::kWorthFrom) occurrences_.emplace(text_);
    surrogate =
        realisticSurrogate(secret_, type, value, vault_, text_, used_, occurrences_ ? &*occurrences_ : nullptr);
    if (!surrogate.empty()) used_.add(surrogate);
  }
  if (surrogate.empty()) surrogate = makeSurrogate(secret_, type, value);
  return chosen_.emplace(std::move(key), std::move(surrogate)).first->second;
}

}  // namespace velmora
