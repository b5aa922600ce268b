#include "detect/written_finds.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "detect/letter_case.h"
#include "detect/name_writings.h"
#include "detect/text_split.h"

namespace velmora {
namespace {

// The type of the finds whose words stand for them alone.
constexpr std::string_view kNameType = "PERSON";

bool isLetterOrDigitByte(char c) {
  const auto b = static_cast<uint8_t>(c);
  return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// The find over [start, end) of the plain reading, as written there in
// `text`, its replacement `plainSurrogate` in the same writing.
DetectedEntity writtenFind(const VisibleText& visible, std::string_view text, const DetectedEntity& plain,
                           std::string_view plainSurrogate, size_t start, size_t end) {
  DetectedEntity find = plain;
  find.start = visible.originalStart(start);
  find.end = std::max(find.start, visible.originalEnd(end));
  find.text.assign(text.substr(find.start, find.end - find.start));
  find.surrogate = inWritingOf(plainSurrogate, find.text);
  return find;
}

// Calls visit(start, end) on each occurrence of `value` in the plain reading
// that spans a layout character and stands as a whole, not inside a longer
// word. Only the stretches around those characters are searched.
template <typename Visit>
void forEachOccurrenceWrittenOtherwise(const VisibleText& visible, std::string_view value, Visit visit) {
  const std::string_view plain = visible.text();
  const size_t length = value.size();
  if (length == 0) return;
  for (const size_t place : visible.layoutPlaces()) {
    const size_t from = place >= length ? place - length + 1 : 0;
    const std::string_view window = plain.substr(from, std::min(plain.size(), place + length) - from);
    for (size_t in = window.find(value); in != std::string_view::npos; in = window.find(value, in + 1)) {
      const size_t at = from + in;
      const size_t end = at + length;
      if ((at > 0 && isLetterOrDigitByte(plain[at - 1]) && isLetterOrDigitByte(plain[at])) ||
          (end < plain.size() && isLetterOrDigitByte(plain[end]) && isLetterOrDigitByte(plain[end - 1]))) {
        continue;
      }
      visit(at, end);
    }
  }
}

}  // namespace

void placeInWrittenText(const VisibleText& visible, std::string_view text, std::vector<DetectedEntity>& entities) {
  std::vector<DetectedEntity> placed;
  placed.reserve(entities.size());
  std::unordered_set<std::string> written;
  for (DetectedEntity& entity : entities) {
    const DetectedEntity plainFind = std::move(entity);
    placed.push_back(writtenFind(visible, text, plainFind, plainFind.surrogate, plainFind.start, plainFind.end));
    if (plainFind.positional || plainFind.text.empty()) continue;
    written.clear();
    written.insert(placed.back().text);
    forEachOccurrenceWrittenOtherwise(visible, plainFind.text, [&](size_t at, size_t end) {
      DetectedEntity other = writtenFind(visible, text, plainFind, plainFind.surrogate, at, end);
      if (written.insert(other.text).second) placed.push_back(std::move(other));
    });
    // A word of a name standing alone is replaced by the same word of its
    // replacement, which goes by the bytes of the plain word only.
    if (plainFind.type != kNameType) continue;
    const std::vector<std::string_view> words = splitAt(plainFind.text, ' ');
    const std::vector<std::string_view> surrogateWords = splitAt(plainFind.surrogate, ' ');
    if (words.size() < 2 || words.size() != surrogateWords.size()) continue;
    for (size_t k = 0; k < words.size(); ++k) {
      forEachOccurrenceWrittenOtherwise(visible, words[k], [&](size_t at, size_t end) {
        DetectedEntity word = writtenFind(visible, text, plainFind, surrogateWords[k], at, end);
        if (word.text != words[k] && written.insert(word.text).second) placed.push_back(std::move(word));
      });
    }
  }
  entities = std::move(placed);
}

std::optional<std::string> pseudonymWordInWritingOf(const Vault& vault, std::string_view written) {
  const bool capitalsWithSs =
      written.find(' ') == std::string_view::npos && vault.isCapitalsWithSsOfAPersonName(written);
  if (!capitalsWithSs && !holdsLayoutCharacter(written)) return std::nullopt;
  const std::string word = capitalsWithSs ? gazetteer::withSharpS(titleCase(written)) : plainReading(written);
  if (word.find(' ') != std::string::npos || !vault.isWordOfAPersonName(word)) return std::nullopt;
  // Few words are written so: the names are walked rather than indexed.
  for (const auto& [original, pseudonym] : vault.byOriginal) {
    if (!vault.isPersonName(original)) continue;
    const std::string plainOriginal = plainReading(original);
    const std::string plainPseudonym = plainReading(pseudonym);
    const std::vector<std::string_view> words = splitAt(plainOriginal, ' ');
    const std::vector<std::string_view> stand = splitAt(plainPseudonym, ' ');
    if (words.size() != stand.size()) continue;
    for (size_t k = 0; k < words.size(); ++k) {
      if (words[k] == word) return capitalsWithSs ? upperCase(stand[k]) : inWritingOf(stand[k], written);
    }
  }
  return std::nullopt;
}

}  // namespace velmora
