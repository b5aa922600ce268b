#include "detect/name_listings.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include "detect/letter_case.h"
#include "detect/lexicon.h"
#include "detect/name_other_writings.h"
#include "detect/name_phrases.h"
#include "detect/name_tokens.h"
#include "detect/name_writings.h"

namespace velmora::gazetteer {
namespace {

bool isSmallLetter(uint32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 0xDF && cp <= 0xFF && cp != 0xF7) ||
         (cp >= 0x100 && cp <= 0x17F && cp % 2 == 1);
}

}  // namespace

// A word as listed, in capitals or in small letters; small letters only
// where the name is no ordinary word. Asked at every comma and in every
// identifier: the word is looked up as it stands before any copy is made.
WordName nameOfWord(std::string_view word) {
  WordName n;
  const PhraseIndex& index = phraseIndex();
  const auto take = [&](std::string_view form) {
    if (const PhraseIndex::FirstWord* f = index.find(form)) {
      if (n.given == nullptr) n.given = f->single[0];
      if (n.surname == nullptr) n.surname = f->single[1];
    }
  };
  const auto [first, length] = decodeAt(word, 0);
  if (length == 0 || length >= word.size()) return n;
  if (!isCapital(first)) {
    n.writing = Writing::Small;
    const SmallNames& small = smallNames();
    if (const uint32_t g = small.givenNames.find(word); g != TextNumbers::kAbsent) n.given = small.givenEntries[g];
    if (const uint32_t s = small.surnames.find(word); s != TextNumbers::kAbsent) n.surname = small.surnameEntries[s];
    return n;
  }
  if (!isCapital(decodeAt(word, length).first)) {
    take(word);  // the lexicons list names with a capital first
  } else if (isAllCapitals(word)) {
    n.writing = Writing::Capitals;
    for (const std::string& form : listedFormsOfCapitals(word)) take(form);
  }
  // "Hans-Peter", "HANS-PETER", "Schmidt-Weber": listed names joined.
  if (n.given == nullptr && n.surname == nullptr && word.find('-') != std::string_view::npos) {
    OtherWriting o = otherWritingOf(word);
    if (o.given != nullptr) {
      n.given = o.given;
      n.givenText = std::move(o.givenListed);
    } else if (o.surname != nullptr) {
      n.surname = o.surname;
      n.surnameText = std::move(o.surnameListed);
    }
    if (o.capitals && (o.given != nullptr || o.surname != nullptr)) n.writing = Writing::Capitals;
  }
  return n;
}

namespace {

// Whether two words make a given name and a surname written apart. Two
// ordinary words ("Rose", "Will") side by side are more often just that,
// and a surname that is a given name too ("Jonas", "Walter") stands in a
// list of given names as often, unless `surnameMayBeGiven`. Where ordinary
// words are joined all the time (camel case, "HunterKunde"; constants in
// capitals, "MAX_CONN"), neither may be an ordinary word.
bool makeAName(const WordName& given, const WordName& surname, bool surnameMayBeGiven, bool strict = false) {
  if (given.given == nullptr || surname.surname == nullptr) return false;
  if (surname.given != nullptr && !surnameMayBeGiven) return false;
  const uint8_t g = given.given->flags & kFlagAmbiguous;
  const uint8_t s = surname.surname->flags & kFlagAmbiguous;
  return strict ? (g | s) == 0 : (g & s) == 0;
}

bool isCellSeparator(char c) { return c == ',' || c == ';' || c == '\t' || c == '|'; }

bool wordByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

class Apart {
 public:
  Apart(std::string_view text, ScanLists& lists) : text_(text), lists_(lists), tokens_(lists.tokens) {}

  void run() {
    for (size_t i = 0; i + 1 < tokens_.size(); ++i) {
      if (surnameFirst(i) || neighbouringCells(i) || acrossMarks(i) || surnameFirstInHeader(i) ||
          surnameSlashGiven(i)) {
        ++i;
      } else if (middleInitial(i)) {
        i += 2;
      }
    }
    joined();
  }

 private:
  struct Word {
    size_t start;
    size_t end;
    char joinedBy = 0;  // what joins it to the word before: '_', '.', '-', 'A' for a capital
  };

  std::string_view textOf(Word w) const { return text_.substr(w.start, w.end - w.start); }
  Word token(size_t i) const { return {tokens_[i].start, tokens_[i].end, 0}; }

  bool covered(size_t i) const {
    return tokens_[i].lookup != 0 && lists_.lookups[tokens_[i].lookup - 1].covered;
  }
  void cover(size_t i) {
    if (tokens_[i].lookup != 0) lists_.lookups[tokens_[i].lookup - 1].covered = true;
  }

  // Both words as matches that name the given name and surname as one.
  void add(Word given, const WordName& g, Word surname, const WordName& s) {
    addPersonWords(lists_, text_, {given.start, given.end}, g.givenListed(), g.writing, {surname.start, surname.end},
                   s.surnameListed(), s.writing, g.given->languages & s.surname->languages);
  }

  // "Schmidt, Anna", "SCHMIDT, Anna", "Rossi,Giulia": a listed surname, a
  // comma and a listed given name, neither in small letters.
  bool surnameFirst(size_t i) {
    const size_t gap = tokens_[i + 1].start - tokens_[i].end;
    if (text_[tokens_[i].end] != ',' || gap > 2 || (gap == 2 && text_[tokens_[i].end + 1] != ' ')) return false;
    if (covered(i) || covered(i + 1)) return false;
    // "MAX_CONN, WILL_RETRY": words of identifiers are no name.
    if (inIdentifier(i) || inIdentifier(i + 1)) return false;
    const WordName s = nameOfWord(textOf(token(i)));
    if (s.surname == nullptr || s.writing == Writing::Small) return false;
    const WordName g = nameOfWord(textOf(token(i + 1)));
    // "Greta, Jonas, Lukas": within a list of words the surname must be
    // no given name.
    const bool listed = (tokens_[i].start > 0 && text_.substr(0, tokens_[i].start).ends_with(", ")) ||
                        (tokens_[i + 1].end < text_.size() && text_[tokens_[i + 1].end] == ',');
    if (g.writing == Writing::Small || !makeAName(g, s, !listed)) return false;
    add(token(i + 1), g, token(i), s);
    cover(i);
    cover(i + 1);
    return true;
  }

  enum class Gap : uint8_t { Other, Space, Comma, Line };

  // What stands between tokens i and i + 1 with emphasis set aside ("**",
  // "_"): one or two spaces, a comma and at most one space, or one line
  // break with blanks around it. `marked`: emphasis stood there.
  Gap gapAfter(size_t i, bool& marked) const {
    const std::string_view gap = text_.substr(tokens_[i].end, tokens_[i + 1].start - tokens_[i].end);
    if (gap.empty() || gap.size() > 8) return Gap::Other;
    std::string plain;
    marked = false;
    for (const char c : gap) {
      if (c == '*' || c == '_') {
        marked = true;
      } else {
        plain += c;
      }
    }
    if (plain == " " || plain == "  ") return Gap::Space;
    if (plain == "," || plain == ", ") return Gap::Comma;
    size_t from = 0;
    while (from < plain.size() && (plain[from] == ' ' || plain[from] == '\t')) ++from;
    if (from < plain.size() && plain[from] == '\r') ++from;
    if (from >= plain.size() || plain[from] != '\n') return Gap::Other;
    for (++from; from < plain.size(); ++from) {
      if (plain[from] != ' ' && plain[from] != '\t') return Gap::Other;
    }
    return Gap::Line;
  }

  // Whether token i is a word of an identifier ("MAX_CONN", "a.b").
  bool inIdentifier(size_t i) const { return (i > 0 && joinedToNext(i - 1)) || joinedToNext(i); }

  // "**Thomas** Müller", "*Weiß*, Jürgen", "Anna\nSchmidt": a given name and
  // a listed surname with emphasis or a line break between them, the
  // surname first where a comma follows it.
  bool acrossMarks(size_t i) {
    bool marked = false;
    const Gap gap = gapAfter(i, marked);
    if (gap == Gap::Other || (!marked && gap != Gap::Line)) return false;
    if (covered(i) || covered(i + 1) || inIdentifier(i) || inIdentifier(i + 1)) return false;
    const WordName a = nameOfWord(textOf(token(i)));
    if (a.writing == Writing::Small || (a.given == nullptr && a.surname == nullptr)) return false;
    const WordName b = nameOfWord(textOf(token(i + 1)));
    if (b.writing == Writing::Small) return false;
    if (gap == Gap::Comma) {
      if (!makeAName(b, a, false)) return false;
      add(token(i + 1), b, token(i), a);
    } else {
      if (!makeAName(a, b, false)) return false;
      add(token(i), a, token(i + 1), b);
    }
    cover(i);
    cover(i + 1);
    return true;
  }

  // Whether a mail header's name opens the line before `start`: "From: ",
  // "To: \"", "Cc: ".
  bool mailHeaderBefore(size_t start) const {
    size_t p = start;
    if (p > 0 && text_[p - 1] == '"') --p;
    while (p > 0 && text_[p - 1] == ' ') --p;
    if (p == start || p == 0 || text_[p - 1] != ':') return false;
    --p;
    static constexpr std::string_view kHeaders[] = {"From", "To", "Cc", "CC", "Bcc", "Reply-To", "Sender", "Von", "An"};
    for (const std::string_view header : kHeaders) {
      if (p >= header.size() && text_.substr(p - header.size(), header.size()) == header &&
          (p == header.size() || text_[p - header.size() - 1] == '\n')) {
        return true;
      }
    }
    return false;
  }

  // "From: Schmidt Anna <anna@example.org>", "SCHMIDT Anna <...>": in a
  // mail header or before an address, the surname first without a comma.
  bool surnameFirstInHeader(size_t i) {
    const size_t end = tokens_[i].end;
    if (tokens_[i + 1].start != end + 1 || text_[end] != ' ') return false;
    size_t after = tokens_[i + 1].end;
    if (after < text_.size() && text_[after] == '"') ++after;
    if (after < text_.size() && text_[after] == ' ') ++after;
    const bool beforeAddress = after < text_.size() && text_[after] == '<';
    if (!beforeAddress && !mailHeaderBefore(tokens_[i].start)) return false;
    if (covered(i) || covered(i + 1)) return false;
    const WordName s = nameOfWord(textOf(token(i)));
    if (s.surname == nullptr || s.writing == Writing::Small) return false;
    const WordName g = nameOfWord(textOf(token(i + 1)));
    if (g.writing != Writing::AsListed && g.writing != s.writing) return false;
    if (!makeAName(g, s, false)) return false;
    add(token(i + 1), g, token(i), s);
    cover(i);
    cover(i + 1);
    return true;
  }

  // "MUELLER/THOMAS MR", as tickets and bookings write a passenger: the
  // surname, a slash and the given names in capitals; a title after them
  // ("MR", "MRS") lets ordinary words be the name.
  bool surnameSlashGiven(size_t i) {
    const size_t end = tokens_[i].end;
    if (text_[end] != '/' || tokens_[i + 1].start != end + 1) return false;
    if (tokens_[i].start > 0 && (text_[tokens_[i].start - 1] == '/' || wordByte(text_[tokens_[i].start - 1]))) {
      return false;
    }
    const size_t after = tokens_[i + 1].end;
    if (after < text_.size() && text_[after] == '/') return false;
    if (covered(i) || covered(i + 1)) return false;
    const WordName s = nameOfWord(textOf(token(i)));
    const WordName g = nameOfWord(textOf(token(i + 1)));
    if (s.writing != Writing::Capitals || g.writing != Writing::Capitals) return false;
    bool titled = false;
    if (i + 2 < tokens_.size() && tokens_[i + 2].start == after + 1 && text_[after] == ' ') {
      static constexpr std::string_view kTitles[] = {"MR", "MRS", "MS", "MISS", "MSTR", "DR", "PROF"};
      const std::string_view next = textOf(token(i + 2));
      titled = std::find(std::begin(kTitles), std::end(kTitles), next) != std::end(kTitles);
    }
    if (!makeAName(g, s, true, !titled)) return false;
    add(token(i + 1), g, token(i), s);
    cover(i);
    cover(i + 1);
    return true;
  }

  // "Anna M. Schmidt": a given name, an initial and a listed surname.
  bool middleInitial(size_t i) {
    if (i + 2 >= tokens_.size()) return false;
    const Token& initial = tokens_[i + 1];
    if (initial.start != tokens_[i].end + 1 || text_[tokens_[i].end] != ' ') return false;
    const auto [cp, length] = decodeAt(text_, initial.start);
    if (initial.start + length != initial.end || !isCapital(cp)) return false;
    if (initial.end + 2 != tokens_[i + 2].start || text_.substr(initial.end, 2) != ". ") return false;
    if (covered(i) || covered(i + 2)) return false;
    const WordName g = nameOfWord(textOf(token(i)));
    if (g.given == nullptr || g.writing == Writing::Small) return false;
    const WordName s = nameOfWord(textOf(token(i + 2)));
    if (s.writing == Writing::Small || !makeAName(g, s, true)) return false;
    add(token(i), g, token(i + 2), s);
    cover(i);
    cover(i + 2);
    return true;
  }

  // Where a cell of a row begins just before `start` (after its quote, if
  // any) and ends just after `end`: at the start or end of the text, at a
  // separator, a bracket of an SQL row or a line break.
  bool wholeCells(size_t start, size_t end, char quote) const {
    if (quote != 0) {
      if (start == 0 || text_[start - 1] != quote || end >= text_.size() || text_[end] != quote) return false;
      --start;
      ++end;
    }
    if (start > 0 && text_[start - 1] == ' ') --start;
    if (end < text_.size() && text_[end] == ' ') ++end;
    const auto edge = [](char c) { return isCellSeparator(c) || c == '\n' || c == '\r'; };
    const bool opens = start == 0 || edge(text_[start - 1]) || text_[start - 1] == '(';
    const bool closes = end == text_.size() || edge(text_[end]) || text_[end] == ')';
    return opens && closes;
  }

  // "1003,Giulia,Rossi,", "('Jürgen', 'Müller',": a given name and a
  // listed surname, in either order, each a whole cell of a row, next to
  // each other.
  bool neighbouringCells(size_t i) {
    const std::string_view gap = text_.substr(tokens_[i].end, tokens_[i + 1].start - tokens_[i].end);
    size_t at = 0;
    char quote = 0;
    if (!gap.empty() && (gap[0] == '\'' || gap[0] == '"')) quote = gap[at++];
    if (at >= gap.size() || !isCellSeparator(gap[at++])) return false;
    // A space after the comma is what prose writes between given names;
    // a row of values writes one only between quoted ones.
    if (quote != 0 && at < gap.size() && gap[at] == ' ') ++at;
    if (quote != 0 && (at >= gap.size() || gap[at++] != quote)) return false;
    if (at != gap.size() || !wholeCells(tokens_[i].start, tokens_[i + 1].end, quote)) return false;
    if (covered(i) || covered(i + 1)) return false;
    const WordName a = nameOfWord(textOf(token(i)));
    if (a.given == nullptr && a.surname == nullptr) return false;
    const WordName b = nameOfWord(textOf(token(i + 1)));
    // The cells of one name share their writing: "Wolf;line" is none.
    if (a.writing != b.writing) return false;
    // The given name first, as rows mostly have it ("Laura,Walter"), else
    // the other way round ("Romano;Anna"): a row gives a name's words
    // side by side far more often than two given names.
    if (makeAName(a, b, true)) {
      add(token(i), a, token(i + 1), b);
    } else if (makeAName(b, a, true)) {
      add(token(i + 1), b, token(i), a);
    } else {
      return false;
    }
    cover(i);
    cover(i + 1);
    return true;
  }

  // The words of an identifier: the tokens joined by one "_" or ".", each
  // cut at its hyphens and where a capital follows a small letter, unless
  // the lexicons list it whole ("Hans-Peter", "McDonald").
  void joined() {
    std::vector<Word> words;
    std::vector<size_t> tokenOf;
    std::vector<bool> taken;
    // What the lexicons make of each word, looked up once however many
    // pairs it is asked for in.
    std::vector<std::optional<WordName>> names;
    const auto nameOf = [&](size_t k) -> const WordName& {
      if (!names[k]) names[k] = nameOfWord(textOf(words[k]));
      return *names[k];
    };
    for (size_t i = 0; i < tokens_.size();) {
      // Nearly every word of prose is one word alone: passed over before
      // anything is cut.
      if (!joinedToNext(i) && !mayHoldWords(i)) {
        ++i;
        continue;
      }
      words.clear();
      tokenOf.clear();
      size_t last = i;
      for (;; ++last) {
        cutWords(last, words, tokenOf);
        if (!joinedToNext(last)) break;
      }
      // A surname that is a given name too is taken only where no other
      // surname follows: "Anna_Maria_Schmidt" is Maria Schmidt, with Anna
      // left to the rules for given names.
      taken.assign(words.size(), false);
      names.assign(words.size(), std::nullopt);
      for (const bool surnameMayBeGiven : {false, true}) {
        for (size_t k = 0; k + 1 < words.size(); ++k) {
          if (taken[k] || taken[k + 1] || covered(tokenOf[k]) || covered(tokenOf[k + 1])) continue;
          const WordName& g = nameOf(k);
          if (g.given == nullptr) continue;
          const WordName& s = nameOf(k + 1);
          // Constants in capitals are made of ordinary words ("MAX_CONN",
          // "WILL_RETRY") far more often than of a name.
          const bool strict = words[k + 1].joinedBy == 'A' ||
                              (g.writing == Writing::Capitals && s.writing == Writing::Capitals);
          if (!makeAName(g, s, surnameMayBeGiven, strict)) continue;
          // "Elisha-Kamiya" with capitals is a double name; only a slug
          // ("anna-schmidt") joins a given name and a surname by a hyphen.
          if (words[k + 1].joinedBy == '-' && (g.writing != Writing::Small || s.writing != Writing::Small)) continue;
          add(words[k], g, words[k + 1], s);
          taken[k] = taken[k + 1] = true;
          ++k;
        }
      }
      // "Rückruf_Schmidt_Anna.txt": the surname first, where it is no given
      // name and neither word is an ordinary one.
      for (size_t k = 0; k + 1 < words.size(); ++k) {
        if (taken[k] || taken[k + 1] || covered(tokenOf[k]) || covered(tokenOf[k + 1])) continue;
        if (words[k + 1].joinedBy != '_' && words[k + 1].joinedBy != '.') continue;
        const WordName& s = nameOf(k);
        if (s.surname == nullptr || s.given != nullptr) continue;
        const WordName& g = nameOf(k + 1);
        if (!makeAName(g, s, false, true)) continue;
        add(words[k + 1], g, words[k], s);
        taken[k] = taken[k + 1] = true;
        ++k;
      }
      for (size_t k = 0; k < words.size(); ++k) {
        if (taken[k]) cover(tokenOf[k]);
      }
      i = last + 1;
    }
  }

  // Whether token i and the next are joined by one "_" or ".".
  bool joinedToNext(size_t i) const {
    if (i + 1 >= tokens_.size()) return false;
    const size_t end = tokens_[i].end;
    return tokens_[i + 1].start == end + 1 && (text_[end] == '_' || text_[end] == '.');
  }

  // Whether a token may hold more than one word: a hyphen, or a capital
  // after its first letter.
  // Asked of every word of a text: eight bytes at a time, as words are
  // mostly that short.
  bool mayHoldWords(size_t i) const {
    const size_t to = tokens_[i].end;
    if (to - tokens_[i].start < 4) return false;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    for (size_t p = tokens_[i].start + 1; p < to;) {
      const size_t n = std::min<size_t>(8, to - p);
      uint64_t v = 0;
      std::memcpy(&v, text_.data() + p, p + 8 <= text_.size() ? 8 : n);
      if constexpr (std::endian::native == std::endian::little) {
        if (n < 8) v &= (uint64_t{1} << (8 * n)) - 1;
      }
      if (std::endian::native != std::endian::little || (v & kHighs) != 0) {
        for (size_t q = p; q < p + n; ++q) {
          const auto c = static_cast<unsigned char>(text_[q]);
          if (c == '-' || (c >= 'A' && c <= 'Z')) return true;
          if (c >= 0xC3 && c <= 0xC5 && isCapital(decodeAt(text_, q).first)) return true;
        }
      } else {
        // Any byte equal to '-', any byte from 'A' to 'Z' (all bytes below 0x80).
        const uint64_t hyphens = v ^ (kOnes * '-');
        const uint64_t hyphen = (hyphens - kOnes) & ~hyphens & kHighs;
        const uint64_t capital = ((kOnes * (127 + 'Z' + 1)) - v) & ~v & (v + kOnes * (127 - ('A' - 1))) & kHighs;
        if ((hyphen | capital) != 0) return true;
      }
      p += n;
    }
    return false;
  }

  // Only an identifier of more than one word is worth looking at: a plain
  // word is cut no further.
  void cutWords(size_t i, std::vector<Word>& words, std::vector<size_t>& tokenOf) const {
    const Token& t = tokens_[i];
    const Lookup* l = t.lookup != 0 ? &lists_.lookups[t.lookup - 1] : nullptr;
    char joiner = i > 0 && tokens_[i - 1].end + 1 == t.start ? text_[t.start - 1] : ' ';
    if (l != nullptr && (l->givenLen != 0 || l->surnameLen != 0)) {
      words.push_back({t.start, t.end, joiner});
      tokenOf.push_back(i);
      return;
    }
    size_t from = t.start;
    uint32_t before = 0;
    for (size_t p = t.start; p < t.end;) {
      const auto [cp, len] = decodeAt(text_, p);
      if (cp == '-' || (isCapital(cp) && isSmallLetter(before))) {
        if (p > from) {
          words.push_back({from, p, joiner});
          tokenOf.push_back(i);
        }
        from = cp == '-' ? p + 1 : p;
        joiner = cp == '-' ? '-' : 'A';
      }
      before = cp;
      p += len;
    }
    if (t.end > from) {
      words.push_back({from, t.end, joiner});
      tokenOf.push_back(i);
    }
  }

  std::string_view text_;
  ScanLists& lists_;
  std::vector<Token>& tokens_;
};

}  // namespace

void addPersonWords(ScanLists& lists, std::string_view text, WordSpan given, std::string_view givenListed,
                    Writing givenWriting, WordSpan surname, std::string_view surnameListed, Writing surnameWriting,
                    uint8_t languages) {
  const std::string whole = std::string(givenListed) + " " + std::string(surnameListed);
  const auto listed = [&](WordSpan w, std::string_view form) {
    return text.substr(w.start, w.end - w.start) == form ? std::string() : std::string(form);
  };
  lists.matches.push_back({given.start, given.end, "PERSON", SurrogateKind::GivenName, languages, true, givenWriting,
                           listed(given, givenListed), whole, 0});
  lists.matches.push_back({surname.start, surname.end, "PERSON", SurrogateKind::Surname, languages, true,
                           surnameWriting, listed(surname, surnameListed), whole, 1});
}

void findNamesWrittenApart(std::string_view text, ScanLists& lists) { Apart(text, lists).run(); }

}  // namespace velmora::gazetteer
