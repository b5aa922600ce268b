#include "detect/vault.h"

#include <algorithm>

#include "detect/letter_case.h"
#include "detect/name_writings.h"
#include "detect/number_writings.h"
#include "detect/source_text.h"
#include "detect/text_split.h"
#include "detect/visible_text.h"

namespace velmora {

std::string_view rejectReasonName(RejectReason reason) {
  switch (reason) {
    case RejectReason::None:
      return "none";
    case RejectReason::IdenticalToOriginal:
      return "identical_to_original";
    case RejectReason::PseudonymAlreadyTaken:
      return "pseudonym_already_taken";
    case RejectReason::OccursInSourceText:
      return "occurs_in_source_text";
    case RejectReason::SubstringOfAnother:
      return "substring_of_another";
    case RejectReason::ContainsAKnownOriginal:
      return "contains_a_known_original";
    case RejectReason::Empty:
      return "empty";
  }
  return "unknown";
}

std::string lowercaseCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> Vault::pseudonymFor(std::string_view original) const {
  const auto it = byOriginal.find(original);
  if (it == byOriginal.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Vault::originalFor(std::string_view pseudonym) const {
  const auto it = byPseudonym.find(pseudonym);
  if (it == byPseudonym.end()) return std::nullopt;
  return std::string(it->second);
}

std::vector<std::string> Vault::pseudonyms() const {
  std::vector<std::string> out;
  out.reserve(byPseudonym.size());
  for (const auto& [pseudonym, original] : byPseudonym) out.emplace_back(pseudonym);
  std::sort(out.begin(), out.end());
  return out;
}

Vault::Vault(const Vault& other)
    : byOriginal(other.byOriginal),
      assigned(other.assigned),
      reused(other.reused),
      rejected(other.rejected),
      rejections(other.rejections) {
  // Each pseudonym finds this copy's node of the pair it found there.
  for (const auto& [pseudonym, original] : other.byPseudonym) byPseudonym.point(byOriginal.find(original));
  other.people_.forEach([&](std::string_view person) { people_.insert(byOriginal.find(person)->first); });
  other.numbers_.forEach([&](std::string_view number) { numbers_.insert(byOriginal.find(number)->first); });
  personWords_ = other.personWords_;
  nameWords_ = other.nameWords_;
  indexIfLarge();
}

Vault& Vault::operator=(const Vault& other) {
  if (this != &other) *this = Vault(other);
  return *this;
}

void Vault::insert(std::string original, std::string pseudonym) {
  if (original.empty() || pseudonym.empty()) return;
  auto kept = byOriginal.lower_bound(original);
  if (kept == byOriginal.end() || kept->first != original) {
    kept = byOriginal.emplace_hint(kept, std::move(original), std::move(pseudonym));
    addIfNumber(kept->first);
  } else if (kept->second != pseudonym) {
    // The old pseudonym's entry is found by the string about to change, and
    // the substring index holds views of it.
    byPseudonym.dropIfAt(kept);
    kept->second = std::move(pseudonym);
    index_.reset();
    if (people_.contains(kept->first)) rebuildPersonWords();
  }
  // The newest original given a pseudonym is the one it restores to.
  byPseudonym.point(kept);
  if (index_) indexPair(kept->first, kept->second);
  indexIfLarge();
}

void Vault::insert(std::string original, std::string pseudonym, bool personName) {
  if (original.empty() || pseudonym.empty()) return;
  const std::string key = original;
  insert(std::move(original), std::move(pseudonym));
  const auto kept = byOriginal.find(key);
  if (personName) {
    people_.insert(kept->first);
    addPersonWords(kept->first, kept->second);
  } else if (people_.erase(kept->first)) {
    rebuildPersonWords();
  }
}

void Vault::addIfNumber(std::string_view original) {
  if (!numberKey(original).empty()) numbers_.insert(original);
}

void Vault::markPersonName(std::string_view original) {
  const auto stored = byOriginal.find(original);
  if (stored != byOriginal.end()) markPersonName(stored);
}

void Vault::markPersonName(PseudonymIndex::Pairs::const_iterator stored) {
  people_.insert(stored->first);
  addPersonWords(stored->first, stored->second);
}

bool Vault::isOtherWritingOfAPersonName(std::string_view text) const {
  if (people_.empty()) return false;
  const auto known = [&](std::string_view form) { return people_.contains(form) || personWords_.contains(form); };
  // Only the writings a restore gives back as written: "WEISS" for Weiß
  // keeps a pair of its own, or it would come back as "WEIß". The ordered
  // map is asked last: most names are written as their title already.
  const std::string title = titleCase(text);
  return title != text && known(title) && !byOriginal.contains(text);
}

std::optional<std::string> Vault::pseudonymOfOtherWriting(std::string_view name) const {
  if (people_.empty()) return std::nullopt;
  const std::string capitals = upperCase(name);
  std::string capitalSs;
  if (capitals.find("\xC3\x9F") != std::string::npos) {
    capitalSs = capitals;
    for (size_t at = capitalSs.find("\xC3\x9F"); at != std::string::npos; at = capitalSs.find("\xC3\x9F", at)) {
      capitalSs.replace(at, 2, "SS");
    }
  }
  // "JÜRGEN WEISS" for Jürgen Weiß: capitals write ß as SS.
  std::string sharpS;
  if (gazetteer::isAllCapitals(name)) {
    sharpS = titleCase(name);
    for (size_t at = sharpS.find("ss"); at != std::string::npos; at = sharpS.find("ss", at)) {
      sharpS.replace(at, 2, "\xC3\x9F");
    }
  }
  for (const std::string& form : {capitals, capitalSs, lowerCase(name), titleCase(name), sharpS}) {
    if (form.empty() || form == name || !people_.contains(form)) continue;
    // A writing with a pair of its own is its own name.
    if (byOriginal.contains(name)) return std::nullopt;
    const std::string& pseudonym = byOriginal.find(form)->second;
    // The writings are the ones the rewrite derives from a pair, so that a
    // name and the pair it borrows from agree on every word.
    if (gazetteer::isAllCapitals(name)) return upperCase(pseudonym);
    if (gazetteer::isAllSmall(name)) return lowerCase(pseudonym);
    return titleCase(pseudonym);
  }
  return std::nullopt;
}

bool Vault::isCapitalsWithSsOfAPersonName(std::string_view text) const {
  if (people_.empty() || text.find("SS") == std::string_view::npos || byOriginal.contains(text) ||
      !gazetteer::isAllCapitals(text)) {
    return false;
  }
  const std::string sharpS = gazetteer::withSharpS(titleCase(text));
  return people_.contains(sharpS) || personWords_.contains(sharpS);
}

void Vault::addPersonWords(std::string_view original, std::string_view pseudonym) {
  nameWords_.add(original, pseudonym);
  // A name written with a no-break space has its words all the same.
  std::string plain;
  if (holdsLayoutCharacter(original)) original = plain = plainReading(original);
  const std::vector<std::string_view> words = splitAt(original, ' ');
  const std::string plainPseudonym = plainReading(pseudonym);
  const std::vector<std::string_view> stand_ins = splitAt(plainPseudonym, ' ');
  if (words.size() < 2 || words.size() != stand_ins.size()) return;
  for (size_t k = 0; k < words.size(); ++k) {
    personWords_.emplace(words[k]);
    // Each part of "Schmidt-Weber" too, where the pseudonym's word has as
    // many parts: the matching part stands for it.
    const std::vector<std::string_view> parts = splitAt(words[k], '-');
    if (parts.size() < 2 || parts.size() != splitAt(stand_ins[k], '-').size()) continue;
    for (const std::string_view part : parts) {
      if (!part.empty()) personWords_.emplace(part);
    }
  }
}

void Vault::rebuildPersonWords() {
  personWords_.clear();
  nameWords_.clear();
  people_.forEach([&](std::string_view person) { addPersonWords(person, byOriginal.find(person)->second); });
}

void Vault::indexIfLarge() {
  if (index_ || byOriginal.size() < kIndexFromPairs) return;
  index_ = std::make_unique<SubstringIndex>();
  for (const auto& [pseudonym, stored] : byPseudonym) indexPair({}, pseudonym);
  for (const auto& [stored, pseudonym] : byOriginal) index_->addOriginal(stored);
}

void Vault::SubstringIndex::addOriginal(std::string_view original) {
  if (original.empty()) return;
  // `original` is a key of byOriginal, whose nodes stay where they are.
  const std::string lowered = lowerCase(original);
  const std::string_view small = lowered == original ? original : smallOriginals.keep(lowered);
  if (originalsInside.add(small)) piecesOfOriginals.add(small);
}

void Vault::indexPair(std::string_view original, std::string_view pseudonym) {
  SubstringIndex& index = *index_;
  // A pseudonym given again to another original is listed once.
  if (index.pseudonymsInside.add(pseudonym)) index.piecesOfPseudonyms.add(pseudonym);
  index.addOriginal(original);
}

bool Vault::overlapsAPseudonym(std::string_view candidate) const {
  if (!index_) {
    for (const auto& [pseudonym, stored] : byPseudonym) {
      if (pseudonym.find(candidate) != std::string::npos || candidate.find(pseudonym) != std::string_view::npos) {
        return true;
      }
    }
    return false;
  }
  return index_->piecesOfPseudonyms.holdsPiece(candidate) || index_->pseudonymsInside.heldIn(candidate);
}

bool Vault::overlapsAPseudonym(std::string_view candidate, std::string_view original) const {
  if (people_.empty() || original.find(' ') == std::string_view::npos) return overlapsAPseudonym(candidate);
  // The words lent by the name's own words are blanked out, so that only
  // the rest of the candidate is asked whether it holds a pseudonym. The
  // two are walked word by word; most candidates lend none and are asked
  // as they are.
  std::string rest;
  size_t from = 0;
  size_t at = 0;
  while (from <= original.size() && at <= candidate.size()) {
    const size_t end = std::min(original.find(' ', from), original.size());
    const size_t standEnd = std::min(candidate.find(' ', at), candidate.size());
    const std::string_view word = original.substr(from, end - from);
    const std::string_view stand = candidate.substr(at, standEnd - at);
    if (people_.contains(word)) {
      const auto own = byOriginal.find(word);
      if (own != byOriginal.end() && own->second == stand) {
        if (rest.empty()) rest.assign(candidate);
        std::fill_n(rest.begin() + static_cast<std::ptrdiff_t>(at), stand.size(), '\0');
      }
    }
    if ((end == original.size()) != (standEnd == candidate.size())) return overlapsAPseudonym(candidate);
    from = end + 1;
    at = standEnd + 1;
  }
  if (rest.empty()) return overlapsAPseudonym(candidate);
  return isPieceOfAPseudonym(candidate) || holdsAPseudonym(rest);
}

bool Vault::holdsAPseudonym(std::string_view text) const {
  if (!index_) {
    return std::any_of(byPseudonym.begin(), byPseudonym.end(),
                       [&](const auto& pair) { return text.find(pair.first) != std::string_view::npos; });
  }
  return index_->pseudonymsInside.heldIn(text);
}

bool Vault::isPieceOfAPseudonym(std::string_view text) const {
  if (!index_) {
    return std::any_of(byPseudonym.begin(), byPseudonym.end(),
                       [&](const auto& pair) { return pair.first.find(text) != std::string::npos; });
  }
  return index_->piecesOfPseudonyms.holdsPiece(text);
}

std::vector<TextPieces::Place> Vault::placesInPseudonyms(std::string_view text) const {
  if (index_) return index_->piecesOfPseudonyms.placesOf(text);
  std::vector<TextPieces::Place> places;
  if (text.empty()) return places;
  for (const auto& [pseudonym, stored] : byPseudonym) {
    for (size_t at = pseudonym.find(text); at != std::string_view::npos; at = pseudonym.find(text, at + 1)) {
      places.push_back({pseudonym, at});
    }
  }
  return places;
}

void Vault::erase(std::span<const std::pair<std::string, std::string>> pairs) {
  bool erased = false;
  for (const auto& [original, pseudonym] : pairs) {
    const auto stored = byOriginal.find(original);
    if (stored == byOriginal.end() || stored->second != pseudonym) continue;
    people_.erase(stored->first);
    numbers_.erase(stored->first);
    byPseudonym.dropIfAt(stored);
    byOriginal.erase(stored);
    erased = true;
  }
  if (!erased) return;
  rebuildPersonWords();
  // The index holds views of the pairs and cannot take one out: it is made
  // again over what is left.
  index_.reset();
  indexIfLarge();
}

bool Vault::containsAnOriginal(std::string_view candidate) const {
  const std::string small = lowerCase(candidate);
  if (!index_) {
    for (const auto& [stored, pseudonym] : byOriginal) {
      if (small.find(lowerCase(stored)) != std::string::npos) return true;
    }
    return false;
  }
  return index_->originalsInside.heldIn(small);
}

bool Vault::liesInsideAnOriginal(std::string_view candidate) const {
  if (candidate.empty()) return !byOriginal.empty();
  const std::string small = lowerCase(candidate);
  if (!index_) {
    for (const auto& [stored, pseudonym] : byOriginal) {
      if (lowerCase(stored).find(small) != std::string::npos) return true;
    }
    return false;
  }
  return index_->piecesOfOriginals.holdsPiece(small);
}

bool Vault::addressTakenInAnotherCase(std::string_view candidate, std::string_view original) const {
  const size_t at = candidate.rfind('@');
  const std::string small = lowercaseCopy(candidate);
  // Each part small, in capitals or with a capital first, as an address's
  // pseudonym is written after the address.
  const auto written = [](std::string part, int writing) {
    for (size_t k = 0; k < part.size(); ++k) {
      const bool capital = writing == 1 || (writing == 2 && k == 0);
      if (capital && part[k] >= 'a' && part[k] <= 'z') part[k] = static_cast<char>(part[k] - 'a' + 'A');
    }
    return part;
  };
  for (int local = 0; local < 3; ++local) {
    for (int domain = 0; domain < 3; ++domain) {
      const std::string other = written(small.substr(0, at), local) + "@" + written(small.substr(at + 1), domain);
      if (other == candidate) continue;
      const auto held = byPseudonym.find(other);
      // The same address in another writing has the same pseudonym in it.
      if (held != byPseudonym.end() && !equalIgnoringAsciiCase(held->second, original)) return true;
    }
  }
  return false;
}

std::optional<std::string> Vault::refuse(RejectReason why, RejectReason* reason) {
  ++rejected;
  const std::string_view name = rejectReasonName(why);
  auto it = rejections.find(name);
  if (it == rejections.end()) it = rejections.emplace(std::string(name), 0).first;
  ++it->second;
  if (reason) *reason = why;
  return std::nullopt;
}

std::optional<std::string> Vault::assignPseudonym(const std::string& original, const std::string& candidate,
                                                  std::string_view sourceText, RejectReason* reason) {
  return assignPseudonym(original, candidate, SourceText(sourceText), reason);
}

std::optional<std::string> Vault::assignPseudonym(const std::string& original, const std::string& candidate,
                                                  const SourceText& source, RejectReason* reason) {
  if (reason) *reason = RejectReason::None;
  if (original.empty() || candidate.empty()) return refuse(RejectReason::Empty, reason);

  // Where a new pair goes, found once for the lookup and the insertion.
  const auto place = byOriginal.lower_bound(original);
  if (place != byOriginal.end() && place->first == original) {
    ++reused;
    return place->second;
  }
  if (equalIgnoringAsciiCase(candidate, original)) return refuse(RejectReason::IdenticalToOriginal, reason);
  if (byPseudonym.contains(candidate)) return refuse(RejectReason::PseudonymAlreadyTaken, reason);
  if (candidate.find('@') != std::string::npos && addressTakenInAnotherCase(candidate, original)) {
    return refuse(RejectReason::PseudonymAlreadyTaken, reason);
  }
  // A pseudonym that also stands in the text on its own would be "restored" in
  // the answer where the text never meant the original.
  if (source.holds(candidate)) return refuse(RejectReason::OccursInSourceText, reason);
  indexIfLarge();
  // Overlapping pseudonyms make a restore ambiguous; a word a name shares
  // with the pseudonym of its own word alone restores to the same word.
  if (overlapsAPseudonym(candidate, original)) return refuse(RejectReason::SubstringOfAnother, reason);
  // The rewritten body would still carry that original in clear.
  if (containsAnOriginal(candidate)) return refuse(RejectReason::ContainsAKnownOriginal, reason);
  // ... and one inside an original would give part of it away.
  if (liesInsideAnOriginal(candidate)) return refuse(RejectReason::SubstringOfAnother, reason);

  const auto kept = byOriginal.emplace_hint(place, original, candidate);
  addIfNumber(kept->first);
  byPseudonym.point(kept);
  if (index_) indexPair(kept->first, kept->second);
  ++assigned;
  return candidate;
}

}  // namespace velmora
