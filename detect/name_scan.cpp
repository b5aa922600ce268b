#include "detect/name_scan.h"

#include <algorithm>
#include <array>
#include <span>

#include "detect/letter_case.h"
#include "detect/lexicon.h"
#include "detect/machine_readable_names.h"
#include "detect/name_columns.h"
#include "detect/name_listings.h"
#include "detect/name_other_writings.h"
#include "detect/name_phrases.h"
#include "detect/person_marks.h"
#include "detect/text_numbers.h"

namespace velmora::gazetteer {
namespace {

TextNumbers setOf(std::span<const std::string_view> list) {
  TextNumbers set(list.size());
  for (const std::string_view w : list) set.add(w);
  return set;
}

const TextNumbers& roleWords() {
  static const TextNumbers set = setOf(roleWordList());
  return set;
}

const TextNumbers& prepositions() {
  static const TextNumbers set = setOf(prepositionList());
  return set;
}

// Given names a full name may hold between its first and its surname.
constexpr int kMiddleNames = 2;

class Scan {
 public:
  Scan(std::string_view text, ScanLists& lists)
      : text_(text),
        lists_(lists),
        tokens_(lists.tokens),
        lookups_(lists.lookups),
        postalCodes_(lists.postalCodes),
        honorifics_(lists.honorifics),
        matches_(lists.matches),
        japaneseStarts_(lists.japaneseStarts),
        forms_(lists.forms) {
    std::vector<uint32_t>& capitalised = lists.capitalised;
    capitalised.clear();
    postalCodes_.clear();
    lookups_.clear();
    honorifics_.clear();
    matches_.clear();
    japaneseStarts_.clear();
    forms_.clear();
    tokenize(text, tokens_, &capitalised, &postalCodes_, &japaneseStarts_);
    const PhraseIndex& index = phraseIndex();
    for (const uint32_t i : capitalised) {
      // Every rule starts at a token with a phrase or at an honorific, and
      // honorifics begin with capitals; the rules walk only these tokens.
      if (const size_t h = honorificAt(text, tokens_[i].start); h != 0) {
        honorifics_.push_back({i, static_cast<uint32_t>(h), false});
      } else if (const size_t c = capitalHonorificAt(text, tokens_[i].start); c != 0) {
        honorifics_.push_back({i, static_cast<uint32_t>(c), true});
      }
      Lookup l;
      const PhraseIndex::FirstWord* first = index.find(tokenText(i));
      if (first == nullptr) {
        lookUpOtherWritings(tokenText(i), l, forms_);
        if (l.given == 0 && l.surname == 0) continue;
      }
      uint16_t* entries[] = {&l.given, &l.surname, &l.place};
      uint8_t* lengths[] = {&l.givenLen, &l.surnameLen, &l.placeLen};
      for (uint8_t k = 0; k < 3; ++k) {
        if (first == nullptr || (first->lexicons & (1u << k)) == 0) continue;
        // The longest phrase wins: three tokens, then two, then the word.
        for (size_t v = std::min<size_t>(3, tokens_.size() - i); first != nullptr && v >= 2 && *lengths[k] == 0; --v) {
          const std::string_view phrase = text.substr(tokens_[i].start, tokens_[i + v - 1].end - tokens_[i].start);
          for (const PhraseIndex::Phrase& p : index.phrases(*first)) {
            if (p.lexicon == k && p.tokens == v && sameText(p.entry->text, phrase)) {
              *entries[k] = static_cast<uint16_t>(p.entry - lexicons_[k] + 1);
              *lengths[k] = static_cast<uint8_t>(v);
              break;
            }
          }
        }
        if (*lengths[k] == 0 && first->single[k] != nullptr) {
          *entries[k] = static_cast<uint16_t>(first->single[k] - lexicons_[k] + 1);
          *lengths[k] = 1;
        }
      }
      if (first != nullptr && (l.given == 0 || l.surname == 0)) lookUpOtherWritings(tokenText(i), l, forms_);
      if (l.given == 0 && l.surname == 0 && l.place == 0) continue;
      l.token = i;
      if (i + 1 < tokens_.size()) {
        l.smallGapAfter = smallGap(i, i + 1);
        l.capitalAfter = isCapital(decodeAt(text_, tokens_[i + 1].start).first);
      }
      l.japaneseHonorificAfter = japaneseHonorificAt(tokens_[i].end);
      lookups_.push_back(l);
      tokens_[i].lookup = static_cast<uint32_t>(lookups_.size());
    }
  }
  void findPersons() {
    findMachineReadableNames(text_, lists_);
    fullNames();
    smallFullNames();
    findNamesInColumns(text_, lists_);
    findNamesWrittenApart(text_, lists_);
    afterHonorifics();
    afterInitials();
    beforeJapaneseHonorifics();
    loneGivenNames();
  }

  void findPlaces() {
    latinCities();
    japaneseScriptCities();
  }

  const std::vector<GazetteerMatch>& matches() const { return matches_; }

 private:
  std::string_view tokenText(size_t i) const {
    return text_.substr(tokens_[i].start, tokens_[i].end - tokens_[i].start);
  }

  const LexiconEntry& given(const Lookup& l) const { return lexicons_[0][l.given - 1]; }
  const LexiconEntry& surname(const Lookup& l) const { return lexicons_[1][l.surname - 1]; }
  const LexiconEntry& place(const Lookup& l) const { return lexicons_[2][l.place - 1]; }

  const Lookup& lookup(size_t i) const {
    static const Lookup none;
    return tokens_[i].lookup == 0 ? none : lookups_[tokens_[i].lookup - 1];
  }

  // The lookup of the token right after that of lookups_[k], if it has one.
  const Lookup& nextLookup(size_t k) const {
    static const Lookup none;
    return k + 1 < lookups_.size() && lookups_[k + 1].token == lookups_[k].token + 1 ? lookups_[k + 1] : none;
  }

  // Whether one of the honorifics in Japanese script begins at byte p.
  bool japaneseHonorificAt(size_t p) const {
    const std::string_view after = text_.substr(p);
    // The six honorifics all begin with a byte of 0xE3 or above.
    if (after.empty() || static_cast<unsigned char>(after[0]) < 0xE3) return false;
    return std::any_of(honorificList().begin(), honorificList().end(), [&](const Honorific& h) {
      return h.afterName && static_cast<unsigned char>(h.text.front()) >= 0x80 && after.starts_with(h.text);
    });
  }

  // At most two spaces and nothing else between tokens a and b.
  bool smallGap(size_t a, size_t b) const {
    const size_t from = tokens_[a].end;
    const size_t to = tokens_[b].start;
    if (to - from > 2) return false;
    for (size_t p = from; p < to; ++p) {
      if (text_[p] != ' ') return false;
    }
    return true;
  }

  // The token that starts exactly at byte p, or npos; token `from` starts
  // at or before p, and the one sought lies a few tokens further at most.
  size_t tokenAt(size_t p, size_t from) const {
    size_t j = from;
    while (j < tokens_.size() && tokens_[j].start < p) ++j;
    return j < tokens_.size() && tokens_[j].start == p ? j : std::string_view::npos;
  }

  // Skips at most two spaces; npos when there are more.
  size_t skipSpaces(size_t p) const {
    size_t q = p;
    while (q < text_.size() && text_[q] == ' ') ++q;
    return q - p > 2 ? std::string_view::npos : q;
  }

  // The rules ask only about tokens with a lookup whether they are covered.
  // `surnameFrom`: the first token whose listed form is its surname's.
  void add(size_t first, size_t last, const char* type, SurrogateKind kind, uint8_t languages, bool positional,
           size_t surnameFrom = 0) {
    matches_.push_back({tokens_[first].start, tokens_[last].end, type, kind, languages, positional, Writing::AsListed, {}, {}, 0});
    listedFormOf(matches_.back(), first, last, surnameFrom);
    for (size_t k = first; k <= last; ++k) {
      if (tokens_[k].lookup != 0) lookups_[tokens_[k].lookup - 1].covered = true;
    }
  }

  // The match's name as the lexicons write it, where a word of it is
  // written otherwise: the tokens before `surnameFrom` by their given
  // names' forms, the rest by their surnames'.
  void listedFormOf(GazetteerMatch& m, size_t first, size_t last, size_t surnameFrom) {
    bool other = false;
    for (size_t k = first; k <= last; ++k) {
      const Lookup& l = lookup(k);
      other = other || (k < surnameFrom ? l.givenForm : l.surnameForm) != 0;
      if (l.writing == Writing::Capitals) m.writing = Writing::Capitals;
    }
    if (!other) return;
    for (size_t k = first; k <= last; ++k) {
      if (k > first) m.listed.append(text_.substr(tokens_[k - 1].end, tokens_[k].start - tokens_[k - 1].end));
      const Lookup& l = lookup(k);
      const uint32_t form = k < surnameFrom ? l.givenForm : l.surnameForm;
      m.listed += form != 0 ? std::string_view(forms_[form - 1]) : tokenText(k);
    }
  }

  // "meet jürgen müller": a given name and a surname in small letters,
  // where neither is an ordinary word that small letters would mean.
  void smallFullNames() {
    const SmallNames& small = smallNames();
    for (size_t i = 0; i + 1 < tokens_.size(); ++i) {
      const unsigned char lead = static_cast<unsigned char>(text_[tokens_[i].start]);
      if (!((lead >= 'a' && lead <= 'z') || lead == 0xC3 || lead == 0xC5)) continue;
      const uint32_t g = small.givenNames.find(tokenText(i));
      if (g == TextNumbers::kAbsent || !smallGap(i, i + 1)) continue;
      const uint32_t s = small.surnames.find(tokenText(i + 1));
      if (s == TextNumbers::kAbsent) continue;
      const LexiconEntry& given = *small.givenEntries[g];
      const LexiconEntry& surname = *small.surnameEntries[s];
      matches_.push_back({tokens_[i].start, tokens_[i + 1].end, "PERSON", SurrogateKind::FullName,
                          static_cast<uint8_t>(given.languages & surname.languages), false, Writing::Small, {}, {}, 0});
      GazetteerMatch& m = matches_.back();
      m.listed.append(given.text).append(text_.substr(tokens_[i].end, tokens_[i + 1].start - tokens_[i].end));
      m.listed.append(surname.text);
      ++i;
    }
  }

  void fullNames() {
    for (size_t k = 0; k < lookups_.size(); ++k) {
      const Lookup& g = lookups_[k];
      const size_t i = g.token;
      if (i + 1 >= tokens_.size()) break;
      if (g.covered || g.givenLen != 1 || !g.smallGapAfter) continue;
      // "Karl Heinz Weber", "Klaus Peter Wagner": further given names stand
      // between the first and the surname; a given name that is also a
      // surname ends the name only where no surname follows it.
      size_t last = k;
      for (int middle = 0; middle < kMiddleNames; ++middle) {
        const Lookup& m = nextLookup(last);
        if (m.givenLen != 1 || !m.smallGapAfter || nextLookup(last + 1).surnameLen == 0) break;
        ++last;
      }
      const Lookup& s = nextLookup(last);
      if (s.surnameLen == 0) {
        if (!withParticle(lookups_[last].token + 1, g)) genitive(lookups_[last].token + 1, g);
        continue;
      }
      // In capitals, as headings and signatures write, two ordinary words
      // ("WILL BAKER") are more often a sentence than a name.
      if ((g.writing == Writing::Capitals || s.writing == Writing::Capitals) &&
          (given(g).flags & surname(s).flags & kFlagAmbiguous) != 0) {
        continue;
      }
      add(i, s.token + s.surnameLen - 1, "PERSON", SurrogateKind::FullName,
          given(g).languages & surname(s).languages, false, s.token);
    }
  }

  // "Karl von Bergen", "Jan van der Meer": a given name, the particles of
  // a surname and a capitalised word, the surname whether listed or not.
  bool withParticle(size_t j, const Lookup& g) {
    if (g.writing != Writing::AsListed || j == 0 || !smallGap(j - 1, j)) return false;
    const size_t last = particleSurnameEnd(j);
    if (last == std::string_view::npos) return false;
    add(g.token, last, "PERSON", SurrogateKind::FullName, given(g).languages, false, j);
    return true;
  }

  // The last token of a surname of particles and a capitalised word that
  // begins at token j ("von Bergen", "van der Meer"), or npos.
  size_t particleSurnameEnd(size_t j) const {
    size_t k = j;
    while (k < tokens_.size() && k - j < 3 && (k == j || smallGap(k - 1, k)) && isParticle(tokenText(k))) ++k;
    if (k == j || k >= tokens_.size() || !smallGap(k - 1, k) || !looksLikeUnknownSurname(k)) {
      return std::string_view::npos;
    }
    return k;
  }

  static bool isParticle(std::string_view word) {
    static constexpr std::string_view kParticles[] = {"von", "van",  "vom", "zu",  "zum", "zur", "der", "den",
                                                      "de",  "del",  "della", "di", "da", "du",  "dos", "das",
                                                      "la",  "le",   "ter", "ten", "op", "het", "af"};
    return std::find(std::begin(kParticles), std::end(kParticles), word) != std::end(kParticles);
  }

  // "Anna Schmidts Fahrrad", "Anna Schmidt's bike": a given name before a
  // listed surname with the genitive s, found without it. The s follows
  // the find, so it is meant where it stands.
  void genitive(size_t j, const Lookup& g) {
    if (j >= tokens_.size() || g.writing != Writing::AsListed || !smallGap(j - 1, j) || tokens_[j].lookup != 0) {
      return;
    }
    std::string_view word = tokenText(j);
    if (word.ends_with("'s")) {
      word.remove_suffix(2);
    } else if (word.size() > 3 && word.back() == 's' && word[word.size() - 2] != 's') {
      word.remove_suffix(1);
    } else {
      return;
    }
    const PhraseIndex::FirstWord* stem = phraseIndex().find(word);
    const LexiconEntry* surname = stem != nullptr ? stem->single[1] : nullptr;
    if (surname == nullptr || (given(g).flags & surname->flags & kFlagAmbiguous) != 0) return;
    matches_.push_back({tokens_[g.token].start, tokens_[j].start + word.size(), "PERSON", SurrogateKind::FullName,
                        static_cast<uint8_t>(given(g).languages & surname->languages), true, Writing::AsListed, {},
                        {}, 0});
    lookups_[tokens_[g.token].lookup - 1].covered = true;
  }

  // The name after an honorific and any further honorifics or role words.
  // After one in capitals only a listed name in capitals is taken, and an
  // ordinary word ("HERR WEISS": the Lord knows) only where an
  // abbreviation or a role word says a name follows, as a full name in
  // capitals of two ordinary words is no name.
  void afterHonorifics() {
    const TextNumbers& roles = roleWords();
    for (const auto& [i, h, capitals] : honorifics_) {
      const auto isRole = [&](size_t j) {
        return roles.find(tokenText(j)) != TextNumbers::kAbsent ||
               (capitals && roles.find(titleCase(tokenText(j))) != TextNumbers::kAbsent);
      };
      const auto honorificLength = [&](size_t q) {
        const size_t listed = honorificAt(text_, q);
        return listed != 0 || !capitals ? listed : capitalHonorificAt(text_, q);
      };
      bool titled = !isWordHonorific(text_.substr(tokens_[i].start, h));
      size_t pos = tokens_[i].start + h;
      size_t from = i;
      for (int element = 0; element < 6; ++element) {
        const size_t q = skipSpaces(pos);
        if (q == std::string_view::npos) break;
        if (const size_t more = honorificLength(q); more != 0) {
          titled = titled || !isWordHonorific(text_.substr(q, more));
          pos = q + more;
          continue;
        }
        const size_t j = tokenAt(q, from);
        if (j == std::string_view::npos || !isRole(j)) break;
        titled = true;
        from = j;
        pos = tokens_[j].end;
        if (pos < text_.size() && text_[pos] == '.') ++pos;
      }
      const size_t q = skipSpaces(pos);
      if (q == std::string_view::npos) continue;
      const size_t j = tokenAt(q, from);
      if (j == std::string_view::npos || isRole(j) || honorificLength(q) != 0) continue;
      if (capitals) {
        addCapitalName(j, titled);
      } else if (!addLexiconName(j)) {
        // "Frau van der Meer": the particles belong to the surname.
        const size_t last = particleSurnameEnd(j);
        if (last != std::string_view::npos) {
          add(j, last, "PERSON", SurrogateKind::Surname, 0, false);
        } else if (looksLikeUnknownSurname(j)) {
          add(j, j, "PERSON", SurrogateKind::Surname, 0, false);
        }
      }
    }
  }

  // The listed surname (else given name) in capitals at token j after an
  // honorific in capitals; an ordinary word only when `titled`.
  void addCapitalName(size_t j, bool titled) {
    const Lookup& l = lookup(j);
    if (l.writing != Writing::Capitals) return;
    const auto fits = [&](const LexiconEntry& e) { return titled || (e.flags & kFlagAmbiguous) == 0; };
    if ((l.surnameLen > 0 && fits(surname(l))) || (l.surnameLen == 0 && l.givenLen > 0 && fits(given(l)))) {
      addLexiconName(j);
    }
  }

  // The surname (else the given name) the lexicon has at token j, as a
  // PERSON find; false when it has neither.
  bool addLexiconName(size_t j) {
    const Lookup& l = lookup(j);
    if (l.surnameLen > 0) {
      add(j, j + l.surnameLen - 1, "PERSON", SurrogateKind::Surname, surname(l).languages,
          (surname(l).flags & kFlagAmbiguous) != 0, j);
      return true;
    }
    if (l.givenLen > 0) {
      add(j, j + l.givenLen - 1, "PERSON", SurrogateKind::GivenName, given(l).languages,
          (given(l).flags & kFlagAmbiguous) != 0, j + l.givenLen);
      return true;
    }
    return false;
  }

  // "J. Müller": an initial stands before the surname as an honorific does;
  // only a listed surname is taken after it.
  void afterInitials() {
    for (const Lookup& l : lookups_) {
      const size_t j = l.token;
      if (l.covered || l.surnameLen == 0 || l.writing != Writing::AsListed || j == 0) continue;
      const Token& initial = tokens_[j - 1];
      if (initial.end + 1 >= tokens_[j].start || text_[initial.end] != '.') continue;
      const auto [cp, len] = decodeAt(text_, initial.start);
      if (initial.start + len != initial.end || !isCapital(cp)) continue;
      if (skipSpaces(initial.end + 1) != tokens_[j].start) continue;
      add(j, j + l.surnameLen - 1, "PERSON", SurrogateKind::Surname, surname(l).languages,
          (surname(l).flags & kFlagAmbiguous) != 0, j);
    }
  }

  // Capitalised, at least three code points, letters only.
  bool looksLikeUnknownSurname(size_t j) const {
    const std::string_view t = tokenText(j);
    size_t count = 0;
    for (size_t p = 0; p < t.size();) {
      const auto [cp, len] = decodeAt(t, p);
      if (count == 0 && !isCapital(cp)) return false;
      const bool letter = (cp < 0x80 && ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z')) || cp > 0xBF || cp == '-' ||
                          cp == '\'';
      if (!letter) return false;
      ++count;
      p += len;
    }
    return count >= 3;
  }

  void beforeJapaneseHonorifics() {
    for (const Lookup& l : lookups_) {
      if (!l.covered && l.japaneseHonorificAfter) addLexiconName(l.token);
    }
  }

  // A given name alone, of four letters or more, or where the text shows
  // a person: one that is also an ordinary word only there.
  void loneGivenNames() {
    std::vector<NameCandidate>& candidates = lists_.candidates;
    std::vector<size_t>& lookupOf = lists_.candidateLookups;
    candidates.clear();
    lookupOf.clear();
    for (size_t k = 0; k < lookups_.size(); ++k) {
      const Lookup& l = lookups_[k];
      if (l.covered || l.givenLen != 1 || l.writing != Writing::AsListed) continue;
      const Token& t = tokens_[l.token];
      candidates.push_back({t.start, t.end, (given(l).flags & kFlagAmbiguous) != 0});
      lookupOf.push_back(k);
    }
    markPeople(text_, candidates);
    for (size_t n = 0; n < candidates.size(); ++n) {
      const size_t k = lookupOf[n];
      const Lookup& l = lookups_[k];
      const size_t i = l.token;
      const bool person = candidates[n].person;
      if (candidates[n].ordinary && !person) continue;
      const std::string_view name = l.hyphenated ? tokenText(i) : given(l).text;
      const size_t codePoints = static_cast<size_t>(std::count_if(
          name.begin(), name.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
      if (codePoints < 4 && !person) continue;
      // "Greta Xylophon": a capitalised word no lexicon knows makes the
      // given name part of something else.
      if (l.smallGapAfter) {
        const Lookup& next = nextLookup(k);
        if (next.givenLen == 0 && next.surnameLen == 0 && l.capitalAfter) continue;
      }
      // A word that is also ordinary is meant where the text shows a person.
      add(i, i, "PERSON", SurrogateKind::GivenName, given(l).languages, candidates[n].ordinary);
    }
  }

  bool nearPostalCode(size_t start, size_t end) const {
    // Postal codes are in text order: the first one that does not end more
    // than 24 bytes before the phrase is the only one that can be near it.
    const auto it = std::lower_bound(postalCodes_.begin(), postalCodes_.end(), start, [&](uint32_t p, size_t s) {
      return tokens_[p].end + 24 < s;
    });
    return it != postalCodes_.end() && tokens_[*it].start <= end + 24;
  }

  bool afterPreposition(size_t i) const {
    if (i == 0 || !smallGap(i - 1, i)) return false;
    const std::string_view word = tokenText(i - 1);
    if (prepositions().find(word) != TextNumbers::kAbsent) return true;
    // No preposition is longer than this.
    char lowered[16];
    if (word.size() > sizeof lowered) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      const char c = word[k];
      lowered[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return prepositions().find(std::string_view(lowered, word.size())) != TextNumbers::kAbsent;
  }

  void latinCities() {
    for (const Lookup& l : lookups_) {
      const size_t i = l.token;
      if (l.covered || l.placeLen == 0 || (place(l).flags & kFlagJapaneseScript) != 0) continue;
      const size_t last = i + l.placeLen - 1;
      const bool ambiguous = (place(l).flags & kFlagAmbiguous) != 0;
      if (!nearPostalCode(tokens_[i].start, tokens_[last].end) && (ambiguous || !afterPreposition(i))) continue;
      add(i, last, "CITY", SurrogateKind::City, place(l).languages, ambiguous);
    }
  }

  // Each Japanese-script city once, at its first occurrence that a particle
  // or place suffix follows and no other ideograph precedes.
  void japaneseScriptCities() {
    const JapaneseScriptPlaces& places = japaneseScriptPlaces();
    const std::vector<const LexiconEntry*>& entries = places.entries;
    std::vector<size_t> found(entries.size(), std::string_view::npos);
    size_t open = entries.size();
    // Only where the tokenizer saw the first character of one of them, and
    // only those that begin with it.
    for (size_t k = 0; k < japaneseStarts_.size() && open > 0; ++k) {
      const size_t p = japaneseStarts_[k];
      const uint32_t cp = decodeAt(text_, p).first;
      const auto same = std::equal_range(places.byFirstCharacter.begin(), places.byFirstCharacter.end(),
                                         std::pair<uint32_t, uint32_t>(cp, 0),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto it = same.first; it != same.second; ++it) {
        const size_t e = it->second;
        const std::string_view name = entries[e]->text;
        if (found[e] != std::string_view::npos || p + name.size() > text_.size()) continue;
        // Most positions differ within the first character's bytes.
        if (name.size() >= 3 && (text_[p + 1] != name[1] || text_[p + 2] != name[2])) continue;
        if (text_.compare(p, name.size(), name) != 0) continue;
        const std::string_view after = text_.substr(p + name.size());
        const auto suffixes = japaneseSuffixList();
        if (std::none_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return after.starts_with(s); })) {
          continue;
        }
        if (p > 0 && isJapaneseIdeograph(codePointBefore(text_, p))) continue;
        found[e] = p;
        --open;
      }
    }
    for (size_t e = 0; e < entries.size(); ++e) {
      if (found[e] == std::string_view::npos) continue;
      matches_.push_back({found[e], found[e] + entries[e]->text.size(), "CITY", SurrogateKind::JapaneseScriptCity,
                          entries[e]->languages, false, Writing::AsListed, {}, {}, 0});
    }
  }

  std::string_view text_;
  ScanLists& lists_;
  std::vector<Token>& tokens_;
  std::vector<Lookup>& lookups_;
  std::vector<uint32_t>& postalCodes_;
  std::vector<HonorificFind>& honorifics_;
  std::vector<GazetteerMatch>& matches_;
  std::vector<uint32_t>& japaneseStarts_;
  std::vector<std::string>& forms_;
  const LexiconEntry* const lexicons_[3] = {givenNameLexicon().data(), surnameLexicon().data(),
                                            placeLexicon().data()};
};

}  // namespace

const std::vector<GazetteerMatch>& scanNames(std::string_view text, ScanLists& lists, bool persons, bool places) {
  Scan scan(text, lists);
  if (persons) scan.findPersons();
  if (places) scan.findPlaces();
  return lists.matches;
}

}  // namespace velmora::gazetteer
