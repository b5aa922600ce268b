// Expanding a pair list: the other writings of a person's name and of a
// coded value, and the words of a name on their own.
#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "detect/lexicon.h"
#include "detect/text_set.h"
#include "protect/coded_writings.h"
#include "protect/number_writings.h"
#include "detect/letter_case.h"
#include "detect/text_split.h"
#include "detect/visible_text.h"
#include "protect/restore_automaton.h"

namespace velmora {
namespace {

bool isNameParticle(std::string_view part) {
  static constexpr std::string_view kParticles[] = {
      "von", "van", "de", "der", "den", "del", "di", "du", "da", "das",
      "dos", "la",  "le", "el",  "bin", "ibn", "af", "zu", "ter", "ten"};
  std::string lowered(part);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(std::begin(kParticles), std::end(kParticles), lowered) != std::end(kParticles);
}

// A part made only of digits and punctuation is a fragment of a number, not
// a name: "555" alone in a reply must not turn into part of a phone number.
// Bytes above 0x7F count as letters so that names in other scripts expand.
bool hasLetter(std::string_view part) {
  return std::any_of(part.begin(), part.end(), [](char c) {
    const auto byte = static_cast<uint8_t>(c);
    return byte >= 0x80 || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
  });
}

// A word of a name worth replacing on its own: not an initial, a particle or
// a fragment of a number.
bool isNamePart(std::string_view part) { return part.size() > 2 && hasLetter(part) && !isNameParticle(part); }

// A word that begins with a small Latin letter ("urban", "émile"). Scripts
// without capitals never do.
bool beginsSmall(std::string_view word) {
  if (word.empty()) return false;
  const auto b0 = static_cast<uint8_t>(word[0]);
  if (b0 < 0x80) return b0 >= 'a' && b0 <= 'z';
  if ((b0 & 0xE0) != 0xC0 || word.size() < 2) return false;
  const uint32_t cp = (b0 & 0x1Fu) << 6 | (static_cast<uint8_t>(word[1]) & 0x3Fu);
  return (cp >= 0xDF && cp <= 0xFF && cp != 0xF7) || (cp >= 0x100 && cp <= 0x17F && cp % 2 == 1);
}

}  // namespace

std::vector<std::string_view> namePartViews(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t space = std::min(text.find(' ', pos), text.size());
    if (space > pos) parts.push_back(text.substr(pos, space - pos));
    pos = space + 1;
  }
  return parts;
}

namespace {

// A word that is also an ordinary word of the names' languages ("Will",
// "Rose"): written small it is that word far more often than the name.
bool isOrdinaryWord(std::string_view word) { return isAlsoOrdinaryWord(word); }

// The pattern in the other writings a name is met in, each replaced in the
// same writing: all capitals, all small, each word with a capital first.
// `lone`: a word of a name standing alone, which is not taken all small
// where it is an ordinary word.
void addWritings(std::vector<RestorePattern>& out, const RestorePattern& pattern, bool lone) {
  const size_t first = out.size();
  const auto add = [&](std::string from, std::string to) {
    if (from == pattern.from) return;
    for (size_t k = first; k < out.size(); ++k) {
      if (out[k].from == from) return;
    }
    out.push_back({std::move(from), std::move(to), true, false});
  };
  add(upperCase(pattern.from), upperCase(pattern.to));
  // The capital of ß is SS: "WEISS" is Weiß in capitals as often as "WEIß".
  if (std::string capitals = upperCase(pattern.from); capitals.find("\xC3\x9F") != std::string::npos) {
    for (size_t at = capitals.find("\xC3\x9F"); at != std::string::npos; at = capitals.find("\xC3\x9F", at)) {
      capitals.replace(at, 2, "SS");
    }
    add(std::move(capitals), upperCase(pattern.to));
  }
  if (!lone || (!isOrdinaryWord(pattern.from) && !isOrdinaryWord(pattern.to))) {
    add(lowerCase(pattern.from), lowerCase(pattern.to));
  }
  add(titleCase(pattern.from), titleCase(pattern.to));
}

// "A. Schmidt" for "Anna Schmidt": the first word cut to its first letter
// and a dot; empty for a name of one word or one that starts with no letter.
std::string withInitial(std::string_view name) {
  const size_t space = name.find(' ');
  if (space == std::string_view::npos || space == 0) return {};
  const auto lead = static_cast<uint8_t>(name[0]);
  const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  if (length >= space || !hasLetter(name.substr(0, length))) return {};
  return std::string(name.substr(0, length)) + "." + std::string(name.substr(space));
}

}  // namespace

namespace {

// A value written with layout characters (a no-break space, a soft hyphen)
// is met in its plain writing too: a rewrite gives it the plain writing of
// its replacement, a restore gives back the value as it was written.
std::optional<RestorePattern> plainWritingPattern(const RestorePattern& pattern, NamePartsFor use) {
  if (use == NamePartsFor::Labels || !holdsLayoutCharacter(pattern.from)) return std::nullopt;
  RestorePattern plain = pattern;
  plain.from = plainReading(pattern.from);
  if (use == NamePartsFor::Rewrite) plain.to = plainReading(pattern.to);
  plain.personName = false;
  return plain;
}

}  // namespace

std::vector<RestorePattern> nameWritingPatterns(const RestorePattern& pattern, NamePartsFor use) {
  std::optional<RestorePattern> plain = plainWritingPattern(pattern, use);
  // A value that stood as a JSON number went out in its number writing.
  std::optional<RestorePattern> number =
      use == NamePartsFor::Restore ? numberWritingPattern(pattern) : std::nullopt;
  if (pattern.wholeToken && use == NamePartsFor::Restore) {
    std::vector<RestorePattern> coded = codedWritingPatterns(pattern);
    if (plain) coded.push_back(std::move(*plain));
    if (number) coded.push_back(std::move(*number));
    return coded;
  }
  std::vector<RestorePattern> writings;
  if (plain) writings.push_back(std::move(*plain));
  if (number) writings.push_back(std::move(*number));
  // A name of one word is a lone word too: "Line" known leaves "line" as it is.
  if (pattern.personName && use != NamePartsFor::Labels) {
    addWritings(writings, pattern, pattern.from.find(' ') == std::string::npos);
  }
  // A model signs or abbreviates with the given name's initial: the
  // person's own initial comes back with the surname.
  if (pattern.personName && use == NamePartsFor::Restore) {
    std::string from = withInitial(pattern.from);
    std::string to = withInitial(pattern.to);
    if (!from.empty() && !to.empty()) writings.push_back({std::move(from), std::move(to), true, false});
  }
  return writings;
}

std::vector<RestorePattern> nameWordPatterns(const RestorePattern& pattern, NamePartsFor use) {
  std::vector<RestorePattern> parts;
  // A word of a place or of a user's own value is an ordinary word too
  // ("Das Bad ist neu" beside Bad Homburg): only a person is named by one
  // word of the name.
  if (!pattern.personName) return parts;
  const bool restoring = use == NamePartsFor::Restore;
  // A name written with a no-break space has its words all the same.
  std::string plainFrom;
  std::string plainTo;
  if (holdsLayoutCharacter(pattern.from)) plainFrom = plainReading(pattern.from);
  if (holdsLayoutCharacter(pattern.to)) plainTo = plainReading(pattern.to);
  const auto from_parts = namePartViews(plainFrom.empty() ? std::string_view(pattern.from) : plainFrom);
  const auto to_parts = namePartViews(plainTo.empty() ? std::string_view(pattern.to) : plainTo);
  const auto& name = restoring ? to_parts : from_parts;
  const auto& stand_in = restoring ? from_parts : to_parts;
  if (name.size() < 2 || name.size() > 4 || stand_in.empty()) return parts;
  const auto addWord = [&](RestorePattern word) {
    parts.push_back(std::move(word));
    if (use != NamePartsFor::Labels) addWritings(parts, RestorePattern(parts.back()), true);
  };
  if (use != NamePartsFor::Labels && stand_in.size() == name.size()) {
    for (size_t k = 0; k < from_parts.size(); ++k) {
      // A pseudonym's word is restored only as the capitalised name it is:
      // the provider's own small "urban" is no name.
      if (restoring && beginsSmall(from_parts[k])) continue;
      if (isNamePart(from_parts[k])) addWord({std::string(from_parts[k]), std::string(to_parts[k]), true});
      // "Weber" after "Anna Schmidt-Weber": a part of a hyphenated word
      // takes the matching part of the replacement's word.
      const std::vector<std::string_view> from_pieces = splitAt(from_parts[k], '-');
      const std::vector<std::string_view> to_pieces = splitAt(to_parts[k], '-');
      if (from_pieces.size() < 2 || from_pieces.size() != to_pieces.size()) continue;
      for (size_t j = 0; j < from_pieces.size(); ++j) {
        if (to_pieces[j].empty() || (restoring && beginsSmall(from_pieces[j]))) continue;
        if (isNamePart(from_pieces[j])) addWord({std::string(from_pieces[j]), std::string(to_pieces[j]), true});
      }
    }
    return parts;
  }
  // No word of the replacement answers to each word of the name (a
  // one-word fallback, a label): a word takes the whole replacement,
  // numbered by its place so that a restore gives back that word alone; a
  // label is never restored and is taken as it is.
  const std::string& whole = restoring ? pattern.from : pattern.to;
  for (size_t k = 0; k < name.size(); ++k) {
    if (!isNamePart(name[k])) continue;
    std::string token = use == NamePartsFor::Labels ? whole : whole + "-" + std::to_string(k + 1);
    if (restoring) {
      addWord({std::move(token), std::string(name[k]), true});
    } else {
      addWord({std::string(name[k]), std::move(token), true});
    }
  }
  return parts;
}

bool guessedWriting(const RestorePattern& whole, const RestorePattern& derived, NamePartsFor use) {
  if (use == NamePartsFor::Restore && whole.personName && derived.to.find("ss") != std::string::npos &&
      whole.to.find("SS") != std::string::npos && upperCase(whole.to) == whole.to) {
    return true;
  }
  return derived.from.size() < whole.from.size() && holdsLayoutCharacter(whole.from) &&
         derived.from == plainReading(whole.from);
}

std::vector<RestorePattern> namePartPatterns(const RestorePattern& pattern, NamePartsFor use) {
  std::vector<RestorePattern> parts = nameWritingPatterns(pattern, use);
  std::vector<RestorePattern> words = nameWordPatterns(pattern, use);
  parts.insert(parts.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  return parts;
}

std::vector<RestorePattern> expandRestorePatterns(std::vector<RestorePattern>&& patterns, NamePartsFor use,
                                                  std::vector<PatternOrigin>& origins) {
  std::vector<RestorePattern> result = std::move(patterns);
  const size_t given = result.size();
  // Room for every pattern a name can add, so that the list is not moved as
  // it grows: five other writings of the name (SS for ß and the initial
  // among them), and up to four words with four writings each.
  size_t room = 0;
  for (const RestorePattern& pattern : result) {
    if (pattern.wholeToken && use == NamePartsFor::Restore) room += kMaxCodedWritings;
    if (use == NamePartsFor::Restore && isPlainJsonInteger(pattern.to)) room += 1;
    const bool layout = holdsLayoutCharacter(pattern.from);
    room += layout ? 1 : 0;
    if (!pattern.personName) continue;
    const std::string plainFrom = layout ? plainReading(pattern.from) : std::string();
    const std::string plainTo = holdsLayoutCharacter(pattern.to) ? plainReading(pattern.to) : std::string();
    const std::string_view from = layout ? std::string_view(plainFrom) : std::string_view(pattern.from);
    const std::string_view to = plainTo.empty() ? std::string_view(pattern.to) : std::string_view(plainTo);
    const auto spaces = std::max(std::count(from.begin(), from.end(), ' '), std::count(to.begin(), to.end(), ' '));
    const size_t words = spaces > 0 ? std::min<size_t>(static_cast<size_t>(spaces) + 1, 4) : 0;
    room += use == NamePartsFor::Labels ? words : 5 + 5 * words;
    // The parts of hyphenated words, with their writings.
    const auto hyphens = std::max(std::count(from.begin(), from.end(), '-'), std::count(to.begin(), to.end(), '-'));
    if (use != NamePartsFor::Labels) room += 10 * static_cast<size_t>(hyphens);
  }
  result.reserve(given + room);
  origins.clear();
  origins.reserve(given);
  for (size_t k = 0; k < given; ++k) origins.push_back({static_cast<uint32_t>(k), 0, 0});
  // A word of a name holds no space, so only a given pattern without one
  // can be the same: the others join the set only once a pattern with a
  // space (a name in another writing, a numbered replacement) comes along.
  const auto spaced = [](const RestorePattern& pattern) { return pattern.from.find(' ') != std::string::npos; };
  // The set holds views into the list, which the room reserved keeps in place.
  TextSet seen;
  seen.reserve(given + room);
  for (size_t k = 0; k < given; ++k) {
    if (!spaced(result[k])) seen.insert(result[k].from);
  }
  bool spaced_held = false;
  const auto offer = [&](RestorePattern&& pattern, PatternOrigin origin) {
    if (!spaced_held && spaced(pattern)) {
      for (size_t j = 0; j < given; ++j) {
        if (spaced(result[j])) seen.insert(result[j].from);
      }
      spaced_held = true;
    }
    if (seen.contains(pattern.from)) return;
    result.push_back(std::move(pattern));
    assert(result.size() <= given + room);
    seen.insert(result.back().from);
    origins.push_back(origin);
  };
  // First every name in its other writings, then the words of every name,
  // so that a whole value in another writing goes before a word of some
  // other name. A derived pattern's number counts the name's writings
  // first, then its words. Guessed writings go after all of them, in the
  // order their tier ranks them in a grown automaton.
  std::vector<std::pair<RestorePattern, PatternOrigin>> guessed;
  std::vector<uint8_t> writings(given, 0);
  for (size_t k = 0; k < given; ++k) {
    auto added = nameWritingPatterns(result[k], use);
    writings[k] = static_cast<uint8_t>(added.size());
    for (size_t n = 0; n < added.size(); ++n) {
      const PatternOrigin origin{static_cast<uint32_t>(k), static_cast<uint32_t>(n + 1), 1};
      if (guessedWriting(result[k], added[n], use)) {
        guessed.emplace_back(std::move(added[n]), PatternOrigin{origin.source, origin.part, 3});
      } else {
        offer(std::move(added[n]), origin);
      }
    }
  }
  for (size_t k = 0; k < given; ++k) {
    auto added = nameWordPatterns(result[k], use);
    for (size_t n = 0; n < added.size(); ++n) {
      const PatternOrigin origin{static_cast<uint32_t>(k), static_cast<uint32_t>(writings[k] + n + 1), 2};
      if (guessedWriting(result[k], added[n], use)) {
        guessed.emplace_back(std::move(added[n]), PatternOrigin{origin.source, origin.part, 3});
      } else {
        offer(std::move(added[n]), origin);
      }
    }
  }
  std::stable_sort(guessed.begin(), guessed.end(), [](const auto& a, const auto& b) {
    return std::pair(a.second.source, a.second.part) < std::pair(b.second.source, b.second.part);
  });
  for (auto& [pattern, origin] : guessed) offer(std::move(pattern), origin);
  return result;
}

std::vector<RestorePattern> expandRestorePatterns(const std::vector<RestorePattern>& patterns, NamePartsFor use) {
  std::vector<PatternOrigin> origins;
  return expandRestorePatterns(std::vector<RestorePattern>(patterns), use, origins);
}

}  // namespace velmora
