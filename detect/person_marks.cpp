#include "detect/person_marks.h"

#include <array>

#include "detect/name_tokens.h"

namespace velmora::gazetteer {
namespace {

// Said at a sentence's start before the name, on the same line.
constexpr std::array<std::string_view, 37> kGreetings = {
    "hi",          "hello",         "hey",         "dear",        "thanks",       "thank you",     "thx",
    "many thanks", "cheers",        "good morning", "good afternoon", "good evening", "morning",    "welcome",
    "congrats",    "congratulations", "hallo",     "liebe",       "lieber",       "moin",          "servus",
    "danke",       "vielen dank",   "guten morgen", "guten tag",  "bonjour",      "salut",         "merci",
    "ciao",        "grazie",        "caro",        "cara",        "gentile",      "buongiorno",    "hola",
    "gracias",     "querido"};

// Said at the end of a message, on the line above the name that signs it;
// a few words may come first ("Mit freundlichen Grüßen").
constexpr std::array<std::string_view, 14> kClosings = {
    "regards", "wishes", "best", "cheers", "thanks", "thank you", "grüße", "grüßen", "gruß", "danke",
    "saluti", "cordialement", "ciao", "sincerely"};

// What follows a name that asks something of its bearer ("Chad, can you").
constexpr std::array<std::string_view, 20> kRequests = {
    "can you",   "could you",   "would you", "will you",  "do you",    "did you",     "are you",
    "have you",  "please",      "kannst du", "könntest du", "hast du", "bist du",     "bitte",
    "peux-tu",   "pourrais-tu", "puoi",      "potresti",  "per favore", "thanks for"};

// What people do, after their names.
constexpr std::array<std::string_view, 42> kDoings = {
    "will join",    "joins",        "joined",       "is joining",  "will attend",  "attends",   "attended",
    "said",         "says",         "wrote",        "writes",      "asked",        "asks",      "replied",
    "replies",      "told",         "tells",        "thinks",      "thought",      "agreed",    "agrees",
    "is out",       "is on leave",  "is on vacation", "will be out", "will be back", "is back",  "mentioned",
    "suggested",    "and I",        "sagt",         "sagte",       "schrieb",      "schreibt",  "fragte",
    "hat gesagt",   "hat geschrieben", "hat angerufen", "ist krank", "ist im Urlaub", "a dit",  "ha detto"};

// Headings of a list of people, before a colon.
constexpr std::array<std::string_view, 20> kPeopleHeadings = {
    "attendees", "participants", "present",  "invitees",   "reviewers",    "assignees",   "owners",
    "members",   "team",         "cc",       "bcc",        "to",           "teilnehmer",  "teilnehmende",
    "anwesend",  "eingeladen",   "présents", "partecipanti", "participantes", "asistentes"};

constexpr std::array<std::string_view, 12> kListJoins = {", ",    " and ",  ", and ", " & ", " or ", " und ",
                                                         " oder ", " et ",  " e ",    " y ", " and\n", ",\n"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool wordByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// Whether `phrase` (small letters) ends at byte `end`, its ASCII letters
// in any case, with no word going on before it.
bool phraseEndsAt(std::string_view text, size_t end, std::string_view phrase) {
  if (end < phrase.size()) return false;
  const size_t start = end - phrase.size();
  for (size_t i = 0; i < phrase.size(); ++i) {
    if (lowerAscii(text[start + i]) != phrase[i]) return false;
  }
  return start == 0 || !wordByte(text[start - 1]);
}

// Whether `phrase` begins at byte `start`, with no word going on after it.
bool phraseStartsAt(std::string_view text, size_t start, std::string_view phrase) {
  if (text.size() - start < phrase.size()) return false;
  for (size_t i = 0; i < phrase.size(); ++i) {
    if (lowerAscii(text[start + i]) != phrase[i]) return false;
  }
  const size_t end = start + phrase.size();
  return end == text.size() || !wordByte(text[end]);
}

// Whether a sentence or a line may begin at byte p: only blanks, a
// bullet, a quote or emphasis lie between it and the last one's end.
bool sentenceStartsAt(std::string_view text, size_t p) {
  while (p > 0 && (isBlank(text[p - 1]) || text[p - 1] == '"' || text[p - 1] == '*' || text[p - 1] == '_' ||
                   text[p - 1] == '(' || text[p - 1] == '>' || text[p - 1] == '-' || text[p - 1] == '#')) {
    --p;
  }
  if (p == 0) return true;
  const char c = text[p - 1];
  return c == '\n' || c == '\r' || c == '.' || c == '!' || c == '?' || c == ':' || c == ';';
}

// Whether the line holds at most `words` words before byte p.
bool fewWordsBeforeOnLine(std::string_view text, size_t p, int words) {
  for (int k = 0; k <= words; ++k) {
    while (p > 0 && isBlank(text[p - 1])) --p;
    if (sentenceStartsAt(text, p)) return true;
    if (p == 0 || !wordByte(text[p - 1])) return false;
    while (p > 0 && wordByte(text[p - 1])) --p;
  }
  return false;
}

// Whether only blanks stand between byte p and the end of its line.
bool lineEndsAfter(std::string_view text, size_t p) {
  while (p < text.size() && isBlank(text[p])) ++p;
  return p == text.size() || text[p] == '\n' || text[p] == '\r';
}

// Whether prose in small letters goes on right after a name ("Thanks,
// Will do."): no name of a list and nothing people do.
bool proseGoesOnAfter(std::string_view text, size_t end) {
  if (end + 1 >= text.size() || text[end] != ' ') return false;
  const uint32_t next = decodeAt(text, end + 1).first;
  return !isCapital(next) && isWordChar(next) && (next < '0' || next > '9') && !personShownAfter(text, end);
}

// Whether a list joins the words at [start, end) to a word before them or
// after them: the list is longer than its given names ("Python, Ruby,
// Julia and Go").
bool listGoesOnAround(std::string_view text, size_t start, size_t end) {
  for (const std::string_view join : kListJoins) {
    if (start > join.size() && text.compare(start - join.size(), join.size(), join) == 0 &&
        wordByte(text[start - join.size() - 1])) {
      return true;
    }
    if (text.compare(end, join.size(), join) == 0 && end + join.size() < text.size() &&
        wordByte(text[end + join.size()])) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool greetedAt(std::string_view text, size_t start, size_t end) {
  if (proseGoesOnAfter(text, end)) return false;
  size_t p = start;
  while (p > 0 && isBlank(text[p - 1])) --p;
  bool lineBreak = false;
  if (p > 0 && text[p - 1] == '\n') {
    lineBreak = true;
    --p;
    if (p > 0 && text[p - 1] == '\r') --p;
    while (p > 0 && isBlank(text[p - 1])) --p;
  }
  if (p > 0 && (text[p - 1] == ',' || (lineBreak && text[p - 1] == '!'))) --p;
  if (p == start) return false;
  if (lineBreak) {
    if (!lineEndsAfter(text, end)) return false;
    for (const std::string_view closing : kClosings) {
      if (phraseEndsAt(text, p, closing) && fewWordsBeforeOnLine(text, p - closing.size(), 3)) return true;
    }
    return false;
  }
  for (const std::string_view greeting : kGreetings) {
    if (phraseEndsAt(text, p, greeting) && sentenceStartsAt(text, p - greeting.size())) return true;
  }
  return false;
}

bool addressedAt(std::string_view text, size_t start, size_t end) {
  // ", Chad." after a word of prose; after a capitalised word it is a list.
  size_t p = start;
  while (p > 0 && isBlank(text[p - 1])) --p;
  if (p < start && p > 1 && text[p - 1] == ',' && wordByte(text[p - 2]) && end < text.size() &&
      (text[end] == '.' || text[end] == '!' || text[end] == '?') &&
      (end + 1 == text.size() || isBlank(text[end + 1]) || text[end + 1] == '\n' || text[end + 1] == '\r' ||
       text[end + 1] == '"' || text[end + 1] == ')')) {
    size_t w = p - 1;
    while (w > 0 && wordByte(text[w - 1])) --w;
    if (!isCapital(decodeAt(text, w).first)) return true;
  }
  if (end >= text.size() || text[end] != ',' || !sentenceStartsAt(text, start)) return false;
  size_t q = end + 1;
  while (q < text.size() && isBlank(text[q])) ++q;
  if (q == end + 1) return false;
  for (const std::string_view request : kRequests) {
    if (phraseStartsAt(text, q, request)) return true;
  }
  return false;
}

bool doingAfter(std::string_view text, size_t end) {
  if (end >= text.size() || text[end] != ' ') return false;
  for (const std::string_view doing : kDoings) {
    if (text.compare(end + 1, doing.size(), doing) == 0 &&
        (end + 1 + doing.size() == text.size() || !wordByte(text[end + 1 + doing.size()]))) {
      return true;
    }
  }
  return false;
}

bool personShownAfter(std::string_view text, size_t end) {
  if (doingAfter(text, end)) return true;
  for (const std::string_view join : kListJoins) {
    if (join[0] != ' ' || text.compare(end, join.size(), join) != 0) continue;
    if (isCapital(decodeAt(text, end + join.size()).first)) return true;
  }
  return false;
}

bool peopleHeadingBefore(std::string_view text, size_t start) {
  size_t p = start;
  while (p > 0 && isBlank(text[p - 1])) --p;
  if (p == start || p == 0 || text[p - 1] != ':') return false;
  --p;
  for (const std::string_view heading : kPeopleHeadings) {
    if (phraseEndsAt(text, p, heading) && sentenceStartsAt(text, p - heading.size())) return true;
  }
  return false;
}

bool joinsListOfPeople(std::string_view text, size_t from, size_t to) {
  const std::string_view between = text.substr(from, to - from);
  for (const std::string_view join : kListJoins) {
    if (between == join) return true;
  }
  return false;
}

void markPeople(std::string_view text, std::vector<NameCandidate>& candidates) {
  for (size_t first = 0; first < candidates.size();) {
    size_t last = first;
    while (last + 1 < candidates.size() &&
           joinsListOfPeople(text, candidates[last].end, candidates[last + 1].start)) {
      ++last;
    }
    bool list = greetedAt(text, candidates[first].start, candidates[first].end) ||
                peopleHeadingBefore(text, candidates[first].start) || doingAfter(text, candidates[last].end);
    // Given names alone make a list of people; among other words it is a
    // list of words.
    const bool alone = last > first && !listGoesOnAround(text, candidates[first].start, candidates[last].end);
    for (size_t k = first; k <= last && !list && alone; ++k) list = !candidates[k].ordinary;
    for (size_t k = first; k <= last; ++k) {
      NameCandidate& c = candidates[k];
      c.person = list || greetedAt(text, c.start, c.end) || addressedAt(text, c.start, c.end) ||
                 doingAfter(text, c.end);
    }
    first = last + 1;
  }
}

}  // namespace velmora::gazetteer
