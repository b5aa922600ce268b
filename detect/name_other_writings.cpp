/*
 * Finds what the lexicons make of a word joined by hyphens or in capitals. otherWritingOf looks up
 * each part between hyphens, and lookUpOtherWritings copies the result into a Lookup only where it
 * still lacks a given name or surname, adding any listed form that differs from the word to the
 * shared forms list.
 */
#include "detect/name_other_writings.h"

#include <algorithm>

#include "detect/name_phrases.h"
#include "detect/name_tokens.h"
#include "detect/name_writings.h"

namespace velmora::gazetteer {

OtherWriting otherWritingOf(std::string_view word) {
  OtherWriting o;
  // Most capitalised words are neither joined nor in capitals: they are
  // passed over before any copy is made.
  const size_t firstLength = decodeAt(word, 0).second;
  // Continues only with a hyphen or a capital second code point: "Anna" and "A" return here, "AN"
  // and "Anna-Lena" go on.
  if (word.find('-') == std::string_view::npos &&
      (firstLength >= word.size() || !isCapital(decodeAt(word, firstLength).first))) {
    return o;
  }
  o.capitals = isAllCapitals(word);
  if (!o.capitals && word.find('-') == std::string_view::npos) return o;
  const PhraseIndex& index = phraseIndex();
  const LexiconEntry* entries[2] = {nullptr, nullptr};  // the least ambiguous part of each
  std::string listed[2];
  bool all[2] = {true, true};
  size_t parts = 0;
  // Also takes the part after the last hyphen, so "Hans-Peter" yields "Hans" and "Peter", and
  // parts ends at 2.
  for (size_t from = 0; from <= word.size(); ++parts) {
    const size_t hyphen = std::min(word.find('-', from), word.size());
    const std::string_view part = word.substr(from, hyphen - from);
    from = hyphen + 1;
    const LexiconEntry* found[2] = {nullptr, nullptr};
    const auto lookUp = [&](std::string_view form) {
      const PhraseIndex::FirstWord* f = index.find(form);
      for (int k = 0; k < 2 && f != nullptr; ++k) {
        if (found[k] == nullptr) found[k] = f->single[k];
      }
    };
    if (o.capitals) {
      for (const std::string& form : listedFormsOfCapitals(part)) lookUp(form);
    } else if (!part.empty() && isCapital(decodeAt(part, 0).first)) {
      lookUp(part);
    }
    // A part missing from a lexicon clears that lexicon's all flag, so the whole counts only when
    // every part matches.
    for (int k = 0; k < 2; ++k) {
      if (found[k] == nullptr) {
        all[k] = false;
        continue;
      }
      // The first part's entry stays unless it is ambiguous and a later part's is not.
      if (entries[k] == nullptr || ((entries[k]->flags & kFlagAmbiguous) != 0 &&
                                    (found[k]->flags & kFlagAmbiguous) == 0)) {
        entries[k] = found[k];
      }
      if (!listed[k].empty()) listed[k] += '-';
      listed[k] += found[k]->text;
    }
  }
  o.joined = parts > 1;
  if (all[0]) {
    o.given = entries[0];
    o.givenListed = std::move(listed[0]);
  }
  if (all[1]) {
    o.surname = entries[1];
    o.surnameListed = std::move(listed[1]);
  }
  return o;
}

void lookUpOtherWritings(std::string_view word, Lookup& l, std::vector<std::string>& forms) {
  OtherWriting o = otherWritingOf(word);
  if (!o.joined && !o.capitals) return;
  const LexiconEntry* entries[2] = {o.given, o.surname};
  std::string* listed[2] = {&o.givenListed, &o.surnameListed};
  const LexiconEntry* const lexicons[2] = {givenNameLexicon().data(), surnameLexicon().data()};
  uint16_t* ids[2] = {&l.given, &l.surname};
  uint8_t* lengths[2] = {&l.givenLen, &l.surnameLen};
  uint32_t* formOf[2] = {&l.givenForm, &l.surnameForm};
  for (int k = 0; k < 2; ++k) {
    // Entries the phrase lookup found stay; ids are the entry's offset in its lexicon plus 1, with
    // 0 meaning none.
    if (*ids[k] != 0 || entries[k] == nullptr) continue;
    *ids[k] = static_cast<uint16_t>(entries[k] - lexicons[k] + 1);
    *lengths[k] = 1;
    // "WEISS" stores "Weiß"; a word already written as listed adds nothing.
    if (*listed[k] != word) {
      forms.push_back(std::move(*listed[k]));
      *formOf[k] = static_cast<uint32_t>(forms.size());
    }
  }
  l.hyphenated = o.joined;
  if (o.capitals) l.writing = Writing::Capitals;
}

}  // namespace velmora::gazetteer
