/*
 * Checks the byte-level multi-needle matcher against plain repeated std::string_view::find. Each
 * test builds both sets of (end offset, needle index) pairs and requires them to be equal. The
 * matcher is driven one byte at a time from its start node, and after each step it reports every
 * needle ending at the node reached, so overlapping and nested hits must all appear.
 */
#include "detect/needle_search.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

// (end, needle index) of every occurrence, as the caller's walk sees them.
std::set<std::pair<size_t, size_t>> walked(std::string_view text, const std::vector<std::string_view>& needles) {
  const NeedleSearch search(needles);
  std::set<std::pair<size_t, size_t>> found;
  // The caller owns the walk state: a node number threaded through next, starting at kStart.
  uint32_t node = NeedleSearch::kStart;
  for (size_t p = 0; p < text.size(); ++p) {
    node = search.next(node, static_cast<uint8_t>(text[p]));
    search.forEachEnding(node, [&](size_t k, size_t length) {
      EXPECT_EQ(length, needles[k].size());
      // p + 1 is the exclusive end, the same value searched computes as start plus needle length.
      found.emplace(p + 1, k);
    });
  }
  return found;
}

std::set<std::pair<size_t, size_t>> searched(std::string_view text, const std::vector<std::string_view>& needles) {
  std::set<std::pair<size_t, size_t>> found;
  for (size_t k = 0; k < needles.size(); ++k) {
    // Empty needles are skipped, so the walk must report nothing for the empty needle in the
    // nested case.
    if (needles[k].empty()) continue;
    // Resuming at p + 1 rather than past the match counts overlapping occurrences: in the repeats
    // case aaaa is found starting at 0, 1, 2 and 3 within the first seven a's.
    for (size_t p = text.find(needles[k]); p != std::string_view::npos; p = text.find(needles[k], p + 1)) {
      found.emplace(p + needles[k].size(), k);
    }
  }
  return found;
}

// Needles inside one another, sharing their heads or tails, a node with an
// edge for every byte value, and needles given in no particular order.
TEST(NeedleSearch, FindsEveryOccurrenceOfEveryNeedle) {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += std::string("DE00") + static_cast<char>(b);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> needles;
  };
  const std::vector<Case> cases = {
      {"nested", "she sells seashells; hershey", {"he", "she", "his", "hers", "shells", "s", "ell", ""}},
      {"shared heads", "+49 151 2000001, +49 151 2000002, +49 151 20000011, +49 15",
       {"+49 151 2000001", "+49 151 20000011", "+49 151 2000002", "+49 151", "151 2", "+49 15"}},
      {"repeats", "aaaaaaabaaaab", {"aaaa", "aa", "aab", "b", "ba"}},
      {"every byte", everyByte + everyByte.substr(100), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> owned = c.needles;
    if (owned.empty()) {
      // Needles E00<b>D for every byte b, listed from 255 down, straddle each DE00<b> block and
      // the D opening the next block, so the node after E00 needs an edge for all 256 byte values;
      // the lone NUL needle also hits the zero byte in the text.
      for (int b = 255; b >= 0; --b) owned.push_back(std::string("E00") + static_cast<char>(b) + "D");
      owned.push_back("DE00");
      owned.push_back(std::string(1, '\0'));
    }
    const std::vector<std::string_view> needles(owned.begin(), owned.end());
    EXPECT_EQ(walked(c.text, needles), searched(c.text, needles));
  }
}

// Random needles over a small alphabet, so that failure links run deep.
TEST(NeedleSearch, AgreesWithSearchesOverRandomTexts) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    // The 0xC3 byte checks that bytes above 127 are fed through as unsigned values.
    for (int k = 0; k < 400; ++k) text += "abc\xC3"[random() % 4];
    std::set<std::string> distinct;
    while (distinct.size() < 40) {
      const size_t at = random() % text.size();
      // One needle in four is a run of a's, which sits inside many others and deepens failure
      // chains; the rest are substrings of the text and so occur at least once.
      distinct.insert(random() % 4 == 0 ? std::string(1 + random() % 6, 'a') : text.substr(at, 1 + random() % 9));
    }
    // The reversed order hands the needles over unsorted.
    const std::vector<std::string> owned(distinct.rbegin(), distinct.rend());
    const std::vector<std::string_view> needles(owned.begin(), owned.end());
    EXPECT_EQ(walked(text, needles), searched(text, needles));
  }
}

}  // namespace
}  // namespace velmora
