#include "detect/anchor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "detect/cancel_state.h"
#include "detect/surrogate.h"
#include "detect/tests/entity_fields.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/text_occurrences.h"

namespace {

// Bytes requested from operator new while a test counts them.
std::atomic<bool> gCountAllocations{false};
std::atomic<size_t> gAllocatedBytes{0};

}  // namespace

// GCC takes malloc inside a replaced operator new for a mismatch with the
// free in the matching delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Every unaligned form is replaced, so that all of them allocate and free alike.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (gCountAllocations.load(std::memory_order_relaxed)) gAllocatedBytes += size;
  return std::malloc(size != 0 ? size : 1);
}
void* operator new(size_t size) {
  if (void* p = operator new(size, std::nothrow)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace velmora {
namespace anchor_test {

using detect_test::testSurrogateSecret;

DetectedEntity candidate(std::string text, size_t start, size_t end, bool positional,
                         std::string type = "X") {
  DetectedEntity e;
  e.text = std::move(text);
  e.type = std::move(type);
  e.start = start;
  e.end = end;
  e.positional = positional;
  return e;
}

std::vector<std::pair<size_t, size_t>> spans(const std::vector<DetectedEntity>& entities) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& e : entities) out.emplace_back(e.start, e.end);
  return out;
}

using Spans = std::vector<std::pair<size_t, size_t>>;

TEST(AnchorAndResolve, WordTestOnlyForValuesBoundedByLettersOrDigits) {
  struct Case {
    const char* text;
    const char* value;
    Spans expected;
  };
  const Case cases[] = {
      {"Tomas, Tomasz and tomas", "Tomas", {{0, 5}}},
      {"call +49 or 0049 or +491234", "+49", {{5, 8}, {20, 23}}},
      {"x-Tomas_Tomas", "Tomas", {{2, 7}, {8, 13}}},  // '_' and '-' are no letters
      // A rejected occurrence still moves the scan past itself.
      {"ba-a-a", "a-a", {}},
      {"-----", "--", {{0, 2}, {2, 4}}},
      {"", "abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto out = anchorAndResolve(testSurrogateSecret(), c.text, {candidate(c.value, 0, 0, false)});
    EXPECT_EQ(spans(out), c.expected);
  }
}

// A long text with many values is searched in one pass for all of them; the
// finds must be those of one search per value.
TEST(AnchorAndResolve, OnePassOverALongTextFindsWhatSearchesPerValueFind) {
  const std::string head = "Tomas, Tomasz and tomas; call +49 or 0049; aaaaa abab Weber Webers \xC3\xA9 \xC3\xA9\xC3\xA9x Tomas";
  std::vector<DetectedEntity> values;
  for (const char* v : {"Tomas", "+49", "aa", "ab", "ba", "Weber", "Tomasz", "49", "\xC3\xA9", "x", "zz"}) {
    values.push_back(candidate(v, 0, 0, false));
  }
  const auto shortResult = anchorAndResolve(testSurrogateSecret(), head, values);
  const auto longResult = anchorAndResolve(testSurrogateSecret(), head + std::string(70000, ' '), values);
  EXPECT_EQ(spans(longResult), spans(shortResult));
  ASSERT_EQ(shortResult.size(), longResult.size());
  for (size_t i = 0; i < shortResult.size(); ++i) EXPECT_EQ(longResult[i].text, shortResult[i].text);
  EXPECT_EQ(spans(shortResult).front(), (std::pair<size_t, size_t>{0, 5}));
}

// A pasted list: thousands of numbers that share their first bytes, one of
// them also a value of its own, each number twice in a long text.
TEST(AnchorAndResolve, ValuesSharingTheirFirstBytesAreEachFoundWhereTheyStand) {
  std::vector<DetectedEntity> values{candidate("+49 151", 0, 0, false)};
  std::string text = "call +49 151; ";
  Spans expected{{5, 12}};
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 3000; ++k) {
      const std::string number = "+49 151 " + std::to_string(1000000 + k);
      if (round == 0) values.push_back(candidate(number, 0, 0, false));
      text += "row " + std::to_string(k) + ": ";
      expected.emplace_back(text.size(), text.size() + number.size());
      text += number + "\n";
    }
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(text.size(), size_t{64} * 1024);
  EXPECT_EQ(spans(anchorAndResolve(testSurrogateSecret(), text, values)), expected);
}

// Names in a long text are looked up where names can begin; thousands that
// begin alike ("Anna ...") and a few that begin as no other are each found
// where they stand, whether the caller brings the text's index or not.
TEST(AnchorAndResolve, NamesSharingTheirFirstBytesAreEachFoundWhereTheyStand) {
  std::vector<DetectedEntity> values;
  std::string text = "Anna and Hans Weber; ";
  Spans expected;
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 3000; ++k) {
      const std::string name = (k % 50 == 0 ? "Hans Q" : "Anna Q") + std::to_string(100000 + k);
      if (round == 0) values.push_back(candidate(name, 0, 0, false));
      text += "Row " + std::to_string(k) + ": ";
      expected.emplace_back(text.size(), text.size() + name.size());
      text += name + ", Annabel.\n";
    }
  }
  values.push_back(candidate("Hans Weber", 0, 0, false));
  expected.emplace_back(9, 19);
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(text.size(), size_t{64} * 1024);
  EXPECT_EQ(spans(anchorAndResolve(testSurrogateSecret(), text, values)), expected);
  const TextOccurrences index(text);
  EXPECT_EQ(spans(anchorAndResolve(testSurrogateSecret(), text, values, nullptr, &index)), expected);
}

TEST(AnchorAndResolve, LongerSpanWinsThenInsertionOrder) {
  const std::string text = "0123456789abcdef";
  const auto out = anchorAndResolve(testSurrogateSecret(), text,
                                    {
                                        candidate("0123", 0, 4, true, "short"),
                                        candidate("0123456789", 0, 10, true, "first"),
                                        candidate("0123456789", 0, 10, true, "second"),
                                        candidate("5678", 5, 9, true, "inside"),
                                        candidate("ab", 10, 12, true, "touching"),
                                    });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, "first");
  EXPECT_EQ(out[1].type, "touching");
  EXPECT_EQ(spans(out), (Spans{{0, 10}, {10, 12}}));
}

DetectedEntity proposing(std::string text, size_t start, size_t end, bool positional, std::string type,
                         std::string surrogate) {
  DetectedEntity e = candidate(std::move(text), start, end, positional, std::move(type));
  e.surrogate = std::move(surrogate);
  return e;
}

// Finds of different detectors that overlap are joined into one span over
// all of them, whatever their order, so no part of either leaves in clear;
// anchoring the result again changes nothing.
TEST(AnchorAndResolve, OverlappingFindsAreJoined) {
  const std::string iban = "DE89 3704 0044 0532 0130 00";
  struct Case {
    std::string text;
    std::vector<DetectedEntity> candidates;
    std::vector<std::string> expected;  // type:text@start-end, "+" when joined
  };
  const std::string sie = "Sie IBAN " + iban + ". " + iban;
  const std::string phone = "Kontakt Telefon +49 30 1234567 bitte";
  const Case cases[] = {
      // A service's span ending inside a pattern value, and the value alone
      // elsewhere, which keeps its own replacement.
      {sie,
       {proposing(iban, 0, 0, false, "IBAN", "XX00VELM000000000001"),
        proposing("ie IBAN DE8", 1, 12, true, "PERSON", "Audebert Hori")},
       {"IBAN:ie IBAN " + iban + "@1-36+", "IBAN:" + iban + "@38-65"}},
      // One that begins inside the value and reaches past it.
      {phone,
       {proposing("+49 30 1234567", 0, 0, false, "PHONE", "+1 555 0100"),
        proposing("1234567 bitte", 23, 36, true, "PERSON", "Melisa Viola")},
       {"PHONE:+49 30 1234567 bitte@16-36+"}},
      // A chain: each overlaps the next only.
      {"abcdefghijklmn",
       {proposing("abcdef", 0, 6, true, "A", "1"), proposing("efghij", 4, 10, true, "BB", "2"),
        proposing("ijklmn", 12 - 4, 14, true, "C", "3")},
       {"A:abcdefghijklmn@0-14+"}},
      // Touching and nested finds are not joined.
      {"abcdefgh",
       {proposing("abcd", 0, 4, true, "A", "1"), proposing("bc", 1, 3, true, "B", "2"),
        proposing("efgh", 4, 8, true, "C", "3")},
       {"A:abcd@0-4", "C:efgh@4-8"}},
  };
  const auto describe = [](const std::vector<DetectedEntity>& entities) {
    std::vector<std::string> out;
    for (const auto& e : entities) {
      out.push_back(e.type + ":" + e.text + "@" + std::to_string(e.start) + "-" + std::to_string(e.end) + ">" +
                    e.surrogate + (e.positional ? " positional" : ""));
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto out = anchorAndResolve(testSurrogateSecret(), c.text, c.candidates);
    std::vector<std::string> got;
    for (const auto& e : out) {
      // A joined span is meant only where it stands, with a replacement of its own.
      const bool joined = e.positional && e.surrogate == makeSurrogate(testSurrogateSecret(), e.type, e.text);
      got.push_back(e.type + ":" + e.text + "@" + std::to_string(e.start) + "-" + std::to_string(e.end) +
                    (joined ? "+" : ""));
      EXPECT_EQ(c.text.substr(e.start, e.end - e.start), e.text);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(describe(anchorAndResolve(testSurrogateSecret(), c.text, out)), describe(out));
    std::vector<DetectedEntity> handedOver = c.candidates;
    EXPECT_EQ(describe(anchorAndResolve(testSurrogateSecret(), c.text, std::move(handedOver))), describe(out));
  }
}

// A proposed replacement that holds the text of any find (its own, another
// one's, or one dropped inside a longer span) would carry that text out in
// clear; a fresh surrogate takes its place.
TEST(AnchorAndResolve, ReplacementHoldingAFindsTextIsReplaced) {
  const std::string text = "Note maria.schmidt@example.org from Maria Schmidt, Berlin";
  const std::string email = "maria.schmidt@example.org";
  const auto out = anchorAndResolve(testSurrogateSecret(), text,
                                    {
                                        proposing(email, 0, 0, false, "EMAIL", "user000001@example.com"),
                                        proposing("Maria Schmidt", 0, 0, false, "PERSON", "Note " + email),
                                        proposing("Maria", 36, 41, true, "PERSON", "Anna"),  // inside the full name
                                        proposing("Berlin", 0, 0, false, "CITY", "Mariaberlin"),
                                        proposing("Note", 0, 0, false, "WORD", "Note"),
                                    });
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].surrogate, makeSurrogate(testSurrogateSecret(), "WORD", "Note"));
  EXPECT_EQ(out[1].surrogate, "user000001@example.com");
  EXPECT_EQ(out[2].surrogate, makeSurrogate(testSurrogateSecret(), "PERSON", "Maria Schmidt"));
  EXPECT_EQ(out[3].surrogate, makeSurrogate(testSurrogateSecret(), "CITY", "Berlin"));

  // When even the value's own surrogate holds one (a user value "example"
  // is in every surrogate address), a fallback of a wider shape does.
  const auto wide = anchorAndResolve(testSurrogateSecret(), "example: a@b.io",
                                     {proposing("example", 0, 0, false, "CUSTOM", "Beispiel"),
                                      proposing("a@b.io", 0, 0, false, "EMAIL", "x@example.com")});
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0].surrogate, "Beispiel");
  EXPECT_FALSE(wide[1].surrogate.empty());
  EXPECT_EQ(wide[1].surrogate.find("example"), std::string::npos) << wide[1].surrogate;
}

TEST(AnchorAndResolve, ManyPlacementsKeepTheOrderOfAFew) {
  // Thousands of placements are sorted differently from a handful; the
  // longer span and then the earlier candidate must still win.
  std::string text;
  for (int k = 0; k < 400; ++k) text += "0123456789abcdef";
  std::vector<DetectedEntity> candidates;
  for (int k = 399; k >= 0; --k) {
    const size_t at = static_cast<size_t>(k) * 16;
    candidates.push_back(candidate("0123", at, at + 4, true, "short"));
    candidates.push_back(candidate("0123456789", at, at + 10, true, "first"));
    candidates.push_back(candidate("0123456789", at, at + 10, true, "second"));
    candidates.push_back(candidate("5678", at + 5, at + 9, true, "inside"));
    candidates.push_back(candidate("ab", at + 10, at + 12, true, "touching"));
  }
  const auto out = anchorAndResolve(testSurrogateSecret(), text, candidates);
  ASSERT_EQ(out.size(), 800u);
  for (size_t k = 0; k < 400; ++k) {
    EXPECT_EQ(out[2 * k].type, "first");
    EXPECT_EQ(out[2 * k].start, k * 16);
    EXPECT_EQ(out[2 * k + 1].type, "touching");
  }
}

TEST(AnchorAndResolve, StaleSpansAreCountedAndNeverReadOutOfRange) {
  const std::string text = "mail bob@example.org or bob@example.org";
  const size_t huge = static_cast<size_t>(-1);
  size_t unanchored = 99;  // assigned, not added to
  const auto out = anchorAndResolve(testSurrogateSecret(), text,
                                    {
                                        candidate("bob@example.org", 5, 20, true),      // in place
                                        candidate("bob@example.org", 0, 15, true),      // stale: dropped
                                        candidate("bob@example.org", 30, huge, false),  // re-anchored
                                        candidate("zzz", huge, huge, true),             // dropped
                                        candidate("zzz", 9, 3, false),                  // reversed
                                        candidate("", 0, 0, false),                     // not counted
                                    },
                                    &unanchored);
  EXPECT_EQ(unanchored, 4u);
  EXPECT_EQ(spans(out), (Spans{{5, 20}, {24, 39}}));
  EXPECT_TRUE(out[0].positional);
  EXPECT_FALSE(out[1].positional);
}

TEST(AnchorAndResolve, ArbitraryBytes) {
  // NUL bytes and invalid UTF-8 are just bytes; 8 MB goes through.
  std::string text(8 << 20, '\0');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>(0xC3 + i % 40);
  const std::string needle("\xff\x00\xfe", 3);
  text.replace(1000, 3, needle);
  text.replace(text.size() - 3, 3, needle);
  const auto out = anchorAndResolve(testSurrogateSecret(), text, {candidate(needle, 0, 0, false)});
  EXPECT_EQ(spans(out), (Spans{{1000, 1003}, {text.size() - 3, text.size()}}));
}

// A detector reports a value once per occurrence, and each report is anchored
// by its text: the work and memory must follow the occurrences, not their
// square (2,000 reports used to place four million copies).
TEST(AnchorAndResolve, RepeatedValueCostsLinearMemory) {
  const std::string value = "jan.kowalski@firma.pl";
  constexpr size_t kRepeats = 2000;
  std::string text;
  std::vector<DetectedEntity> reports;
  for (size_t i = 0; i < kRepeats; ++i) {
    reports.push_back(candidate(value, text.size(), text.size() + value.size(), false, "EMAIL"));
    text += value + "; ";
  }
  reports.push_back(candidate(value, 0, 0, false, "OTHER"));  // same bytes, later: loses every tie

  gAllocatedBytes = 0;
  gCountAllocations = true;
  size_t unanchored = 7;
  const std::vector<DetectedEntity> kept = anchorAndResolve(testSurrogateSecret(), text, reports, &unanchored);
  gCountAllocations = false;

  ASSERT_EQ(kept.size(), kRepeats);
  for (size_t i = 0; i < kRepeats; ++i) {
    EXPECT_EQ(kept[i].start, i * (value.size() + 2));
    EXPECT_EQ(kept[i].type, "EMAIL");
  }
  EXPECT_EQ(unanchored, 1u);
  EXPECT_LT(gAllocatedBytes.load(), 4u << 20);
}

// Handing the candidates over changes nothing in the result, also when one
// candidate is kept at several places and others are not kept at all.
TEST(AnchorAndResolve, TakingTheCandidatesOverGivesTheSameResult) {
  const std::string text = "Anna Berg met Anna at +49 30 / +49 40; Anna Berg";
  const std::vector<DetectedEntity> candidates{
      candidate("Anna", 0, 4, false, "first name"),      candidate("Anna Berg", 0, 9, false, "person"),
      candidate("+49", 0, 0, false, "prefix"),           candidate("+49 30", 22, 28, true, "phone"),
      candidate("Anna Berg", 39, 48, false, "again"),    candidate("met", 10, 13, true, "positional"),
      candidate("stale", 0, 5, true, "dropped"),         candidate("", 0, 0, false, "empty"),
  };
  const auto describe = [](const std::vector<DetectedEntity>& entities) {
    std::vector<std::string> out;
    for (const auto& e : entities) {
      out.push_back(e.type + ":" + e.text + "@" + std::to_string(e.start) + "-" + std::to_string(e.end));
    }
    return out;
  };
  size_t copiedCount = 0;
  size_t takenCount = 0;
  const auto copied = anchorAndResolve(testSurrogateSecret(), text, candidates, &copiedCount);
  std::vector<DetectedEntity> handedOver = candidates;
  const auto taken = anchorAndResolve(testSurrogateSecret(), text, std::move(handedOver), &takenCount);
  EXPECT_EQ(describe(taken), describe(copied));
  EXPECT_EQ(describe(copied), (std::vector<std::string>{"person:Anna Berg@0-9", "positional:met@10-13",
                                                        "first name:Anna@14-18", "phone:+49 30@22-28",
                                                        "prefix:+49@31-34", "person:Anna Berg@39-48"}));
  EXPECT_EQ(takenCount, copiedCount);
}

using entity_fields_test::everyField;

// The finds of one made-up detector over the text: values meant everywhere
// and at one span, spans in bytes and converted from code points, stale
// ones, values shared with the other detectors, replacements that quote a
// value. Draws from `pool` so that detectors meet on the same texts.
std::vector<DetectedEntity> madeUpFinds(std::mt19937& random, const std::string& text,
                                        const std::vector<std::string>& pool, const std::string& source) {
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const char* const types[] = {"PERSON", "CITY", "EMAIL"};
  std::vector<DetectedEntity> finds;
  const size_t count = pick(12);
  for (size_t k = 0; k < count; ++k) {
    DetectedEntity e;
    e.type = types[pick(3)];
    e.source = source;
    const size_t shape = pick(6);
    if (shape <= 1 && !text.empty()) {
      // A span in bytes, possibly cutting a character.
      e.start = pick(text.size());
      e.end = std::min(text.size(), e.start + 1 + pick(9));
      e.text = text.substr(e.start, e.end - e.start);
      e.positional = shape == 0;
    } else if (shape == 2 && !text.empty()) {
      // A span in code points, as a service reports it.
      const size_t first = pick(text.size());
      size_t start = 0;
      size_t end = 0;
      if (codePointSpanToBytes(text, first, first + 1 + pick(6), start, end)) {
        e.start = start;
        e.end = end;
        e.text = text.substr(start, end - start);
      }
      e.positional = true;
    } else {
      e.text = pool[pick(pool.size())];
      e.positional = shape == 3;
      if (e.positional) {
        const size_t at = text.find(e.text, pick(text.size() + 1));
        e.start = at == std::string::npos ? pick(text.size() + 2) : at;  // stale when not found
        e.end = e.start + e.text.size();
      }
    }
    switch (pick(4)) {
      case 0:
        e.surrogate = "S" + std::to_string(pick(5));
        break;
      case 1:
        e.surrogate = "<" + pool[pick(pool.size())] + ">";
        break;
      case 2:
        e.surrogate = makeSurrogate(testSurrogateSecret(), e.type, e.text);
        break;
      default:
        break;
    }
    finds.push_back(std::move(e));
  }
  return finds;
}

// Anchoring a list anchorAndResolve returned, as a composite does with its
// one child's finds and the protector with the composite's, gives exactly
// what a full anchoring of that list gives: also where it is no fixed point
// (a value kept at one span that another find means everywhere).
TEST(AnchorAndResolve, AnchoringAResolvedListAgainMatchesAFullAnchoring) {
  const std::vector<std::string> pieces = {"Anna", "Ann", "na", "a", "é", "ß", "名前", " ", " ", "-", "+49", "Bé", "aa",
                                           ".", "x1", "Anna Berg", "Berg"};
  size_t unchanged = 0;
  size_t changed = 0;
  for (uint32_t seed = 0; seed < 20000; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::string text;
    const size_t length = random() % 40;
    for (size_t k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
    std::vector<std::string> pool;
    for (size_t k = 0; k < 4; ++k) {
      if (!text.empty() && random() % 2 == 0) {
        const size_t at = random() % text.size();
        pool.push_back(text.substr(at, 1 + random() % 6));
      } else {
        pool.push_back(pieces[random() % pieces.size()]);
      }
    }
    // One detector's finds, resolved, then a composite of two children.
    std::vector<DetectedEntity> first = madeUpFinds(random, text, pool, "gazetteer");
    const std::vector<DetectedEntity> second = madeUpFinds(random, text, pool, "model");
    first.insert(first.end(), second.begin(), second.end());
    const std::vector<DetectedEntity> resolved = anchorAndResolve(testSurrogateSecret(), text, first);
    // Handed over, in any order or in text order (where they move down in
    // place), the finds give what the copied ones give.
    std::vector<DetectedEntity> inTextOrder = first;
    std::stable_sort(inTextOrder.begin(), inTextOrder.end(),
                     [](const DetectedEntity& a, const DetectedEntity& b) { return a.start < b.start; });
    if (seed % 2 == 0) {
      for (DetectedEntity& e : inTextOrder) e.positional = true;
    }
    for (const std::vector<DetectedEntity>* list : {&first, &inTextOrder}) {
      size_t copiedUnanchored = 99;
      const std::vector<DetectedEntity> copied =
          anchorAndResolve(testSurrogateSecret(), text, *list, &copiedUnanchored);
      size_t takenUnanchored = 98;
      std::vector<DetectedEntity> handedOver = *list;
      ASSERT_EQ(everyField(anchorAndResolve(testSurrogateSecret(), text, std::move(handedOver), &takenUnanchored)),
                everyField(copied));
      EXPECT_EQ(takenUnanchored, copiedUnanchored);
    }
    std::vector<DetectedEntity> merged = anchorAndResolve(testSurrogateSecret(), text, second);
    const std::vector<DetectedEntity> third =
        anchorAndResolve(testSurrogateSecret(), text, madeUpFinds(random, text, pool, "endpoint"));
    merged.insert(merged.end(), third.begin(), third.end());
    const std::vector<DetectedEntity> composite = anchorAndResolve(testSurrogateSecret(), text, merged);
    for (const std::vector<DetectedEntity>* list : {&resolved, &composite}) {
      size_t expectedUnanchored = 99;
      const std::vector<DetectedEntity> expected =
          anchorAndResolve(testSurrogateSecret(), text, *list, &expectedUnanchored);
      size_t unanchored = 99;
      std::vector<DetectedEntity> handedOver = *list;
      const std::vector<DetectedEntity> got =
          anchorAndResolveAgain(testSurrogateSecret(), text, std::move(handedOver), &unanchored);
      ASSERT_EQ(everyField(got), everyField(expected)) << text;
      EXPECT_EQ(unanchored, expectedUnanchored);
      ++(everyField(expected) == everyField(*list) ? unchanged : changed);
    }
  }
  // Both kinds came up often enough to count.
  EXPECT_GT(changed, 100u);
  EXPECT_GT(unchanged, 10000u);
}

// The same over long texts, where the values are found through an index or
// in one pass for all of them.
TEST(AnchorAndResolve, AnchoringALongResolvedListAgainMatchesAFullAnchoring) {
  const std::vector<std::string> names = {"Anna Berg", "Jörg Maier", "Zoë", "名前さん", "Berg", "Anna", "Maier"};
  for (uint32_t seed = 0; seed < 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < 200 * 1024) {
      text += names[random() % names.size()];
      text += random() % 3 == 0 ? ", " : " ";
      if (random() % 50 == 0) text += "n" + std::to_string(random() % 3000) + " ";
    }
    std::vector<DetectedEntity> candidates;
    for (size_t k = 0; k < 300; ++k) {
      DetectedEntity e;
      e.type = "PERSON";
      e.source = "gazetteer";
      if (k % 3 == 0) {
        e.text = "n" + std::to_string(random() % 3000);
      } else {
        e.text = names[random() % names.size()];
      }
      e.positional = random() % 4 == 0;
      const size_t at = text.find(e.text, random() % text.size());
      e.start = at == std::string::npos ? 0 : at;
      e.end = e.start + e.text.size();
      e.surrogate = random() % 5 == 0 ? "x" + names[random() % names.size()] : "S" + std::to_string(k);
      candidates.push_back(std::move(e));
    }
    TextOccurrences index;
    index.index(text);
    const std::vector<DetectedEntity> resolved =
        anchorAndResolve(testSurrogateSecret(), text, std::move(candidates), nullptr, seed % 2 == 0 ? &index : nullptr);
    size_t expectedUnanchored = 99;
    const std::vector<DetectedEntity> expected =
        anchorAndResolve(testSurrogateSecret(), text, resolved, &expectedUnanchored);
    size_t unanchored = 99;
    std::vector<DetectedEntity> handedOver = resolved;
    ASSERT_EQ(everyField(anchorAndResolveAgain(testSurrogateSecret(), text, std::move(handedOver), &unanchored)),
              everyField(expected));
    EXPECT_EQ(unanchored, expectedUnanchored);
  }
}

// Against erasing with a set of copied texts: texts short enough to live
// inside their entities and long ones, repeated near and far.
TEST(KeepFirstOfEachText, KeepsWhatErasingRepeatsKeeps) {
  const std::vector<std::string> texts = {"a", "Anna", "Anna Berg-Müller von Hohenstein", "名前", "", "b",
                                          "Anna Berg-Müller von Hohenstein!"};
  for (uint32_t seed = 0; seed < 500; ++seed) {
    std::mt19937 random(seed);
    std::vector<DetectedEntity> entities;
    const size_t count = random() % 300;
    for (size_t k = 0; k < count; ++k) {
      std::string text = texts[random() % texts.size()];
      if (random() % 2 == 0) text += std::to_string(random() % (1 + count / 4));
      entities.push_back(candidate(std::move(text), k, k + 1, random() % 2 == 0, "T" + std::to_string(k)));
    }
    std::vector<DetectedEntity> expected = entities;
    std::unordered_set<std::string> values;
    std::erase_if(expected, [&](const DetectedEntity& e) { return !values.insert(e.text).second; });
    keepFirstOfEachText(entities);
    ASSERT_EQ(everyField(entities), everyField(expected)) << seed;
  }
}

TEST(AnchorAndResolve, LongScanHonoursCancellation) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "a@b.io ";
  const std::vector<DetectedEntity> reports{candidate("a@b.io", 0, 6, false)};
  EXPECT_EQ(anchorAndResolve(testSurrogateSecret(), text, reports).size(), 20000u);  // no scope: never cancelled

  CancelState state;
  state.cancel();
  CancelScope scope(&state);
  EXPECT_THROW(anchorAndResolve(testSurrogateSecret(), text, reports), OperationCancelled);
}

TEST(CodePointSpanToBytes, Conversions) {
  struct Case {
    std::string text;
    size_t first, last;
    bool ok;
    size_t start, end;
  };
  const Case cases[] = {
      {"a\xC3\xA9 b", 1, 2, true, 1, 3},
      {"a\xC3\xA9 b", 0, 4, true, 0, 5},
      {"a\xC3\xA9 b", 4, 4, true, 5, 5},
      {"a\xC3\xA9 b", 0, 5, false, 0, 0},
      {"a\xC3\xA9 b", 6, 7, false, 0, 0},
      {"", 0, 0, true, 0, 0},
      // A cut-short sequence maps the end past the text.
      {"a\xE2", 1, 2, true, 1, 4},
      // Stray continuation bytes count one each.
      {"\x80\x80x", 2, 3, true, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.first) + "-" + std::to_string(c.last));
    size_t start = 77;
    size_t end = 77;
    ASSERT_EQ(codePointSpanToBytes(c.text, c.first, c.last, start, end), c.ok);
    if (c.ok) {
      EXPECT_EQ(start, c.start);
      EXPECT_EQ(end, c.end);
    }
  }
  size_t start = 77;
  size_t end = 77;
  EXPECT_FALSE(codePointSpanToBytes("a\xC3\xA9 b", 3, 2, start, end));
  EXPECT_EQ(start, 77u);  // untouched on a reversed range
  EXPECT_EQ(end, 77u);
}

}  // namespace
}  // namespace velmora
