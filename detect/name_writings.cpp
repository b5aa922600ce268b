/*
 * Helpers for names written in another case than the lexicons list them: tests for words in
 * capitals or in small letters, the listed forms a word in capitals may stand for, and the
 * lowercase given-name and surname sets that smallNames builds once.
 */
#include "detect/name_writings.h"

#include "detect/letter_case.h"

namespace velmora::gazetteer {

bool isAllCapitals(std::string_view word) {
  const std::string small = lowerCase(word);
  if (upperCase(word) != word) return false;
  size_t letters = 0;
  for (size_t k = 0; k < word.size(); ++k) {
    if (word[k] != small[k] && (static_cast<unsigned char>(word[k]) & 0xC0) != 0x80) ++letters;
  }
  // Two cased letters are needed, so "A" or "B2" does not count as capitals. Continuation bytes
  // are skipped, so each character counts once.
  return letters >= 2;
}

bool isAllSmall(std::string_view word) { return lowerCase(word) == word && upperCase(word) != word; }

std::string withSharpS(std::string_view text) {
  std::string sharp;
  for (size_t k = 0; k < text.size(); ++k) {
    // Pairs are taken left to right, so "sss" becomes "ßs".
    if (text[k] == 's' && k + 1 < text.size() && text[k + 1] == 's') {
      sharp += "\xC3\x9F";
      ++k;
    } else {
      sharp += text[k];
    }
  }
  return sharp;
}

std::vector<std::string> listedFormsOfCapitals(std::string_view word) {
  std::vector<std::string> forms{titleCase(word)};
  if (forms.front().find("ss") != std::string::npos) forms.push_back(withSharpS(forms.front()));
  return forms;
}

SmallNames::SmallNames() {
  fill(givenNameLexicon(), givenNames, givenEntries);
  fill(surnameLexicon(), surnames, surnameEntries);
}

void SmallNames::fill(std::span<const LexiconEntry> lexicon, TextNumbers& set,
                      std::vector<const LexiconEntry*>& entries) {
  for (const LexiconEntry& e : lexicon) {
    if ((e.flags & (kFlagAmbiguous | kFlagSeveralWords)) != 0) continue;
    const std::string& small = texts.emplace_back(lowerCase(e.text));
    // An entry is kept only when the number add returns equals the count of entries kept so far,
    // which keeps entries aligned with the set's numbers.
    if (set.add(small) == entries.size()) entries.push_back(&e);
  }
}

const SmallNames& smallNames() {
  static const SmallNames names;
  return names;
}

}  // namespace velmora::gazetteer
