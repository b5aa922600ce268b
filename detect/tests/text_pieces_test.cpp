#include "detect/text_pieces.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/held_originals.h"
#include "detect/text_set.h"

namespace velmora {
namespace text_pieces_test {

// Words from pieces that names share: common starts and ends, one- to
// three-byte characters, so that texts begin, end and lie inside one
// another often, and eight-byte keys are shared by many texts.
class Words {
 public:
  explicit Words(unsigned seed) : random_(seed) {}
  std::string next(size_t mostParts) {
    static const char* const kParts[] = {"Ann", "a", "Jo", "nas", "Berg", "mann", " ", "\xC3\xB6", "\xE5\xB1\xB1",
                                         "Marie", "tta", "e", "Lee", "son", "x", "-"};
    std::string w;
    for (size_t k = std::uniform_int_distribution<size_t>(0, mostParts)(random_); k > 0; --k) {
      w += kParts[std::uniform_int_distribution<size_t>(0, std::size(kParts) - 1)(random_)];
    }
    return w;
  }
  size_t below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(random_); }

 private:
  std::mt19937 random_;
};

bool plainlyInside(std::string_view candidate, const std::deque<std::string>& texts) {
  for (const std::string& t : texts) {
    if (t.find(candidate) != std::string::npos) return true;
  }
  return false;
}

// Every place of the candidate in the texts, as (text, offset), found by
// reading each text.
std::multiset<std::pair<std::string, size_t>> plainPlaces(std::string_view candidate,
                                                          const std::deque<std::string>& texts) {
  std::multiset<std::pair<std::string, size_t>> places;
  for (const std::string& t : texts) {
    for (size_t at = t.find(candidate); at != std::string::npos; at = t.find(candidate, at + 1)) {
      places.emplace(t, at);
    }
  }
  return places;
}

std::multiset<std::pair<std::string, size_t>> placesOf(const TextPieces& pieces, std::string_view candidate) {
  std::multiset<std::pair<std::string, size_t>> places;
  for (const TextPieces::Place& place : pieces.placesOf(candidate)) places.emplace(place.text, place.offset);
  return places;
}

bool plainlyHeld(std::string_view candidate, const std::deque<std::string>& texts) {
  for (const std::string& t : texts) {
    if (!t.empty() && candidate.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// Thousands of texts, asked about pieces of them, near misses and fresh
// words as the sets grow past every table size; the short candidates come
// first after a while, so that the positions they need are listed late and
// then kept up to date.
TEST(TextPieces, AnswerAsAWalkOfEveryTextDoes) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Words words(seed);
    std::deque<std::string> texts;
    std::set<std::string> distinct;
    std::deque<std::string> added;  // the distinct texts, as the pieces were given them
    TextPieces pieces;
    TextSet set;
    HeldOriginals held;
    EXPECT_FALSE(pieces.holdsPiece(""));
    EXPECT_FALSE(held.heldIn("Anna"));
    for (int k = 0; k < 3000; ++k) {
      const std::string& text = texts.emplace_back(words.next(6));
      const bool fresh = !text.empty() && distinct.insert(text).second;
      ASSERT_EQ(set.insert(text), fresh) << text;
      ASSERT_EQ(held.add(text), fresh) << text;
      if (fresh) pieces.add(added.emplace_back(text));
      // Room made ahead keeps the members and takes more.
      if (k == 1500) set.reserve(20000);
      ASSERT_EQ(set.size(), distinct.size());
      if (k % 50 != 49) continue;
      for (int c = 0; c < 40; ++c) {
        std::string candidate;
        const std::string& some = texts[words.below(texts.size())];
        switch (c % 4) {
          case 0:
            candidate = words.next(4);
            break;
          case 1:
            candidate = some.substr(words.below(some.size() + 1));
            candidate = candidate.substr(0, words.below(candidate.size() + 1));
            break;
          case 2:
            candidate = some + words.next(1);
            break;
          default:
            candidate = words.next(1) + some.substr(0, some.size() / 2 + 1) + "n";
        }
        // Short ones only once the sets are large.
        if (k < 1000 && candidate.size() < 8) candidate += "Bergmann";
        SCOPED_TRACE(candidate);
        ASSERT_EQ(pieces.holdsPiece(candidate), plainlyInside(candidate, texts));
        if (!candidate.empty()) {
          ASSERT_EQ(placesOf(pieces, candidate), plainPlaces(candidate, added));
        }
        ASSERT_EQ(held.heldIn(candidate), plainlyHeld(candidate, texts));
        ASSERT_EQ(set.contains(candidate), distinct.contains(candidate));
      }
    }
    EXPECT_TRUE(pieces.holdsPiece(""));
    EXPECT_FALSE(set.contains(""));
    // Emptied, the set keeps its table and takes the same texts again.
    set.clear();
    EXPECT_TRUE(set.empty());
    for (const std::string& text : distinct) ASSERT_FALSE(set.contains(text));
    for (const std::string& text : distinct) ASSERT_TRUE(set.insert(text));
    EXPECT_EQ(set.size(), distinct.size());
  }
}

// Texts taken out of a set leave every other member found, also where runs
// of members wrap around the end of a small table, and may come back.
TEST(TextSet, ErasedTextsLeaveTheOthersFound) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Words words(seed);
    std::deque<std::string> pool;
    for (int k = 0; k < 60; ++k) pool.push_back(words.next(3));
    TextSet set;
    std::set<std::string> members;
    for (int step = 0; step < 4000; ++step) {
      const std::string& text = pool[words.below(pool.size())];
      if (words.below(3) == 0) {
        ASSERT_EQ(set.erase(text), members.erase(text) == 1) << text;
      } else {
        ASSERT_EQ(set.insert(text), !text.empty() && members.insert(text).second) << text;
      }
      ASSERT_EQ(set.size(), members.size());
      for (const std::string& asked : pool) ASSERT_EQ(set.contains(asked), members.contains(asked)) << asked;
    }
    size_t visited = 0;
    set.forEach([&](std::string_view member) {
      ++visited;
      EXPECT_TRUE(members.contains(std::string(member))) << member;
    });
    EXPECT_EQ(visited, members.size());
  }
}

// Texts made to a pattern share their first eight bytes (the fake IBANs all
// begin "XX00VELM"), so a candidate is looked up by a key further in. Asked
// about pieces at every offset and of every length around the key's, whole
// texts, near misses and pieces that run past a text's end, it answers as a
// walk of every text does; also once its lists have outgrown the blocks
// that double. Asked whether a candidate holds one of them, a set of that
// many texts, long ones among them, answers so too.
TEST(TextPieces, TextsMadeToOnePatternAnswerAsAWalkDoes) {
  std::deque<std::string> texts;
  TextPieces pieces;
  HeldOriginals held;
  char buffer[64];
  for (unsigned k = 0; k < 13000; ++k) {
    std::snprintf(buffer, sizeof buffer, k % 2 == 0 ? "XX00VELM%012u" : "user%06u@example.com", k * 7919u % 1000000u);
    pieces.add(texts.emplace_back(buffer));
    held.add(texts.back());
  }
  const std::string longText = "XX00VELM" + std::string(150, '7') + "tail";
  pieces.add(texts.emplace_back(longText));
  held.add(texts.back());
  for (const char* text : {"XX00VELM0000000000000000000000000", "zq", "q7"}) {
    pieces.add(texts.emplace_back(text));
    held.add(texts.back());
  }
  std::vector<std::string> candidates = {"XX00VELM", "XX00VELM0", "@example.com", "XX00VELM000000000000",
                                         longText, longText.substr(3, 100), longText.substr(1) + "x",
                                         std::string(120, '7') + "tai", std::string(151, '7')};
  for (unsigned k = 0; k < 13000; k += 293) {
    const std::string& text = texts[k];
    for (size_t from = 0; from < text.size(); from += 3) {
      for (const size_t length : {size_t{8}, size_t{9}, size_t{13}, text.size()}) {
        if (from + length <= text.size()) candidates.push_back(text.substr(from, length));
      }
    }
    candidates.push_back(text.substr(0, text.size() - 1) + "#");
    candidates.push_back("#" + text.substr(1));
    candidates.push_back(text.substr(text.size() - 9) + "X");
    candidates.push_back(text + text.substr(0, 4));
  }
  for (const std::string& around : {std::string("XX00VELM000000000000000000000000"), std::string("aaq"),
                                    std::string("#XX00VELM0000000000000000000000000#"), std::string(40, 'z') + "q",
                                    std::string(31, 'q') + "7", longText.substr(0, longText.size() - 1)}) {
    candidates.push_back(around);
  }
  for (const std::string& candidate : candidates) {
    SCOPED_TRACE(candidate);
    EXPECT_EQ(pieces.holdsPiece(candidate), plainlyInside(candidate, texts));
    EXPECT_EQ(placesOf(pieces, candidate), plainPlaces(candidate, texts));
    EXPECT_EQ(held.heldIn(candidate), plainlyHeld(candidate, texts));
    EXPECT_EQ(held.heldIn("#" + candidate), plainlyHeld("#" + candidate, texts));
  }
}

}  // namespace text_pieces_test
}  // namespace velmora
