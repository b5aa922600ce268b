#include "detect/gazetteer_detector.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <unordered_map>

#include "detect/anchor.h"
#include "detect/lexicon.h"
#include "detect/realistic_surrogate.h"
#include "detect/surrogate.h"

namespace velmora {
namespace {

bool isWordChar(uint32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x1E00 && cp <= 0x1EFF);
}

bool isCapital(uint32_t cp) {
  return (cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ||
         (cp >= 0x100 && cp <= 0x17F && cp % 2 == 0);
}

bool isJapaneseIdeograph(uint32_t cp) {
  return cp == 0x3005 || cp == 0x3007 || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2FA1F);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isAsciiWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// decodeUtf8At with the ASCII case inline: most of a text is ASCII.
inline std::pair<uint32_t, size_t> decodeAt(std::string_view text, size_t pos) {
  if (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) {
    return {static_cast<unsigned char>(text[pos]), 1};
  }
  return decodeUtf8At(text, pos);
}

// The code point that ends at byte p (p > 0).
uint32_t codePointBefore(std::string_view text, size_t p) {
  size_t q = p - 1;
  for (int k = 0; k < 3 && q > 0 && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80; ++k) --q;
  return decodeUtf8At(text, q).first;
}

bool wordCharAt(std::string_view text, size_t p) {
  const auto [cp, len] = decodeAt(text, p);
  return len > 0 && isWordChar(cp);
}

// Positions fit 32 bits: detect leaves longer texts to the user values.
struct Token {
  uint32_t start;
  uint32_t end;
  uint32_t lookup;  // 1 + index into the lookups, 0 = no phrase at all
};

// The longest phrase of each lexicon that starts at a token.
struct Lookup {
  const LexiconEntry* given = nullptr;
  const LexiconEntry* surname = nullptr;
  const LexiconEntry* place = nullptr;
  uint8_t givenLen = 0;
  uint8_t surnameLen = 0;
  uint8_t placeLen = 0;
};

struct GazetteerMatch {
  size_t start;
  size_t end;
  const char* type;
  SurrogateKind kind;
  uint8_t languages;
  bool positional;
};

// The most tokens whose list a detection leaves allocated for the next one.
constexpr size_t kKeptTokens = size_t{1} << 19;

// Fills `tokens` (emptied first) with the words of the text.
void tokenize(std::string_view text, std::vector<Token>& tokens) {
  tokens.clear();
  tokens.reserve(text.size() / 6 + 16);
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    // Separators that are plain ASCII go by in a tight loop.
    while (pos < n && static_cast<unsigned char>(text[pos]) < 0x80 && !isAsciiWordByte(text[pos])) ++pos;
    if (pos >= n) break;
    auto [cp, len] = decodeAt(text, pos);
    if (len == 0) len = 1;
    if (!isWordChar(cp)) {
      pos += len;
      continue;
    }
    const size_t start = pos;
    pos += len;
    while (pos < n) {
      // Plain ASCII letters and digits, the bulk of a word, in a tight loop.
      while (pos < n && isAsciiWordByte(text[pos])) ++pos;
      if (pos >= n) break;
      const auto [next, nextLen] = decodeAt(text, pos);
      if (isWordChar(next)) {
        pos += nextLen;
        continue;
      }
      if ((next == '-' || next == '\'') && pos + 1 < n) {
        const auto [after, afterLen] = decodeAt(text, pos + 1);
        if (isWordChar(after)) {
          pos += 1 + afterLen;
          continue;
        }
      }
      break;
    }
    tokens.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(pos), 0});
  }
}

// The first word of every lexicon entry, with a bit for each lexicon that
// has entries beginning with it (1 given names, 2 surnames, 4 places): a
// token that is none of them starts no phrase, which spares most capitalised
// words their bisections.
const std::unordered_map<std::string_view, uint8_t>& firstWords() {
  static const std::unordered_map<std::string_view, uint8_t> words = [] {
    std::unordered_map<std::string_view, uint8_t> all;
    const std::span<const LexiconEntry> lexicons[] = {givenNameLexicon(), surnameLexicon(), placeLexicon()};
    for (size_t k = 0; k < 3; ++k) {
      for (const LexiconEntry& e : lexicons[k]) {
        std::string_view first = e.text;
        for (size_t p = 0; p < first.size();) {
          const auto [cp, len] = decodeAt(first, p);
          if (!isWordChar(cp) && cp != '-' && cp != '\'') {
            first = first.substr(0, p);
            break;
          }
          p += len;
        }
        all[first] |= static_cast<uint8_t>(1u << k);
      }
    }
    return all;
  }();
  return words;
}

// The longest phrase of up to three tokens from token i that the lexicon
// holds. Phrases keep their separators as written.
void longestPhrase(std::span<const LexiconEntry> lexicon, std::string_view text, const std::vector<Token>& tokens,
                   size_t i, const LexiconEntry*& entry, uint8_t& length) {
  const std::string_view first = text.substr(tokens[i].start, tokens[i].end - tokens[i].start);
  // Every entry that a phrase from here could equal begins with the first
  // token; when the lexicon has none, no phrase needs looking up.
  const auto it = std::lower_bound(lexicon.begin(), lexicon.end(), first,
                                   [](const LexiconEntry& e, std::string_view t) { return e.text < t; });
  if (it == lexicon.end() || !it->text.starts_with(first)) return;
  const std::span<const LexiconEntry> rest(it, lexicon.end());
  for (size_t v = std::min<size_t>(3, tokens.size() - i); v >= 1; --v) {
    const std::string_view phrase = text.substr(tokens[i].start, tokens[i + v - 1].end - tokens[i].start);
    if (const LexiconEntry* e = findLexiconEntry(rest, phrase)) {
      entry = e;
      length = static_cast<uint8_t>(v);
      return;
    }
  }
}

class Scan {
 public:
  Scan(std::string_view text, std::vector<Token>& tokens) : text_(text), tokens_(tokens) {
    tokenize(text, tokens_);
    covered_.assign(tokens_.size(), false);
    for (size_t i = 0; i < tokens_.size(); ++i) {
      const std::string_view t = tokenText(i);
      if (t.size() == 5 && std::all_of(t.begin(), t.end(), isDigit)) postalCodes_.push_back(i);
      if (!isCapital(decodeAt(text, tokens_[i].start).first) && t != "von" && t != "zu") continue;
      // Every rule starts at a token with a phrase or at an honorific, and
      // honorifics begin with capitals; the rules walk only these tokens.
      if (const size_t h = honorificLengthAt(text, tokens_[i].start); h != 0) honorifics_.push_back({i, h});
      const auto first = firstWords().find(t);
      if (first == firstWords().end()) continue;
      Lookup l;
      if (first->second & 1) longestPhrase(givenNameLexicon(), text, tokens_, i, l.given, l.givenLen);
      if (first->second & 2) longestPhrase(surnameLexicon(), text, tokens_, i, l.surname, l.surnameLen);
      if (first->second & 4) longestPhrase(placeLexicon(), text, tokens_, i, l.place, l.placeLen);
      if (l.given == nullptr && l.surname == nullptr && l.place == nullptr) continue;
      lookups_.push_back(l);
      tokens_[i].lookup = static_cast<uint32_t>(lookups_.size());
      starts_.push_back(i);
    }
  }

  void findPersons() {
    fullNames();
    afterHonorifics();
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

  const Lookup& lookup(size_t i) const {
    static const Lookup none;
    return tokens_[i].lookup == 0 ? none : lookups_[tokens_[i].lookup - 1];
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

  // The token that starts exactly at byte p, or npos.
  size_t tokenAt(size_t p) const {
    const auto it = std::lower_bound(tokens_.begin(), tokens_.end(), p,
                                     [](const Token& t, size_t q) { return t.start < q; });
    return it != tokens_.end() && it->start == p ? static_cast<size_t>(it - tokens_.begin()) : std::string_view::npos;
  }

  // Skips at most two spaces; npos when there are more.
  size_t skipSpaces(size_t p) const {
    size_t q = p;
    while (q < text_.size() && text_[q] == ' ') ++q;
    return q - p > 2 ? std::string_view::npos : q;
  }

  void add(size_t first, size_t last, const char* type, SurrogateKind kind, uint8_t languages, bool positional) {
    matches_.push_back({tokens_[first].start, tokens_[last].end, type, kind, languages, positional});
    for (size_t k = first; k <= last; ++k) covered_[k] = true;
  }

  void fullNames() {
    for (const size_t i : starts_) {
      if (i + 1 >= tokens_.size()) break;
      const Lookup& g = lookup(i);
      const Lookup& s = lookup(i + 1);
      if (covered_[i] || g.givenLen != 1 || s.surnameLen == 0 || !smallGap(i, i + 1)) continue;
      add(i, i + s.surnameLen, "PERSON", SurrogateKind::FullName, g.given->languages & s.surname->languages, false);
    }
  }

  // The name after an honorific and any further honorifics or role words.
  void afterHonorifics() {
    const auto roleWords = roleWordList();
    for (const auto& [i, h] : honorifics_) {
      size_t pos = tokens_[i].start + h;
      for (int element = 0; element < 6; ++element) {
        const size_t q = skipSpaces(pos);
        if (q == std::string_view::npos) break;
        if (const size_t more = honorificLengthAt(text_, q); more != 0) {
          pos = q + more;
          continue;
        }
        const size_t j = tokenAt(q);
        if (j == std::string_view::npos || !lexiconContains(roleWords, tokenText(j))) break;
        pos = tokens_[j].end;
        if (pos < text_.size() && text_[pos] == '.') ++pos;
      }
      const size_t q = skipSpaces(pos);
      if (q == std::string_view::npos) continue;
      const size_t j = tokenAt(q);
      if (j == std::string_view::npos || lexiconContains(roleWords, tokenText(j)) ||
          honorificLengthAt(text_, q) != 0) {
        continue;
      }
      if (!addLexiconName(j) && looksLikeUnknownSurname(j)) add(j, j, "PERSON", SurrogateKind::Surname, 0, false);
    }
  }

  // The surname (else the given name) the lexicon has at token j, as a
  // PERSON find; false when it has neither.
  bool addLexiconName(size_t j) {
    const Lookup& l = lookup(j);
    if (l.surnameLen > 0) {
      add(j, j + l.surnameLen - 1, "PERSON", SurrogateKind::Surname, l.surname->languages,
          (l.surname->flags & kFlagAmbiguous) != 0);
      return true;
    }
    if (l.givenLen > 0) {
      add(j, j + l.givenLen - 1, "PERSON", SurrogateKind::GivenName, l.given->languages,
          (l.given->flags & kFlagAmbiguous) != 0);
      return true;
    }
    return false;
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
    for (const size_t i : starts_) {
      if (covered_[i] || tokens_[i].lookup == 0) continue;
      const std::string_view after = text_.substr(tokens_[i].end);
      // The six honorifics all begin with a byte of 0xE3 or above.
      if (after.empty() || static_cast<unsigned char>(after[0]) < 0xE3) continue;
      const bool honorific = std::any_of(honorificList().begin(), honorificList().end(), [&](const Honorific& h) {
        return h.afterName && static_cast<unsigned char>(h.text.front()) >= 0x80 && after.starts_with(h.text);
      });
      if (!honorific) continue;
      addLexiconName(i);
    }
  }

  void loneGivenNames() {
    for (const size_t i : starts_) {
      const Lookup& l = lookup(i);
      if (covered_[i] || l.givenLen != 1 || (l.given->flags & kFlagAmbiguous) != 0) continue;
      const std::string_view name = l.given->text;
      const size_t codePoints = static_cast<size_t>(std::count_if(
          name.begin(), name.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
      if (codePoints < 4) continue;
      // "Greta Xylophon": a capitalised word no lexicon knows makes the
      // given name part of something else.
      if (i + 1 < tokens_.size() && smallGap(i, i + 1)) {
        const Lookup& next = lookup(i + 1);
        if (next.givenLen == 0 && next.surnameLen == 0 && isCapital(decodeAt(text_, tokens_[i + 1].start).first)) {
          continue;
        }
      }
      add(i, i, "PERSON", SurrogateKind::GivenName, l.given->languages, false);
    }
  }

  bool nearPostalCode(size_t start, size_t end) const {
    for (size_t p : postalCodes_) {
      if (tokens_[p].start <= end + 24 && tokens_[p].end + 24 >= start) return true;
    }
    return false;
  }

  bool afterPreposition(size_t i) const {
    if (i == 0 || !smallGap(i - 1, i)) return false;
    const std::string_view word = tokenText(i - 1);
    if (lexiconContains(prepositionList(), word)) return true;
    std::string lowered(word);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return lexiconContains(prepositionList(), lowered);
  }

  void latinCities() {
    for (const size_t i : starts_) {
      const Lookup& l = lookup(i);
      if (covered_[i] || l.placeLen == 0 || (l.place->flags & kFlagJapaneseScript) != 0) continue;
      const size_t last = i + l.placeLen - 1;
      const bool ambiguous = (l.place->flags & kFlagAmbiguous) != 0;
      if (!nearPostalCode(tokens_[i].start, tokens_[last].end) && (ambiguous || !afterPreposition(i))) continue;
      add(i, last, "CITY", SurrogateKind::City, l.place->languages, ambiguous);
    }
  }

  // Each Japanese-script city once, at its first occurrence that a particle
  // or place suffix follows and no other ideograph precedes.
  void japaneseScriptCities() {
    std::vector<const LexiconEntry*> entries;
    bool lead[256] = {};
    for (const LexiconEntry& e : placeLexicon()) {
      if ((e.flags & kFlagJapaneseScript) == 0) continue;
      entries.push_back(&e);
      lead[static_cast<unsigned char>(e.text.front())] = true;
    }
    std::vector<size_t> found(entries.size(), std::string_view::npos);
    size_t open = entries.size();
    for (size_t p = 0; p < text_.size() && open > 0; ++p) {
      // Eight ASCII bytes at a time: no Japanese name begins among them.
      while (p + 8 <= text_.size()) {
        uint64_t word;
        memcpy(&word, text_.data() + p, 8);
        if ((word & 0x8080808080808080ull) != 0) break;
        p += 8;
      }
      if (p >= text_.size()) break;
      if (!lead[static_cast<unsigned char>(text_[p])]) continue;
      for (size_t k = 0; k < entries.size(); ++k) {
        const std::string_view name = entries[k]->text;
        if (found[k] != std::string_view::npos || text_[p] != name[0] || p + 1 >= text_.size() ||
            text_[p + 1] != name[1] || text_.compare(p, name.size(), name) != 0) {
          continue;
        }
        const std::string_view after = text_.substr(p + name.size());
        const auto suffixes = japaneseSuffixList();
        if (std::none_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return after.starts_with(s); })) {
          continue;
        }
        if (p > 0 && isJapaneseIdeograph(codePointBefore(text_, p))) continue;
        found[k] = p;
        --open;
      }
    }
    for (size_t k = 0; k < entries.size(); ++k) {
      if (found[k] == std::string_view::npos) continue;
      matches_.push_back({found[k], found[k] + entries[k]->text.size(), "CITY", SurrogateKind::JapaneseScriptCity,
                          entries[k]->languages, false});
    }
  }

  std::string_view text_;
  std::vector<Token>& tokens_;
  std::vector<Lookup> lookups_;
  std::vector<size_t> postalCodes_;
  std::vector<size_t> starts_;  // tokens where a phrase starts, in order
  std::vector<std::pair<size_t, size_t>> honorifics_;  // token and honorific length
  std::vector<bool> covered_;
  std::vector<GazetteerMatch> matches_;
};

}  // namespace

std::pair<uint32_t, size_t> decodeUtf8At(std::string_view text, size_t pos) {
  if (pos >= text.size()) return {0, 0};
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};
  size_t len;
  uint32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return {lead, 1};
  }
  if (pos + len > text.size()) return {lead, 1};
  for (size_t k = 1; k < len; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[pos + k]);
    if ((c & 0xC0) != 0x80) return {lead, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

size_t honorificLengthAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  // Every honorific before a name begins with one of these capitals.
  switch (text[pos]) {
    case 'A': case 'D': case 'F': case 'H': case 'I': case 'L': case 'M': case 'P': case 'R': case 'S':
      break;
    default:
      return 0;
  }
  if (pos > 0 && isWordChar(codePointBefore(text, pos))) return 0;
  const std::string_view rest = text.substr(pos);
  size_t best = 0;
  for (const Honorific& h : honorificList()) {
    if (h.afterName || h.text.size() <= best || h.text.size() > rest.size() || h.text[1] != rest[1] ||
        !rest.starts_with(h.text)) {
      continue;
    }
    if (h.text.back() != '.' && wordCharAt(text, pos + h.text.size())) continue;
    best = h.text.size();
  }
  if (best > 4) return best;
  if (rest.starts_with("Herrn") && !wordCharAt(text, pos + 5)) return 5;
  return best;
}

std::string gazetteerDescription() {
  char buf[128];
  std::snprintf(buf, sizeof buf, "on-device gazetteer (%zu given names, %zu surnames, %zu places)",
                givenNameLexicon().size(), surnameLexicon().size(), placeLexicon().size());
  return buf;
}

GazetteerDetector::GazetteerDetector(bool persons, bool places) : detectPersons(persons), detectPlaces(places) {}

GazetteerDetector::~GazetteerDetector() = default;

std::vector<DetectedEntity> GazetteerDetector::detect(std::string_view text, const Vault* vault) {
  std::vector<DetectedEntity> candidates = findUserValues(text);
  if (text.empty() || text.size() > UINT32_MAX) return anchorAndResolve(text, candidates);

  // The token list of a long text runs to megabytes; the worker keeps one
  // and reuses it, so a detection does not fault in fresh pages every time.
  // Past a few megabytes it is given back.
  thread_local std::vector<Token> tokens;
  Scan scan(text, tokens);
  if (detectPersons) scan.findPersons();
  if (detectPlaces) scan.findPlaces();
  const std::vector<GazetteerMatch>& matches = scan.matches();
  if (tokens.capacity() > kKeptTokens) std::vector<Token>().swap(tokens);

  // "Schmidt" after "Herr" adds nothing once "Hans Schmidt" was found.
  std::set<std::string_view, std::less<>> wordsOfLonger;
  for (const GazetteerMatch& m : matches) {
    const std::string_view t = text.substr(m.start, m.end - m.start);
    if (t.find(' ') == std::string_view::npos) continue;
    for (size_t from = 0; from <= t.size();) {
      const size_t space = std::min(t.find(' ', from), t.size());
      wordsOfLonger.insert(t.substr(from, space - from));
      from = space + 1;
    }
  }

  std::set<std::string_view, std::less<>> emitted;
  std::vector<std::string> used;
  // A replacement used again (a name found twice) adds nothing to the
  // checks, so the list keeps each once.
  std::set<std::string_view, std::less<>> inUsed;
  candidates.reserve(candidates.size() + matches.size());
  std::unordered_map<std::string_view, std::string> chosen;
  // A long text is indexed once for the many names the choices try.
  std::optional<TextOccurrences> occurrences;
  constexpr size_t kIndexFrom = 64 * 1024;
  for (const GazetteerMatch& m : matches) {
    const std::string_view t = text.substr(m.start, m.end - m.start);
    if (emitted.contains(t) && !m.positional) continue;
    if (wordsOfLonger.contains(t)) continue;
    auto it = chosen.find(t);
    if (it == chosen.end()) {
      if (!occurrences && text.size() >= kIndexFrom) occurrences.emplace(text);
      std::string replacement =
          pickFromPool(m.kind, t, m.languages, vault, text, used, occurrences ? &*occurrences : nullptr);
      // A found name always leaves replaced: when no lexicon entry is
      // acceptable, the obviously fake form stands in.
      if (replacement.empty()) replacement = makeSurrogate(m.type, t);
      it = chosen.emplace(t, std::move(replacement)).first;
    }
    DetectedEntity entity;
    entity.text = std::string(t);
    entity.type = m.type;
    entity.start = m.start;
    entity.end = m.end;
    entity.surrogate = it->second;
    entity.source = "gazetteer";
    entity.positional = m.positional;
    if (inUsed.insert(it->second).second) used.push_back(it->second);
    emitted.insert(t);
    candidates.push_back(std::move(entity));
  }
  return anchorAndResolve(text, candidates);
}

}  // namespace velmora
