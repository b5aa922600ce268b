/*
 * Tests for a cache that maps a text, keyed by its 64-bit hash, to the finds detected in it. The
 * cache charges each entry the byte length of its text and drops least recently used entries when
 * either the entry limit or the byte limit is passed. A lookup whose key matches but whose length
 * does not is a miss. Separate hit and miss counters survive clear().
 */
#include "protect/detection_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace detection_cache_test {

// Pairs of texts with equal keys, found by a collision search.
constexpr const char* kSameLengthA = "zcd5ea40172e39776";
constexpr const char* kSameLengthB = "zdac62882a9e2b0e1";
constexpr const char* kShort = "0bb4a20562a255e2";    // 16 bytes
constexpr const char* kLong = "z9e4e30a68554f62a";    // 17 bytes, same key

// Builds one find whose span always starts at 3, whatever the text, so for "Ann" it covers 3 to 6.
// Its surrogate is the text prefixed with "S-".
std::vector<DetectedEntity> found(const std::string& text, const std::string& type = "PERSON") {
  DetectedEntity e;
  e.text = text;
  e.type = type;
  e.start = 3;
  e.end = 3 + text.size();
  e.surrogate = "S-" + text;
  e.source = "gazetteer";
  e.positional = true;
  return {e};
}

// The text of the first find cached for `text`, or "".
std::string firstText(DetectionCache& cache, const std::string& text) {
  const CachedFinds* hit = cache.find(text);
  if (hit == nullptr) return "";
  // entities() is handed the looked-up text, which lets it rebuild finds stored as spans over that
  // text.
  const std::vector<DetectedEntity> entities = hit->entities(text);
  return entities.empty() ? "" : entities.front().text;
}

TEST(DetectionCache, KeyIsFnv1aFromItsOwnStartValue) {
  // The empty text folds in no bytes, so its key is the hash's start value unchanged.
  EXPECT_EQ(DetectionCache::hashText(""), 1469598103934665603ULL);
  EXPECT_EQ(DetectionCache::hashText("a"), 4953267810257967366ULL);
  EXPECT_EQ(DetectionCache::hashText(kSameLengthA), 330530919881866756ULL);
  EXPECT_EQ(DetectionCache::hashText(kSameLengthA), DetectionCache::hashText(kSameLengthB));
  EXPECT_EQ(DetectionCache::hashText(kShort), DetectionCache::hashText(kLong));
}

TEST(DetectionCache, StoresResultsWhole) {
  DetectionCache cache;
  EXPECT_EQ(cache.maxEntries(), 256u);
  EXPECT_EQ(cache.maxBytes(), 8'388'608u);
  EXPECT_EQ(cache.find("hello Ann"), nullptr);

  cache.put("hello Ann", found("Ann"));
  // Counts as a second entry of zero bytes, so size becomes 2 while bytes stays at the 9 of "hello
  // Ann".
  cache.put("", {});  // the empty text is a key like any other
  const auto* hit = cache.find("hello Ann");
  ASSERT_NE(hit, nullptr);
  ASSERT_EQ(hit->size(), 1u);
  const std::vector<DetectedEntity> entities = hit->entities("hello Ann");
  const DetectedEntity& e = entities.front();
  EXPECT_EQ(e.text, "Ann");
  EXPECT_EQ(e.type, "PERSON");
  EXPECT_EQ(e.start, 3u);
  EXPECT_EQ(e.end, 6u);
  EXPECT_EQ(e.surrogate, "S-Ann");
  EXPECT_EQ(e.source, "gazetteer");
  EXPECT_TRUE(e.positional);
  const auto* empty = cache.find("");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(cache.find("hello Ann!"), nullptr);

  // Hits are the two finds of "hello Ann" and ""; misses are the find before any put and "hello
  // Ann!".
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_EQ(cache.misses(), 2u);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.bytes(), 9u);
}

// Finds come back as they went in, whether their spans hold their texts
// (anchored finds, kept as spans) or not, and however many there are.
TEST(DetectionCache, FindsComeBackAsTheyWentIn) {
  const std::string text = "Mail ann@corp.io or Bo, call +49 151 2000000; ann@corp.io again.";
  std::vector<DetectedEntity> entities = {
      {"ann@corp.io", "EMAIL", 5, 16, "user001234@example.com", "local-pattern", false},
      {"Bo", "PERSON", 20, 22, "Kai", "gazetteer", true},
      {"+49 151 2000000", "PHONE", 29, 44, "PHO123456", "local-pattern", false},
      {"stale", "CUSTOM", 1, 3, "", "user-value", false},    // span over other text
      {"gone", "CUSTOM", 60, 90, "CUS000001", "service", true},  // span past the end
  };
  for (int k = 0; k < 20000; ++k) entities.push_back({"ann@corp.io", "EMAIL", 46, 57, "s" + std::to_string(k), "r", false});
  DetectionCache cache;
  cache.put(text, entities);
  const CachedFinds* hit = cache.find(text);
  ASSERT_NE(hit, nullptr);
  const std::vector<DetectedEntity> back = hit->entities(text);
  ASSERT_EQ(back.size(), entities.size());
  for (size_t k = 0; k < entities.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(back[k].text, entities[k].text);
    EXPECT_EQ(back[k].type, entities[k].type);
    EXPECT_EQ(back[k].start, entities[k].start);
    EXPECT_EQ(back[k].end, entities[k].end);
    EXPECT_EQ(back[k].surrogate, entities[k].surrogate);
    EXPECT_EQ(back[k].source, entities[k].source);
    EXPECT_EQ(back[k].positional, entities[k].positional);
  }
}

TEST(DetectionCache, EvictsLeastRecentlyUsedByCount) {
  DetectionCache cache;
  // With 256 entries allowed, the 257th put evicts one entry. Text 1 has been touched after every
  // put, so text 0 is the oldest and goes.
  for (int i = 0; i < 257; ++i) {
    cache.put("text " + std::to_string(i), found(std::to_string(i)));
    // Touching text 1 keeps it at the front while the others age.
    if (i >= 1) {
      ASSERT_NE(cache.find("text 1"), nullptr) << i;
    }
  }
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_EQ(cache.find("text 0"), nullptr);
  // These finds touch text 1 and text 2, leaving text 3 as the oldest.
  EXPECT_EQ(firstText(cache, "text 1"), "1");
  EXPECT_EQ(firstText(cache, "text 2"), "2");

  cache.put("text 257", found("257"));  // text 3 is now the oldest
  EXPECT_EQ(cache.find("text 3"), nullptr);
  EXPECT_NE(cache.find("text 4"), nullptr);
}

TEST(DetectionCache, EvictsByBytes) {
  // Allows at most 10 entries and 10 bytes.
  DetectionCache cache(10, 10);
  cache.put("aaaa", found("a"));
  cache.put("bbbb", found("b"));
  cache.put("cc", found("c"));
  EXPECT_EQ(cache.bytes(), 10u);
  EXPECT_EQ(cache.size(), 3u);
  // "d" takes the total from 10 to 11 bytes, so the oldest entry "aaaa" goes: 11 - 4 = 7 bytes,
  // still 3 entries.
  cache.put("d", found("d"));
  EXPECT_EQ(cache.find("aaaa"), nullptr);
  EXPECT_EQ(cache.bytes(), 7u);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(DetectionCache, TextOverTheByteLimitEmptiesTheCache) {
  DetectionCache cache;
  cache.put("small one", found("one"));
  cache.put("small two", found("two"));
  const std::string huge(8'388'609, 'x');
  // A text one byte over the limit can never fit. Putting it evicts every entry and stores
  // nothing.
  cache.put(huge, found("x"));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.find(huge), nullptr);
  EXPECT_EQ(cache.find("small one"), nullptr);

  const std::string exact(8'388'608, 'y');  // at the limit is still kept
  cache.put(exact, found("y"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.find(exact), nullptr);
}

TEST(DetectionCache, SameKeySameLengthSharesOneEntry) {
  DetectionCache cache;
  cache.put(kSameLengthA, found("first"));
  // B shares A's key and length, so its lookup hits A's entry.
  EXPECT_EQ(firstText(cache, kSameLengthB), "first");
  // Replaces the finds in place rather than adding an entry, so the size stays 1 and the bytes
  // stay 17.
  cache.put(kSameLengthB, found("second"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 17u);
  EXPECT_EQ(firstText(cache, kSameLengthA), "second");
}

TEST(DetectionCache, SameKeyOtherLength) {
  // Allows two entries, so a third put evicts.
  DetectionCache cache(2, 1000);
  cache.put(kShort, found("short"));
  cache.put("other", found("other"));
  // A length mismatch is a miss that leaves the entry and its age alone.
  EXPECT_EQ(cache.find(kLong), nullptr);
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), 0u);
  cache.put("third", found("third"));
  // The earlier miss on kLong did not refresh kShort, so putting "third" evicted it.
  EXPECT_EQ(cache.find(kShort), nullptr);  // it stayed the oldest
  EXPECT_NE(cache.find("other"), nullptr);

  // The find of "other" above refreshed it, so "third" is the oldest and goes.
  cache.put(kShort, found("short"));  // evicts "third", the least recently used
  cache.put(kLong, found("long"));    // replaces the entry with the same key
  EXPECT_EQ(cache.size(), 2u);
  // 17 bytes for kLong, which replaced kShort's entry, plus 5 bytes for "other".
  EXPECT_EQ(cache.bytes(), 17u + 5u);
  EXPECT_EQ(cache.find(kShort), nullptr);
  EXPECT_EQ(firstText(cache, kLong), "long");
}

TEST(DetectionCache, ClearKeepsCounters) {
  DetectionCache cache;
  cache.put("one", found("1"));
  cache.put("two", found("2"));
  ASSERT_NE(cache.find("one"), nullptr);
  EXPECT_EQ(cache.find("three"), nullptr);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.find("one"), nullptr);
  // Counting resumes from the kept values after clear().
  EXPECT_EQ(cache.misses(), 2u);
  cache.put("one", found("1"));
  EXPECT_EQ(cache.bytes(), 3u);
  EXPECT_NE(cache.find("one"), nullptr);
}

}  // namespace
}  // namespace velmora
