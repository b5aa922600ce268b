#include "detect/realistic_surrogate.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <cstdint>
#include <span>

#include "detect/letter_case.h"
#include "detect/surrogate.h"
#include "detect/text_split.h"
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

// The text with every ß written ss, as capitals write it ("WEISS"): a
// replacement must not give a name away in that writing either.
std::string sharpSAsSs(std::string_view text) {
  std::string out(text);
  for (size_t at = out.find("\xC3\x9F"); at != std::string::npos; at = out.find("\xC3\x9F", at)) {
    out.replace(at, 2, "ss");
  }
  return out;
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
  return vault == nullptr || (!vault->overlapsAPseudonym(candidate, value) && !vault->containsAnOriginal(candidate) &&
                              !vault->liesInsideAnOriginal(candidate));
}

// The most parts joined by hyphens a word of a replacement has.
constexpr size_t kMaxWordParts = 4;

// "Hans-Peter" has two parts; its replacement has two as well.
size_t partCount(std::string_view word) {
  return std::min<size_t>(static_cast<size_t>(std::count(word.begin(), word.end(), '-')) + 1, kMaxWordParts);
}

// The parts of a name in small letters (its words, split again at
// hyphens): no part of its replacement may be one in any letter case, hold
// one or lie inside one, or the replacement would give that part away. A
// part of one or two letters ("Li") is only never taken whole: too many
// names hold it.
class SmallParts {
 public:
  explicit SmallParts(std::string_view value) : small_(lowerCase(value)) {
    // "Weissnat" would give Weiß away: its parts with ss count too.
    if (const std::string ss = sharpSAsSs(small_); ss != small_) small_ += ' ' + ss;
    for (const std::string_view word : splitAt(small_, ' ')) {
      for (const std::string_view part : splitAt(word, '-')) parts_.push_back(part);
    }
  }
  bool clashWith(std::string_view candidatePart) const {
    const std::string small = lowerCase(candidatePart);
    return std::any_of(parts_.begin(), parts_.end(), [&](std::string_view part) {
      if (part.size() < 3) return small == part;
      return small.find(part) != std::string::npos || part.find(small) != std::string_view::npos;
    });
  }

 private:
  std::string small_;
  std::vector<std::string_view> parts_;  // views of small_
};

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

// A replacement for a word of a name made of parts joined by hyphens: as
// many parts, each an acceptable entry of the pool on its own, and the
// whole acceptable too.
std::string probeParts(const std::vector<const LexiconEntry*>& pool, uint32_t h, uint8_t languages,
                       bool requireAscii, std::string_view value, std::string_view text,
                       const UsedSurrogates& used, const Vault* vault, const TextOccurrences* occurrences) {
  const size_t parts = partCount(value);
  if (parts == 1) return probe(pool, h, languages, requireAscii, value, text, used, vault, occurrences);
  const SmallParts smallParts(value);
  for (uint32_t attempt = 0; attempt < 32; ++attempt) {
    std::string word;
    std::vector<std::string> chosen;
    for (size_t p = 0; p < parts; ++p) {
      std::string part = probe(pool, h + 101 * static_cast<uint32_t>(p) + 7 * attempt, languages, requireAscii,
                               value, text, used, vault, occurrences);
      if (part.empty()) return {};
      const bool overlaps = std::any_of(chosen.begin(), chosen.end(), [&](const std::string& c) {
        return c.find(part) != std::string::npos || part.find(c) != std::string::npos;
      });
      // A listed name of parts of its own ("Jean-Paul") would make more.
      if (part.find('-') != std::string::npos || smallParts.clashWith(part) || overlaps) break;
      chosen.push_back(std::move(part));
    }
    if (chosen.size() != parts) continue;
    for (const std::string& part : chosen) word.append(word.empty() ? "" : "-").append(part);
    if (acceptableBesideText(word, value, used, vault)) return word;
  }
  return {};
}

// A step through a pool of `size` entries that meets each of them once
// before it comes back, and lands far from where it was.
size_t strideThrough(size_t size) {
  for (const size_t stride : {101, 103, 107, 109, 113}) {
    if (std::gcd(stride, size) == 1) return stride;
  }
  return 1;
}

// Whether a fresh word of a full name's replacement may stand for `own`,
// the word (or part of one) of the name in its place, empty when the name
// has none there: no replacement of this detection and no pair of the map
// has it standing for another word, and no name they hold has it as a
// word. A word written alone is restored word for word: one that stood for
// two would give one of them the other person's word back.
bool freeNameWord(std::string_view word, std::string_view own, const UsedSurrogates& used, const Vault* vault) {
  if (used.wordStandsForAnother(word, own)) return false;
  return vault == nullptr || (!vault->isPseudonymWordOfAnother(word, own) && !vault->isWordOfAnOriginalName(word));
}

// The replacement of a name of several words: a given name for each word
// but the last, a surname for that, each of as many parts as the word it
// stands for. A word the conversation already knows alone as a person's
// name, in any writing, keeps its pseudonym here (`lend`), so that one
// person has one.
std::string pickFullName(const SurrogateSecret::Words& seeds, std::string_view value, uint8_t languages,
                         const Vault* vault, std::string_view text, const UsedSurrogates& used,
                         const TextOccurrences* occurrences, bool lend) {
  const SurrogatePools& pools = buildSurrogatePools();
  const bool ascii = isAscii(value);
  const uint32_t hg = seeds[kFullNameGivenSeed];
  const uint32_t hs = seeds[kFullNameSurnameSeed];
  // As many words as the name: each word of it then has a word of the
  // replacement to stand for it alone ("Karl Heinz Weber", later "Weber").
  const std::vector<std::string_view> words = splitAt(value, ' ');
  const size_t count = std::clamp<size_t>(words.size(), 2, kMaxNameWords);
  std::array<size_t, kMaxNameWords> parts;
  parts.fill(1);
  std::array<std::string, kMaxNameWords> lent;
  size_t lentCount = 0;
  if (words.size() >= 2) {
    for (size_t k = 0; k + 1 < count; ++k) parts[k] = partCount(words[k]);
    parts[count - 1] = partCount(words.back());
  }
  // What each fresh word stands for: the word of the name in its place,
  // or the part of it where the word has parts.
  std::array<std::array<std::string_view, kMaxWordParts>, kMaxNameWords> owns{};
  if (words.size() == count) {
    for (size_t k = 0; k < count; ++k) {
      const std::vector<std::string_view> pieces = splitAt(words[k], '-');
      if (parts[k] == 1) {
        owns[k][0] = words[k];
      } else if (pieces.size() == parts[k]) {
        std::copy(pieces.begin(), pieces.end(), owns[k].begin());
      }
    }
  }
  if (lend && vault != nullptr && words.size() == count) {
    for (size_t k = 0; k < count; ++k) {
      // Met first in another writing ("HERR SCHMIDT"), the word lends that
      // writing's pseudonym written as the word is.
      std::optional<std::string> own = vault->isPersonName(words[k]) ? vault->pseudonymFor(words[k])
                                                                      : vault->pseudonymOfOtherWriting(words[k]);
      if (!own || own->find(' ') != std::string::npos) continue;
      lent[k] = std::move(*own);
      ++lentCount;
    }
    if (lentCount == 0) lend = false;
  }
  const SmallParts smallParts(value);
  constexpr size_t kMaxGivenParts = (kMaxNameWords - 1) * kMaxWordParts;
  using Entries = std::array<std::array<const LexiconEntry*, kMaxWordParts>, kMaxNameWords>;
  const auto joined = [&](const Entries& entries) {
    std::string candidate;
    for (size_t k = 0; k < count; ++k) {
      if (k > 0) candidate += ' ';
      if (!lent[k].empty()) {
        candidate += lent[k];
        continue;
      }
      for (size_t p = 0; p < parts[k]; ++p) candidate.append(p > 0 ? "-" : "").append(entries[k][p]->text);
    }
    return candidate;
  };
  for (uint32_t i = 0; i < 32; ++i) {
    // Fresh entries by word; a lent word has none.
    Entries entries{};
    const LexiconEntry* fresh[kMaxGivenParts + kMaxWordParts];
    size_t freshCount = 0;
    const LexiconEntry* firstGiven = nullptr;
    const LexiconEntry* firstSurname = nullptr;
    bool partsAtHome = true;  // every further part of a word shares a language with the name
    bool joinedPart = false;  // a part that is a listed name of parts of its own ("Jean-Paul")
    uint32_t givenSlot = 0;
    for (size_t k = 0; k < count; ++k) {
      if (!lent[k].empty()) continue;
      for (size_t p = 0; p < parts[k]; ++p) {
        const LexiconEntry* e =
            k + 1 < count
                ? pools.givenNames[(hg + i + 101 * givenSlot++) % pools.givenNames.size()]
                : pools.surnames[(hs + 7 * i + 101 * static_cast<uint32_t>(p)) % pools.surnames.size()];
        entries[k][p] = e;
        fresh[freshCount++] = e;
        if (parts[k] > 1 && e->text.find('-') != std::string_view::npos) joinedPart = true;
        if (p > 0 && languages != 0 && (e->languages & languages) == 0) partsAtHome = false;
        if (k + 1 < count && firstGiven == nullptr) firstGiven = e;
        if (k + 1 == count && firstSurname == nullptr) firstSurname = e;
      }
    }
    if (i < 16) {
      const auto atHome = [&](const LexiconEntry* e) { return e == nullptr || (e->languages & languages) != 0; };
      if (!partsAtHome || (languages != 0 && (!atHome(firstGiven) || !atHome(firstSurname)))) continue;
      // An ASCII name gets an ASCII replacement, every word of it: a text
      // kept in ASCII (a JSON text escaped to it) stays so.
      const bool asciiWords =
          std::all_of(fresh, fresh + freshCount, [](const LexiconEntry* e) { return isAscii(e->text); });
      if (ascii ? !asciiWords : (firstGiven != nullptr && isAscii(firstGiven->text))) continue;
    }
    if (joinedPart) continue;
    // No word may stand in the text, so neither does the whole: the text is
    // searched for lexicon words only, which one detection meets again and
    // again, never for a pair it may never meet again.
    if (std::any_of(fresh, fresh + freshCount,
                    [&](const LexiconEntry* e) { return entryStandsInText(*e, text, occurrences); })) {
      continue;
    }
    // Nor may a part give a part of the name away, nor two parts overlap.
    bool clash = false;
    for (size_t a = 0; a < freshCount && !clash; ++a) {
      clash = smallParts.clashWith(fresh[a]->text);
      for (size_t b = 0; b < a && !clash; ++b) {
        clash = fresh[a]->text.find(fresh[b]->text) != std::string_view::npos ||
                fresh[b]->text.find(fresh[a]->text) != std::string_view::npos;
      }
    }
    for (size_t k = 0; k < count && !clash; ++k) {
      for (size_t p = 0; lent[k].empty() && p < parts[k] && !clash; ++p) {
        clash = !freeNameWord(entries[k][p]->text, owns[k][p], used, vault);
      }
    }
    if (clash) continue;
    std::string candidate = joined(entries);
    if (acceptableBesideText(candidate, value, used, vault)) return candidate;
    // Every word lent: no other try would differ.
    if (freshCount == 0) break;
  }
  // Every try met a word in use: each fresh word is then drawn on its own,
  // its pool walked from where the first try drew it, so that a long list
  // whose words are mostly taken still gets names. The walk strides across
  // the pool, whose neighbours share their beginnings ("O'Connell",
  // "O'Connor"). An entry at home in the name's languages (and in ASCII for
  // an ASCII name) goes first. Where the whole is refused, the next walk
  // takes each word's next fitting entry.
  constexpr size_t kWalks = 16;
  const size_t givenStride = strideThrough(pools.givenNames.size());
  const size_t surnameStride = strideThrough(pools.surnames.size());
  for (size_t walk = 0; walk < kWalks; ++walk) {
    Entries entries{};
    const LexiconEntry* fresh[kMaxGivenParts + kMaxWordParts];
    size_t freshCount = 0;
    uint32_t givenSlot = 0;
    bool found = true;
    for (size_t k = 0; k < count && found; ++k) {
      if (!lent[k].empty()) continue;
      for (size_t p = 0; p < parts[k] && found; ++p) {
        const bool given = k + 1 < count;
        const std::vector<const LexiconEntry*>& pool = given ? pools.givenNames : pools.surnames;
        const uint32_t start = given ? hg + 101 * givenSlot++ : hs + 101 * static_cast<uint32_t>(p);
        const LexiconEntry* away = nullptr;
        const LexiconEntry* home = nullptr;
        size_t awaySeen = 0;
        size_t homeSeen = 0;
        // Whether some entry neither stands in the text nor is in use for
        // another word: once none is, none will be in this detection.
        bool live = false;
        const size_t stride = given ? givenStride : surnameStride;
        for (size_t j = 0; j < pool.size() && home == nullptr && !used.poolSpent(given); ++j) {
          const LexiconEntry* e = pool[(start + j * stride) % pool.size()];
          // What the whole would be refused for whatever the other words.
          if (entryStandsInText(*e, text, occurrences) || !freeNameWord(e->text, owns[k][p], used, vault) ||
              used.wordClashes(e->text) ||
              (vault != nullptr && (vault->holdsAPseudonym(e->text) || vault->containsAnOriginal(e->text)))) {
            continue;
          }
          live = true;
          if ((parts[k] > 1 && e->text.find('-') != std::string_view::npos) || smallParts.clashWith(e->text) ||
              std::any_of(fresh, fresh + freshCount, [&](const LexiconEntry* c) {
                return c->text.find(e->text) != std::string_view::npos ||
                       e->text.find(c->text) != std::string_view::npos;
              })) {
            continue;
          }
          if ((languages == 0 || (e->languages & languages) != 0) && (!ascii || isAscii(e->text)) &&
              homeSeen++ == walk) {
            home = e;
          }
          if (awaySeen++ == walk) away = e;
        }
        const LexiconEntry* e = home != nullptr ? home : away;
        if (e == nullptr) {
          if (!live) used.markPoolSpent(given);
          found = false;
          break;
        }
        entries[k][p] = e;
        fresh[freshCount++] = e;
      }
    }
    // No entry fits a word: a later walk, which skips more, finds none either.
    if (!found || freshCount == 0) break;
    std::string candidate = joined(entries);
    if (acceptableBesideText(candidate, value, used, vault)) return candidate;
  }
  // A name whose lent words fit no fresh ones still gets a replacement.
  return lend ? pickFullName(seeds, value, languages, vault, text, used, occurrences, false) : std::string();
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
  if (const std::string ss = sharpSAsSs(find); ss != find) addFind(ss);
  const std::string& kept = smallFinds_.emplace_back(lowerCase(find));
  if (!smallFindsInside_.add(kept)) {
    smallFinds_.pop_back();
    return;
  }
  smallFindPieces_.add(kept);
}

void UsedSurrogates::addWordsOfFind(std::string_view find) {
  const std::string small = lowerCase(find);
  for (const std::string_view word : splitAt(small, ' ')) {
    for (const std::string_view part : splitAt(word, '-')) smallFindWords_.emplace(part);
  }
}

bool UsedSurrogates::clashesWith(std::string_view candidate) const {
  if (hasEmpty_) return true;
  if (!smallFindsInside_.empty()) {
    const std::string small = lowerCase(candidate);
    if (smallFindsInside_.heldIn(small) || smallFindPieces_.holdsPiece(small)) return true;
  }
  if (!smallFindWords_.empty()) {
    const std::string small = lowerCase(candidate);
    for (const std::string_view word : splitAt(small, ' ')) {
      for (const std::string_view part : splitAt(word, '-')) {
        if (smallFindWords_.contains(std::string(part))) return true;
      }
    }
  }
  if (whole_.empty()) return false;
  // Every value holds the empty text.
  return pieces_.holdsPiece(candidate) || whole_.heldIn(candidate);
}

bool UsedSurrogates::wordClashes(std::string_view word) const {
  if (hasEmpty_) return true;
  if (!smallFindsInside_.empty() || !smallFindWords_.empty()) {
    const std::string small = lowerCase(word);
    if (!smallFindsInside_.empty() && smallFindsInside_.heldIn(small)) return true;
    for (const std::string_view part : splitAt(small, '-')) {
      if (smallFindWords_.contains(std::string(part))) return true;
    }
  }
  return !whole_.empty() && whole_.heldIn(word);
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
      return probeParts(pools.givenNames, seeds[kGivenNameSeed], languages, ascii, value, text, used, vault,
                        occurrences);
    case SurrogateKind::Surname:
      return probeParts(pools.surnames, seeds[kSurnameSeed], languages, ascii, value, text, used, vault,
                        occurrences);
    case SurrogateKind::City:
      return probe(pools.cities, seeds[kCitySeed], languages, ascii, value, text, used, vault, occurrences);
    case SurrogateKind::JapaneseScriptCity:
      return probe(pools.japaneseScriptCities, seeds[kJapaneseScriptCitySeed], languages, false, value, text, used,
                   vault, occurrences);
    case SurrogateKind::FullName:
      break;
  }
  if (pools.givenNames.empty() || pools.surnames.empty()) return {};
  return pickFullName(seeds, value, languages, vault, text, used, occurrences, true);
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
    if (!shared_ && !occurrences_ && text_.size() >= TextOccurrences::kWorthFrom) occurrences_.emplace(text_);
    const TextOccurrences* occurrences = shared_ ? shared_ : occurrences_ ? &*occurrences_ : nullptr;
    surrogate = realisticSurrogate(secret_, type, value, vault_, text_, used_, occurrences);
    if (!surrogate.empty()) used_.add(surrogate);
    if (!surrogate.empty() && type == "PERSON") used_.addNameWords(value, surrogate);
  }
  if (surrogate.empty()) {
    surrogate = makeSurrogate(secret_, type, value);
    // Two values never share a coded form either: the map would give the
    // second another one anyway, and the same.
    for (int attempt = 1; coded_.contains(surrogate) && attempt <= kFallbackSurrogates; ++attempt) {
      surrogate = fallbackSurrogate(secret_, type, value, attempt);
    }
    coded_.insert(surrogate);
  }
  return chosen_.emplace(std::move(key), std::move(surrogate)).first->second;
}

}  // namespace velmora
