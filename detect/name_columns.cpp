/*
 * Finds person names in delimited tables. A quick byte scan first rules out texts with no header
 * stem. Columns then walks the text line by line and takes as a header any line whose cells name a
 * surname column, or a given-name column with a cell after it. Each following line with the
 * header's separator and the same cell count is a row, and row() looks its cells up in the
 * lexicons. When its rule holds, row() appends PERSON matches to the shared ScanLists and marks
 * the cells' token lookups covered, so other scans skip them.
 */
#include "detect/name_columns.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "detect/letter_case.h"
#include "detect/name_listings.h"
#include "detect/name_tokens.h"
#include "detect/name_writings.h"

namespace velmora::gazetteer {
namespace {

// Cells are lowered in ASCII only, so an accented header matches only when written in small
// letters: "prénom" matches but "PRÉNOM" does not.
constexpr std::array<std::string_view, 12> kGivenColumns = {
    "first_name", "firstname", "first name", "first", "given_name", "givenname",
    "given name", "forename",  "vorname",    "prénom", "prenom",    "nome"};

constexpr std::array<std::string_view, 12> kSurnameColumns = {
    "last_name", "lastname", "last name", "last",      "surname",      "family_name",
    "familyname", "family name", "nachname", "familienname", "nom", "cognome"};

constexpr size_t kNone = static_cast<size_t>(-1);

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether the text may hold a header of such columns at all: most texts
// hold none of these letters in a row, and are passed over at once.
bool mayHoldHeader(std::string_view text) {
  // Every column name in both tables contains one of these stems, so a text without any of them
  // cannot hold a header.
  static constexpr std::string_view kStems[] = {"nam", "nom", "first", "last"};
  // Only positions with at least three bytes left are tried; the longer stems are checked against
  // the remaining length below.
  for (size_t at = 0; at + 3 <= text.size(); ++at) {
    const char c = lowerAscii(text[at]);
    if (c != 'n' && c != 'f' && c != 'l') continue;
    for (const std::string_view stem : kStems) {
      if (text.size() - at < stem.size()) continue;
      bool same = true;
      for (size_t k = 0; k < stem.size() && same; ++k) same = lowerAscii(text[at + k]) == stem[k];
      if (same) return true;
    }
  }
  return false;
}

struct Cell {
  size_t start;
  size_t end;
};

// The separator of a row: the most frequent of ",", ";", tab and "|"; 0
// when the line holds none.
char separatorOf(std::string_view line) {
  char best = 0;
  size_t most = 0;
  // A count must be strictly greater to win, so a tie goes to the earlier character: "a;b,c" gives
  // ','.
  for (const char c : {',', ';', '\t', '|'}) {
    const size_t n = static_cast<size_t>(std::count(line.begin(), line.end(), c));
    if (n > most) {
      most = n;
      best = c;
    }
  }
  return best;
}

// The cells of a line that begins at byte `from` of the text, each without
// the blanks and the quotes around it.
void cellsOf(std::string_view text, size_t from, size_t to, char separator, std::vector<Cell>& cells) {
  cells.clear();
  // The bound is inclusive so the cell after the last separator is kept: "a,b," gives three cells,
  // the last empty, and an empty line gives one empty cell.
  for (size_t at = from; at <= to;) {
    const size_t end = std::min(text.find(separator, at), to);
    size_t a = at;
    size_t b = end;
    while (a < b && (text[a] == ' ' || text[a] == '\r')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\r')) --b;
    // Quotes are stripped only as a matching pair around at least two bytes, so a lone quote stays
    // in the cell.
    if (b - a >= 2 && (text[a] == '"' || text[a] == '\'') && text[b - 1] == text[a]) {
      ++a;
      --b;
    }
    cells.push_back({a, b});
    at = end + 1;
  }
}

size_t columnNamed(std::string_view text, const std::vector<Cell>& cells, std::span<const std::string_view> names) {
  for (size_t k = 0; k < cells.size(); ++k) {
    const std::string_view cell = text.substr(cells[k].start, cells[k].end - cells[k].start);
    // Cells over 16 bytes are skipped; the longest listed name, "familienname", has 12.
    char lowered[16];
    if (cell.size() > sizeof lowered) continue;
    for (size_t i = 0; i < cell.size(); ++i) lowered[i] = lowerAscii(cell[i]);
    if (std::find(names.begin(), names.end(), std::string_view(lowered, cell.size())) != names.end()) return k;
  }
  return kNone;
}

// How a word no lexicon lists is written.
Writing writingOf(std::string_view word) {
  if (isAllCapitals(word)) return Writing::Capitals;
  if (isAllSmall(word)) return Writing::Small;
  return Writing::AsListed;
}

// A cell that may be a word of a name: a letter first, no blank inside.
bool isNameCell(std::string_view cell) {
  if (cell.empty() || cell.size() > 40 || !isWordChar(decodeAt(cell, 0).first)) return false;
  // This rejects a first code point at or below '9', so a cell starting with a digit, such as an
  // id "1003", never counts.
  if (decodeAt(cell, 0).first <= '9') return false;
  return cell.find_first_of(" \t@/:") == std::string_view::npos;
}

class Columns {
 public:
  Columns(std::string_view text, ScanLists& lists) : text_(text), lists_(lists) {}

  void run() {
    bool header = false;
    size_t columns = 0;
    char separator = 0;
    size_t given = kNone;
    size_t surname = kNone;
    bool surnameNamed = false;
    for (size_t from = 0; from < text_.size();) {
      const size_t to = std::min(text_.find('\n', from), text_.size());
      const size_t next = to + 1;
      // Inside a table, a line with the header's cell count is a row. Any other count ends the
      // table, and the same line is then tried as a header.
      if (header) {
        cellsOf(text_, from, to, separator, cells_);
        if (cells_.size() == columns) {
          row(given, surname, surnameNamed);
          from = next;
          continue;
        }
        header = false;
      }
      const std::string_view line = text_.substr(from, to - from);
      // A line of one cell is a column of its own ("Nachname").
      separator = separatorOf(line);
      if (separator == 0) separator = ',';
      // Lines of 1024 bytes or more are never taken as headers.
      if (line.size() < 1024) {
        cellsOf(text_, from, to, separator, cells_);
        given = columnNamed(text_, cells_, kGivenColumns);
        surname = columnNamed(text_, cells_, kSurnameColumns);
        surnameNamed = surname != kNone;
        // Example: the header "id,first_name,city" gives given 1 and surname 2 with surnameNamed
        // false, so row() then needs a listed surname in the city column.
        if (!surnameNamed && given != kNone && given + 1 < cells_.size()) surname = given + 1;
        columns = cells_.size();
        header = surname != kNone;
      }
      from = next;
    }
  }

 private:
  std::string_view textOf(Cell c) const { return text_.substr(c.start, c.end - c.start); }

  // The tokens of a cell: none may be taken already, and they are taken.
  bool freeCell(Cell c) const {
    for (size_t i = firstToken(c.start); i < lists_.tokens.size() && lists_.tokens[i].start < c.end; ++i) {
      const Token& t = lists_.tokens[i];
      if (t.lookup != 0 && lists_.lookups[t.lookup - 1].covered) return false;
    }
    return true;
  }
  void cover(Cell c) {
    for (size_t i = firstToken(c.start); i < lists_.tokens.size() && lists_.tokens[i].start < c.end; ++i) {
      const Token& t = lists_.tokens[i];
      if (t.lookup != 0) lists_.lookups[t.lookup - 1].covered = true;
    }
  }
  // The binary search needs lists_.tokens sorted by start; the cell's tokens are those from here
  // whose start lies before the cell's end.
  size_t firstToken(size_t at) const {
    const auto it = std::lower_bound(lists_.tokens.begin(), lists_.tokens.end(), at,
                                     [](const Token& t, size_t p) { return t.start < p; });
    return static_cast<size_t>(it - lists_.tokens.begin());
  }

  void row(size_t givenColumn, size_t surnameColumn, bool surnameNamed) {
    const Cell s = cells_[surnameColumn];
    // The surname cell is checked first, so a table without a given column returns before any
    // other cell is read.
    if (!isNameCell(textOf(s)) || !freeCell(s)) return;
    const WordName sn = nameOfWord(textOf(s));
    // A lexicon entry found for a word written in small letters does not count as listed here.
    const bool listedSurname = sn.surname != nullptr && sn.writing != Writing::Small;
    if (givenColumn == kNone) {
      if (!listedSurname) return;
      const Cell c = s;
      // The listed form is stored only when it differs from the cell's text, and left empty
      // otherwise.
      lists_.matches.push_back({c.start, c.end, "PERSON", SurrogateKind::Surname, sn.surname->languages, true,
                                sn.writing, textOf(c) == sn.surnameListed() ? std::string() : std::string(sn.surnameListed()),
                                {}, 0});
      cover(s);
      return;
    }
    const Cell g = cells_[givenColumn];
    if (!isNameCell(textOf(g)) || !freeCell(g)) return;
    const WordName gn = nameOfWord(textOf(g));
    const bool listedGiven = gn.given != nullptr && gn.writing != Writing::Small;
    // Beside a given-name column, only a listed surname tells the column.
    if (!listedSurname && !(surnameNamed && listedGiven)) return;
    // An unlisted word is passed in title case, with its writing taken from the cell as it stands.
    const std::string givenOwn = titleCase(textOf(g));
    const std::string surnameOwn = titleCase(textOf(s));
    // An unlisted cell contributes 0xFF, which leaves the other cell's languages: a listed given
    // name with 0x05 and an unlisted surname give 0x05. A result of 0xFF is passed on as 0.
    const uint8_t languages = static_cast<uint8_t>((listedGiven ? gn.given->languages : 0xFF) &
                                                   (listedSurname ? sn.surname->languages : 0xFF));
    addPersonWords(lists_, text_, {g.start, g.end}, listedGiven ? gn.givenListed() : std::string_view(givenOwn),
                   listedGiven ? gn.writing : writingOf(textOf(g)), {s.start, s.end},
                   listedSurname ? sn.surnameListed() : std::string_view(surnameOwn),
                   listedSurname ? sn.writing : writingOf(textOf(s)), languages == 0xFF ? 0 : languages);
    // Covering comes after the matches are added, so rows below and other scans skip these tokens.
    cover(g);
    cover(s);
  }

  std::string_view text_;
  ScanLists& lists_;
  std::vector<Cell> cells_;
};

}  // namespace

void findNamesInColumns(std::string_view text, ScanLists& lists) {
  // Texts without any header stem return here before any line is split.
  if (!mayHoldHeader(text)) return;
  Columns(text, lists).run();
}

}  // namespace velmora::gazetteer
