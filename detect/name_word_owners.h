#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velmora {

// The words of people's names and of their pseudonyms, and which word of a
// name each word of a pseudonym stands for. A word the model writes alone
// is restored word for word, so a word of a pseudonym may stand for one
// word of a name only, and never be a word of a name itself. Words count in
// any letter case and with SS for ß, as the writings a restore knows do; a
// word joined by hyphens counts part by part too.
class NameWordOwners {
 public:
  // Notes a person's name and its pseudonym: each word of the name, and,
  // where the pseudonym has as many words, each of its words as standing
  // for the matching one (a coded pseudonym stands whole, numbered by word,
  // and needs no word of its own). A word already standing for another
  // keeps the first.
  void add(std::string_view name, std::string_view pseudonym);
  // Whether `word` of a pseudonym stands for another word than `own`; with
  // an empty `own`, for any word.
  bool standsForAnother(std::string_view word, std::string_view own) const;
  // Whether `word` is a word of a name noted, or a part of one.
  bool isWordOfAName(std::string_view word) const;
  bool empty() const { return owners_.empty() && names_.empty(); }
  void clear();

  // The form words are compared in: the plain reading, in small letters,
  // with ss for ß.
  static std::string key(std::string_view word);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> owners_;  // word of a pseudonym, its own word
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

}  // namespace velmora
