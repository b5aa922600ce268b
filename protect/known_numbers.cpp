#include "protect/known_numbers.h"

#include <algorithm>

#include "detect/number_writings.h"

namespace velmora {
namespace {

bool isGroupByte(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char capitalByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The most bytes between two groups of one writing: " (0) ", an escaped
// "\r\n".
constexpr size_t kLongestGap = 5;

// How many bytes of separator stand at `at`: one of the separators of
// numbers, a line break or tab escaped as a JSON string's raw content has
// it, or a trunk zero in brackets, which is not dialled.
size_t separatorAt(std::string_view text, size_t at) {
  if (text.substr(at, 3) == "(0)") return 3;
  if (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == 'n' || text[at + 1] == 'r' || text[at + 1] == 't')) {
    return 2;
  }
  return isNumberSeparator(text[at]) ? 1 : 0;
}

}  // namespace

KnownNumbers::KnownNumbers(const Vault& vault) {
  vault.forEachNumber([&](std::string_view original) {
    for (std::string& reading : numberReadings(original)) {
      if (reading.size() < kTail) continue;
      longest_ = std::max(longest_, reading.size());
      tails_.insert(reading.substr(reading.size() - kTail));
      readings_.emplace(std::move(reading), original);
    }
  });
  // "00" and a country code may stand before a reading.
  longest_ += 5;
}

bool KnownNumbers::endsOne(std::string_view text, const std::vector<Group>& groups) const {
  std::string tail;
  for (auto group = groups.rbegin(); group != groups.rend() && tail.size() < kTail; ++group) {
    for (size_t k = group->end; k > group->start && tail.size() < kTail; --k) tail += capitalByte(text[k - 1]);
  }
  if (tail.size() < kTail) return false;
  std::reverse(tail.begin(), tail.end());
  return tails_.contains(tail);
}

bool KnownNumbers::longestEndingAt(std::string_view text, const std::vector<Group>& groups, Occurrence& found) const {
  bool any = false;
  size_t length = 0;
  for (size_t first = groups.size(); first-- > 0;) {
    length += groups[first].end - groups[first].start;
    if (length > longest_) break;
    const size_t start = groups[first].start;
    const bool plus = start > 0 && text[start - 1] == '+';
    std::string writing = plus ? "+" : "";
    for (size_t k = first; k < groups.size(); ++k) {
      if (k > first) writing += ' ';
      writing.append(text.substr(groups[k].start, groups[k].end - groups[k].start));
    }
    for (const std::string& reading : numberReadings(writing)) {
      const auto known = readings_.find(reading);
      if (known == readings_.end()) continue;
      found = {plus ? start - 1 : start, groups.back().end, known->second};
      any = true;
      break;
    }
  }
  return any;
}

std::vector<KnownNumbers::Occurrence> KnownNumbers::find(std::string_view text, bool firstOnly) const {
  std::vector<Occurrence> out;
  if (empty()) return out;
  // The groups of the writing being read, as far back as a known number
  // can reach.
  std::vector<Group> groups;
  size_t at = 0;
  while (at < text.size()) {
    if (!isGroupByte(text[at])) {
      groups.clear();
      ++at;
      continue;
    }
    const size_t start = at;
    bool digit = false;
    for (; at < text.size() && isGroupByte(text[at]); ++at) {
      if (text[at] <= '9') digit = true;
    }
    if (!digit && at - start > kLongestLetterGroup) {
      // A word parts writings.
      groups.clear();
    } else {
      groups.push_back({start, at});
      Occurrence found;
      if (endsOne(text, groups) && longestEndingAt(text, groups, found)) {
        out.push_back(found);
        if (firstOnly) return out;
      }
      if (groups.size() > longest_) groups.erase(groups.begin());
    }
    size_t gap = 0;
    while (at + gap < text.size() && gap <= kLongestGap) {
      const size_t separator = separatorAt(text, at + gap);
      if (separator == 0) break;
      gap += separator;
    }
    if (gap == 0 || gap > kLongestGap || at + gap >= text.size() || !isGroupByte(text[at + gap])) groups.clear();
    at += gap;
  }
  return out;
}

}  // namespace velmora
