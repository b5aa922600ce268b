#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "detect/vault.h"

namespace velmora {

// The vault's originals written as numbers, found in a text in any writing
// of theirs: by their letters and digits whatever groups them ("DE89 3704
// 0044 0532 0130 00" as "iban=de89370400440532013000", "4111 1111 1111 1111"
// as "4111-1111-\n1111-1111"), a phone number also with or without its
// country code or trunk zero ("+49 170 1234567" as "msisdn=491701234567").
// A writing is a run of groups of letters and digits that only the
// separators of numbers part, taken from the start of one group to the end
// of another; in a JSON string's raw content an escaped line break parts
// them too.
class KnownNumbers {
 public:
  explicit KnownNumbers(const Vault& vault);

  bool empty() const { return readings_.empty(); }

  struct Occurrence {
    size_t start = 0;  // the first byte of the writing, a plus before it included
    size_t end = 0;
    std::string_view original;  // the vault's own
  };
  // The writings in the text, in text order; at each end of a group the
  // longest writing that ends there. With `firstOnly`, the first alone.
  std::vector<Occurrence> find(std::string_view text, bool firstOnly = false) const;
  bool in(std::string_view text) const { return !empty() && !find(text, true).empty(); }

 private:
  // The last letters and digits every reading of a number ends in: a
  // writing's end is looked at further only where they stand.
  static constexpr size_t kTail = 6;

  struct Group {
    size_t start = 0;
    size_t end = 0;
  };
  // Whether some writing of a known number ends with the last of the groups.
  bool endsOne(std::string_view text, const std::vector<Group>& groups) const;
  // The longest writing of a known number that ends with the last group.
  bool longestEndingAt(std::string_view text, const std::vector<Group>& groups, Occurrence& found) const;

  std::unordered_map<std::string, std::string_view> readings_;  // reading -> original
  std::unordered_set<std::string> tails_;
  size_t longest_ = 0;  // letters and digits of the longest reading and what may go before it
};

}  // namespace velmora
