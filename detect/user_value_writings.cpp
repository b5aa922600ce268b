/*
 * Decides whether a user's value reads as a person's name and handles its letter-case variants:
 * otherWritingsOf lists the upper, lower and title writings that differ from the value, and
 * inWritingOf puts a replacement into whichever of those writings a found form matches.
 */
#include "detect/user_value_writings.h"

#include <algorithm>

#include "detect/letter_case.h"
#include "detect/lexicon.h"

namespace velmora {
namespace {

std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  // Splits at each single space, so repeated or edge spaces give empty words: "a  b" yields "a",
  // "", "b", and an empty text yields one empty word.
  for (size_t from = 0; from <= text.size();) {
    const size_t space = std::min(text.find(' ', from), text.size());
    words.push_back(text.substr(from, space - from));
    from = space + 1;
  }
  return words;
}

bool lettersOnly(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Any byte from 0x80 up passes, so every non-ASCII byte is taken as part of a letter.
    return b >= 0x80 || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || c == '-' || c == '\'';
  });
}

}  // namespace

bool readsAsPersonName(std::string_view value) {
  const std::vector<std::string_view> words = wordsOf(value);
  if (words.size() < 2 || words.size() > 4) return false;
  const LexiconEntry* given = findLexiconEntry(givenNameLexicon(), titleCase(words.front()));
  if (given == nullptr || (given->flags & kFlagAmbiguous) != 0) return false;
  return std::all_of(words.begin() + 1, words.end(), [](std::string_view w) { return w.size() >= 2 && lettersOnly(w); });
}

std::vector<std::string> otherWritingsOf(std::string_view value) {
  std::vector<std::string> forms;
  for (std::string form : {upperCase(value), lowerCase(value), titleCase(value)}) {
    if (form != value && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  return forms;
}

std::string inWritingOf(std::string_view form, std::string_view value, std::string_view replacement) {
  if (form == upperCase(value)) return upperCase(replacement);
  if (form == lowerCase(value)) return lowerCase(replacement);
  // Any form that is neither the all-capitals nor the all-small writing, mixed case included, gets
  // title case.
  return titleCase(replacement);
}

}  // namespace velmora
