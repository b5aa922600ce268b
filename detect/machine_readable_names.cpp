#include "detect/machine_readable_names.h"

#include <algorithm>
#include <vector>

#include "detect/letter_case.h"
#include "detect/name_tokens.h"
#include "detect/text_split.h"

namespace velmora::gazetteer {
namespace {

// The ASCII capital each letter from U+0100 to U+017F is written with.
constexpr std::string_view kExtendedLetters =
    "AAAAAACCCCCCCCDDDDEEEEEEEEEEGGGGGGGGHHHHIIIIIIIIIIIIJJKKKLLLLLLLLLLNNNNNNNNNOOOOOOOORRRRRRSSSSSSSSTTTTTTUUUUUUUUUU"
    "UUWWYYYZZZZZZS";

// The ASCII capitals each letter from U+00C0 to U+00DE is written with.
constexpr std::string_view kLatinOneLetters[] = {
    "A", "A", "A", "A", "AE", "AA", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
    "D", "N", "O", "O", "O",  "O",  "OE", "",  "OE", "U", "U", "U", "UE", "Y", "TH"};

bool isFieldByte(char c) { return (c >= 'A' && c <= 'Z') || c == '<'; }

bool isLineByte(char c) { return isFieldByte(c) || (c >= '0' && c <= '9'); }

bool allOf(std::string_view line, bool (*test)(char)) { return std::all_of(line.begin(), line.end(), test); }

// "ANNA<MARIA" as "Anna Maria".
std::string listedWords(std::string_view part) {
  std::string words(part);
  std::replace(words.begin(), words.end(), '<', ' ');
  return titleCase(lowerCase(words));
}

// One word of a name as the field writes it: capitals of ASCII letters, a
// hyphen as "<", other signs left out.
std::string fieldWord(std::string_view word) {
  const std::string capitals = upperCase(word);
  std::string out;
  for (size_t at = 0; at < capitals.size();) {
    const auto [cp, length] = decodeAt(capitals, at);
    at += std::max<size_t>(length, 1);
    if (cp >= 'A' && cp <= 'Z') {
      out.push_back(static_cast<char>(cp));
    } else if (cp >= 'a' && cp <= 'z') {
      out.push_back(static_cast<char>(cp - 32));
    } else if (cp == '-') {
      out.push_back('<');
    } else if (cp == 0xDF) {
      out += "SS";
    } else if (cp >= 0xC0 && cp <= 0xDE) {
      out += kLatinOneLetters[cp - 0xC0];
    } else if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) {
      out += kLatinOneLetters[cp - 0xE0];
    } else if (cp >= 0x100 && cp < 0x180) {
      out.push_back(kExtendedLetters[cp - 0x100]);
    }
  }
  return out;
}

}  // namespace

void findMachineReadableNames(std::string_view text, ScanLists& lists) {
  // Every such line holds "<<"; most texts hold none.
  if (text.find("<<") == std::string_view::npos) return;
  size_t previousLength = 0;
  bool previousCoded = false;
  for (size_t from = 0; from < text.size();) {
    size_t to = std::min(text.find('\n', from), text.size());
    const size_t next = to + 1;
    size_t start = from;
    while (start < to && text[start] == ' ') ++start;
    while (to > start && (text[to - 1] == '\r' || text[to - 1] == ' ')) --to;
    const std::string_view line = text.substr(start, to - start);
    const bool coded = allOf(line, isLineByte);
    size_t field = std::string_view::npos;
    if ((line.size() == 44 || line.size() == 36) && std::string_view("PVIAC").find(line[0]) != std::string_view::npos &&
        allOf(line.substr(1), isFieldByte)) {
      field = start + 5;
    } else if (line.size() == 30 && allOf(line, isFieldByte) && previousLength == 30 && previousCoded) {
      field = start;  // the third line of an identity card
    }
    previousLength = line.size();
    previousCoded = coded;
    from = next;
    if (field == std::string_view::npos) continue;
    const std::string_view name = text.substr(field, to - field);
    const size_t split = name.find("<<");
    if (split == std::string_view::npos || split < 2) continue;
    std::string_view given = name.substr(split + 2);
    given = given.substr(0, std::min(given.find("<<"), given.size()));
    while (!given.empty() && given.back() == '<') given.remove_suffix(1);
    const std::string surname = listedWords(name.substr(0, split));
    std::string listed = given.empty() ? surname : listedWords(given) + " " + surname;
    // The line whole: the field alone would begin inside a word.
    lists.matches.push_back({start, to, "PERSON", given.empty() ? SurrogateKind::Surname : SurrogateKind::FullName, 0,
                             true, Writing::MachineReadable, std::move(listed), {}, 0});
    auto t = std::lower_bound(lists.tokens.begin(), lists.tokens.end(), field,
                              [](const Token& token, size_t p) { return token.start < p; });
    for (; t != lists.tokens.end() && t->start < to; ++t) {
      if (t->lookup != 0) lists.lookups[t->lookup - 1].covered = true;
    }
  }
}

std::string machineReadableLine(std::string_view name, std::string_view line) {
  // A passport's or a visa's first line holds the name after the document
  // code and the issuing state; an identity card's third line is all name.
  const size_t prefix = line.size() == 30 ? 0 : 5;
  const std::vector<std::string_view> words = splitAt(name, ' ');
  std::string field(line.substr(0, prefix));
  field += fieldWord(words.back());
  for (size_t k = 0; k + 1 < words.size(); ++k) field += (k == 0 ? "<<" : "<") + fieldWord(words[k]);
  field.resize(line.size(), '<');
  return field;
}

}  // namespace velmora::gazetteer
