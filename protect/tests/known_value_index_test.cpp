#include "protect/known_value_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace velmora {
namespace known_value_index_test {

using Found = std::tuple<size_t, size_t, std::string>;

// What one search per original finds.
std::vector<Found> searchedOneByOne(const Vault& map, std::string_view text) {
  std::vector<Found> found;
  for (const auto& [original, pseudonym] : map.byOriginal) {
    for (size_t at = text.find(original); at != std::string_view::npos; at = text.find(original, at + 1)) {
      found.emplace_back(at, at + original.size(), original);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<Found> indexed(KnownValueIndex& index, const Vault& map, std::string_view text) {
  std::vector<Found> found;
  for (const auto& occurrence : index.occurrences(map, text)) {
    found.emplace_back(occurrence.start, occurrence.end, std::string(occurrence.original));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Short values over a small alphabet, so that they overlap, nest and repeat
// in the texts: every occurrence must come out, as one search per value
// finds them, while the map grows past rebuilds and is reset.
TEST(KnownValueIndex, FindsWhatOneSearchPerValueFinds) {
  std::mt19937 random(7);
  auto word = [&](size_t min, size_t max) {
    std::string text(std::uniform_int_distribution<size_t>(min, max)(random), 'a');
    for (char& c : text) c = static_cast<char>('a' + std::uniform_int_distribution<int>(0, 3)(random));
    return text;
  };
  Vault map;
  KnownValueIndex index;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const int additions = std::uniform_int_distribution<int>(0, 3)(random);
    for (int i = 0; i < additions; ++i) {
      std::string original = word(1, 6);
      if (map.pseudonymFor(original)) continue;
      map.insert(original, "P" + std::to_string(round) + "-" + std::to_string(i));
      index.noteAdded(original);
    }
    if (round == 250) map = Vault{};  // a reset the index is not told about
    const std::string text = word(0, 120);
    ASSERT_EQ(indexed(index, map, text), searchedOneByOne(map, text));
    bool any = false;
    for (const auto& [original, pseudonym] : map.byOriginal) any = any || text.find(original) != std::string::npos;
    EXPECT_EQ(index.anyIn(map, text), any);
  }
}

TEST(KnownValueIndex, EmptyMapFindsNothing) {
  Vault map;
  KnownValueIndex index;
  EXPECT_TRUE(index.occurrences(map, "anything").empty());
  EXPECT_FALSE(index.anyIn(map, "anything"));
}

}  // namespace
}  // namespace velmora
