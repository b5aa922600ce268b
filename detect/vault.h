#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "detect/held_originals.h"
#include "detect/name_word_owners.h"
#include "detect/pseudonym_index.h"
#include "detect/text_arena.h"
#include "detect/text_pieces.h"
#include "detect/text_set.h"

namespace velmora {

class SourceText;

// Why assignPseudonym refused a candidate. The names key Vault::rejections.
enum class RejectReason : int32_t {
  None = 0,
  IdenticalToOriginal = 1,
  PseudonymAlreadyTaken = 2,
  OccursInSourceText = 3,
  SubstringOfAnother = 4,
  ContainsAKnownOriginal = 5,
  Empty = 6,
};

// "none", "identical_to_original", ...; "unknown" for any value out of range.
std::string_view rejectReasonName(RejectReason reason);

// Lower-cases A-Z only; every other byte, UTF-8 included, stays as it is.
std::string lowercaseCopy(std::string_view text);
// Whether the lowercaseCopy of both are equal, without the copies.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);

// Hashes std::string and std::string_view alike, so lookups need no copy.
struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The pseudonym map of one conversation (or one redaction scope): original to
// pseudonym and back, with the rules that keep a pseudonym from ever standing
// for two things. A plain value: assigning an empty Vault resets it. Not
// synchronised; all use is on the protection worker.
class Vault {
 public:
  Vault() = default;
  // A copy indexes its own strings and nodes; a move keeps the indexes, whose
  // views and node references stay with the map's nodes.
  Vault(const Vault& other);
  Vault& operator=(const Vault& other);
  Vault(Vault&&) = default;
  Vault& operator=(Vault&&) = default;

  // Walked in byte order of the original by everyone who lists originals.
  PseudonymIndex::Pairs byOriginal;
  // Read only: the vault's members keep it in step with byOriginal.
  PseudonymIndex byPseudonym;
  uint64_t assigned = 0;  // pairs accepted by assignPseudonym
  uint64_t reused = 0;    // assignPseudonym answered from an existing pair
  uint64_t rejected = 0;  // candidates refused
  std::map<std::string, uint64_t, std::less<>> rejections;  // refusals per reason name

  std::optional<std::string> pseudonymFor(std::string_view original) const;
  std::optional<std::string> originalFor(std::string_view pseudonym) const;
  // Every pseudonym, in ascending byte order.
  std::vector<std::string> pseudonyms() const;

  // Records a pair as given, without any checks and without counting; used to
  // load pairs that were checked when first assigned. Ignores empty strings.
  // A stored original given another pseudonym is no longer found by the old
  // one; a pseudonym given to another original finds the newest.
  // A stored original stays a person's name or not as it was.
  void insert(std::string original, std::string pseudonym);
  // The same, saying whether the original is a person's name.
  void insert(std::string original, std::string pseudonym, bool personName);

  // Whether the original is a person's name. Only a name's words stand for
  // it one by one, and only a name is met in other writings too; a place, a
  // user's own value or a number is matched as it was found.
  bool isPersonName(std::string_view original) const { return people_.contains(original); }
  // Marks a stored original as a person's name; does nothing for one that is
  // not stored.
  void markPersonName(std::string_view original);
  // The same for a pair of the map.
  void markPersonName(PseudonymIndex::Pairs::const_iterator stored);
  // Whether the word is a word of a person's name the map holds, whose
  // pseudonym has as many words: that word of the pseudonym stands for it
  // wherever it stands alone, and it needs no pair of its own.
  bool isWordOfAPersonName(std::string_view word) const { return personWords_.contains(word); }
  // Whether `word`, a word of a pseudonym or a part of one, stands for
  // another word than `own` in a person's pair of the map (for any word
  // when `own` is empty): written alone, it would come back as that one.
  bool isPseudonymWordOfAnother(std::string_view word, std::string_view own) const {
    return nameWords_.standsForAnother(word, own);
  }
  // Whether `word` is a word of a person's name the map holds, or a part
  // of one, in any letter case: no pseudonym may have it as a word.
  bool isWordOfAnOriginalName(std::string_view word) const { return nameWords_.isWordOfAName(word); }
  // Whether the text is a person's name the map holds, or such a word of
  // one, written otherwise than stored: in capitals, small letters, each
  // word with a capital first. The writings of the name are replaced as it
  // is, and given back as written.
  bool isOtherWritingOfAPersonName(std::string_view text) const;
  // The pseudonym of a person's name the map holds written otherwise than
  // `name` (in capitals, with SS for ß too, in small letters, each word
  // with a capital first), in the writing of `name`: "HERR SCHMIDT" met
  // first, Schmidt is the title writing of SCHMIDT's pseudonym. Nothing
  // when `name` itself is held.
  std::optional<std::string> pseudonymOfOtherWriting(std::string_view name) const;
  // Whether the text, held in no writing of its own, is a person's name the
  // map holds written with ß, or such a word of one, in capitals with SS
  // ("WEISS" for Weiß): a restore would give it back with ß, so that
  // writing keeps a pair of its own.
  bool isCapitalsWithSsOfAPersonName(std::string_view text) const;

  // The pseudonym to use for the original: the one it already has, else the
  // candidate when no rule refuses it. sourceText is the text the original was
  // found in. reason may be null; it is set to None first. Never throws for
  // bad input.
  std::optional<std::string> assignPseudonym(const std::string& original, const std::string& candidate,
                                             std::string_view sourceText, RejectReason* reason);
  // The same, asking `source` whether the candidate stands in the text.
  std::optional<std::string> assignPseudonym(const std::string& original, const std::string& candidate,
                                             const SourceText& source, RejectReason* reason);

  // Whether a candidate lies inside a pseudonym or holds one, and whether it
  // holds an original: without walking every pair once the map is large.
  bool overlapsAPseudonym(std::string_view candidate) const;
  // Whether a pseudonym lies inside the text.
  bool holdsAPseudonym(std::string_view text) const;
  // The same for a candidate standing for `original`, where a word of the
  // candidate that is the pseudonym of the same word of a person's name
  // standing alone ("Kramer" in "Giulia Kramer" for Anna Schmidt, once
  // Schmidt is Kramer) holds no pseudonym of anyone else.
  bool overlapsAPseudonym(std::string_view candidate, std::string_view original) const;
  // Both in any letter case: "Riethmüller" holds Müller, "ANNA" lies
  // inside Anna Schmidt.
  bool containsAnOriginal(std::string_view candidate) const;
  bool liesInsideAnOriginal(std::string_view candidate) const;
  // Whether the text lies inside some pseudonym.
  bool isPieceOfAPseudonym(std::string_view text) const;
  // Every place where the text (not empty) lies inside a pseudonym, each
  // pseudonym once: without walking every pair once the map is large.
  std::vector<TextPieces::Place> placesInPseudonyms(std::string_view text) const;

  // Calls visit(original) on each original written as a number (see
  // numberKey), in no particular order: what is looked for in every writing.
  template <typename Visit>
  void forEachNumber(Visit visit) const {
    numbers_.forEach(visit);
  }

  // Takes the listed pairs (original, pseudonym) out again, where they stand
  // as listed. Only pairs that never left the machine may go: those a
  // request added that was then refused.
  void erase(std::span<const std::pair<std::string, std::string>> pairs);

 private:
  std::optional<std::string> refuse(RejectReason why, RejectReason* reason);
  void indexIfLarge();
  // `original` and `pseudonym` are the strings of a byOriginal node.
  void indexPair(std::string_view original, std::string_view pseudonym);

  // Built once the map is large, so that checking a candidate does not walk
  // every pair. It only grows; it is made again when a pair goes or a stored
  // original is given another pseudonym. Views of the strings of byOriginal's
  // nodes, which stay where they are.
  struct SubstringIndex {
    TextPieces piecesOfPseudonyms;  // asked whether a candidate lies inside a pseudonym
    HeldOriginals pseudonymsInside;  // ... whether one lies inside the candidate
    // The originals in small letters, asked whether one lies inside a
    // candidate and whether a candidate lies inside one: views of the map's
    // own keys where they are written so already, else of copies here.
    TextArena smallOriginals;
    HeldOriginals originalsInside;
    TextPieces piecesOfOriginals;
    void addOriginal(std::string_view original);
  };
  static constexpr size_t kIndexFromPairs = 32;
  // Apart from the vault, so that the many small maps of short
  // conversations do not carry its room.
  std::unique_ptr<SubstringIndex> index_;
  // The originals that are people's names: views of byOriginal's keys.
  TextSet people_;
  // The words of those names, as isWordOfAPersonName tells.
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> personWords_;
  // The words of people's names and pseudonyms, in any letter case.
  NameWordOwners nameWords_;
  // The originals written as numbers: views of byOriginal's keys.
  TextSet numbers_;
  void addIfNumber(std::string_view original);
  void addPersonWords(std::string_view original, std::string_view pseudonym);
  void rebuildPersonWords();
  // Whether an address is another address's pseudonym in another writing,
  // which a restore takes in any case.
  bool addressTakenInAnotherCase(std::string_view candidate, std::string_view original) const;
};

}  // namespace velmora
