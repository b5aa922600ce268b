/*
 * Keeps two sets of compared keys: every word of the noted names with its hyphen parts, and a map
 * from each pseudonym word to the name word it replaces. add fills both, standsForAnother and
 * isWordOfAName read them, and clear empties them until the next add. All lookups go through key,
 * so stored and queried words always meet in the same form.
 */
#include "detect/name_word_owners.h"

#include <vector>

#include "detect/letter_case.h"
#include "detect/text_split.h"
#include "detect/visible_text.h"

namespace velmora {

std::string NameWordOwners::key(std::string_view word) {
  // A word holding layout characters is compared by its plain reading, so it matches the same word
  // written without them.
  std::string out = lowerCase(holdsLayoutCharacter(word) ? plainReading(word) : std::string(word));
  for (size_t at = out.find("\xC3\x9F"); at != std::string::npos; at = out.find("\xC3\x9F", at)) {
    out.replace(at, 2, "ss");
  }
  return out;
}

void NameWordOwners::add(std::string_view name, std::string_view pseudonym) {
  const std::string small = key(name);
  const std::string standIn = key(pseudonym);
  const std::vector<std::string_view> words = splitAt(small, ' ');
  const std::vector<std::string_view> standIns = splitAt(standIn, ' ');
  for (const std::string_view word : words) {
    names_.emplace(word);
    const std::vector<std::string_view> parts = splitAt(word, '-');
    if (parts.size() > 1) names_.insert(parts.begin(), parts.end());
  }
  // With unequal word counts no word can be paired, so only names_ was filled. emplace never
  // overwrites, so a pseudonym word already mapped keeps its first name word.
  if (words.size() != standIns.size()) return;
  for (size_t k = 0; k < words.size(); ++k) {
    owners_.emplace(standIns[k], words[k]);
    // "Kramer" alone after "Durgan-Kramer" for Schmidt-Weber is Weber.
    const std::vector<std::string_view> parts = splitAt(words[k], '-');
    const std::vector<std::string_view> standParts = splitAt(standIns[k], '-');
    if (parts.size() < 2 || parts.size() != standParts.size()) continue;
    for (size_t p = 0; p < parts.size(); ++p) owners_.emplace(standParts[p], parts[p]);
  }
}

bool NameWordOwners::standsForAnother(std::string_view word, std::string_view own) const {
  if (owners_.empty()) return false;
  const auto it = owners_.find(key(word));
  return it != owners_.end() && (own.empty() || it->second != key(own));
}

bool NameWordOwners::isWordOfAName(std::string_view word) const {
  return !names_.empty() && names_.contains(key(word));
}

void NameWordOwners::clear() {
  owners_.clear();
  names_.clear();
}

}  // namespace velmora
