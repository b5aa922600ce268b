/*
 * Tests the price table, which maps a model identifier to per-token prices by taking the longest
 * stored key that is a byte prefix of the identifier. Prices can be added or replaced one at a
 * time with setPrice, or as a batch with applyOverrides, which also updates as_of when given one.
 * computeCost looks up a price and turns a TokenUsage into cost parts, a total and the savings
 * from cache reads. The unknown_model and priced flags tell the two reasons a cost can be zero
 * apart.
 */
#include "observe/price_table.h"

#include <gtest/gtest.h>

#include <optional>

namespace velmora {
namespace price_table_test {

TEST(PriceTable, LongestPrefixWins) {
  struct Case {
    const char* model;
    std::optional<double> input;
    std::optional<double> cacheRead;
  };
  // Matching is plain byte-prefix and case-sensitive: a key ending in -5-1 also matches the
  // identifier ending in -5-10, an upper-case identifier matches nothing, and a nullopt row means
  // no key is a prefix.
  const Case cases[] = {
      {"claude-opus-4-1", 15, 1.5},
      {"claude-opus-4-latest", 15, 1.5},
      {"gpt-4o-latest", 2.5, 1.25},
      {"gpt-4o-mini-search", 0.15, 0.075},
      {"gpt-4.1-nano", 0.1, 0.025},
      {"gpt-4.1-2025-04-14", 2, 0.5},
      {"gpt-4.1-mini-2025", 0.4, 0.1},
      {"claude-fable-5-1-20260101", 10, 0.25},
      {"claude-fable-5-20260101", 10, 1.0},
      {"claude-fable-5-10", 10, 0.25},
      {"claude-fable-5", 10, 1.0},
      {"o3-mini", 1.1, 0.55},
      {"claude-3-5-haiku-latest", 0.8, 0.08},
      {"claude-3-5-sonnet-latest", std::nullopt, std::nullopt},
      {"o3", 2, 0.5},
      {"o3-2025-04-16", 2, 0.5},
      {"o3-pro", 20, 20},
      {"o4-mini-2025-04-16", 1.1, 0.275},
      {"o1", 15, 7.5},
      {"gpt-5", 1.25, 0.125},
      {"gpt-5-2025-08-07", 1.25, 0.125},
      {"gpt-5.1-codex", 1.25, 0.125},
      {"gpt-5-mini-2025-08-07", 0.25, 0.025},
      {"gpt-5-nano", 0.05, 0.005},
      {"gpt-5-pro", 15, 15},
      {"claude-opus-4-5-20251101", 5, 0.5},
      {"claude-3-7-sonnet-latest", 3, 0.3},
      {"o9", std::nullopt, std::nullopt},
      {"Claude-Opus-4", std::nullopt, std::nullopt},
      {"claude-opus", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"zzz", std::nullopt, std::nullopt},
  };
  const auto table = defaultPriceTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto price = table.lookupPrice(c.model);
    // Checks first that a price is found exactly when one is expected.
    ASSERT_EQ(price.has_value(), c.cacheRead.has_value());
    if (!price) continue;
    EXPECT_DOUBLE_EQ(price->input, *c.input);
    EXPECT_DOUBLE_EQ(price->cache_read, *c.cacheRead);
  }
}

TEST(PriceTable, WalksPastLongerKeysThatAreNotPrefixes) {
  // Between the identifier and its real prefix sit keys sharing the first
  // byte; the walk must not give up on them.
  PriceTable table;
  // The brace values are prices: the first is input, the second output and the fourth cache write,
  // as the lookups in DefaultsAndOverrides show.
  table.setPrice("a", {1, 0, 0, 0});
  table.setPrice("aa", {2, 0, 0, 0});
  table.setPrice("aaz", {3, 0, 0, 0});
  table.setPrice("ac", {4, 0, 0, 0});
  table.setPrice("b", {5, 0, 0, 0});

  struct Case {
    const char* model;
    std::optional<double> input;
  };
  // For ab, the keys aa and aaz sort between ab and its real prefix a and are not prefixes of it,
  // so the lookup has to keep going past them; 0 sorts below every key and the two-byte identifier
  // sorts above them all.
  const Case cases[] = {
      {"ab", 1}, {"aab", 2}, {"aazz", 3}, {"a", 1}, {"b", 5}, {"bz", 5}, {"0", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto price = table.lookupPrice(c.model);
    ASSERT_EQ(price.has_value(), c.input.has_value());
    if (price) {
      EXPECT_DOUBLE_EQ(price->input, *c.input);
    }
  }
}

TEST(PriceTable, DefaultsAndOverrides) {
  const PriceTable empty;
  // A default-constructed table has no prices and no as_of, but its currency is set to USD.
  EXPECT_TRUE(empty.prices.empty());
  EXPECT_EQ(empty.as_of, "");
  EXPECT_EQ(empty.currency, "USD");

  auto table = defaultPriceTable();
  EXPECT_EQ(table.as_of, "2026-08-11");
  EXPECT_EQ(table.currency, "USD");
  EXPECT_EQ(table.prices.size(), 26u);

  // Replacing an existing key keeps the count at 26.
  table.setPrice("gpt-4o", {3, 12, 1.5, 3});
  EXPECT_EQ(table.prices.size(), 26u);
  EXPECT_DOUBLE_EQ(table.lookupPrice("gpt-4o-2024")->output, 12);
  // The longer key gpt-4o-mini keeps its own price even though the shorter key was replaced.
  EXPECT_DOUBLE_EQ(table.lookupPrice("gpt-4o-mini")->output, 0.6);

  // An empty as_of leaves the current one unchanged; o9 is added as a new key and claude-opus-4 is
  // replaced, and that replacement reaches longer identifiers that have no key of their own.
  table.applyOverrides({{"o9", {2, 8, 0.5, 2}}, {"claude-opus-4", {1, 2, 3, 4}}}, "");
  EXPECT_EQ(table.as_of, "2026-08-11");
  EXPECT_DOUBLE_EQ(table.lookupPrice("o9")->input, 2);
  EXPECT_DOUBLE_EQ(table.lookupPrice("o3-mini")->input, 1.1);
  EXPECT_DOUBLE_EQ(table.lookupPrice("claude-opus-4-1")->cache_write, 4);

  // A non-empty as_of replaces the old one, and the count is 27 because of the o9 added above.
  table.applyOverrides({}, "2026-09-01");
  EXPECT_EQ(table.as_of, "2026-09-01");
  EXPECT_EQ(table.prices.size(), 27u);
}

TEST(ComputeCost, OpenAiInputCountsTheCacheReads) {
  TokenUsage usage;
  usage.input_tokens = 1'000'000;
  usage.cache_read_tokens = 400'000;
  usage.output_tokens = 100'000;
  usage.input_includes_cached = true;
  // Because input includes the cached tokens, fresh input is 600,000 at 2.5 per million, which is
  // 1.5; the reads are 400,000 at 1.25, which is 0.5; savings are 400,000 times (2.5 − 1.25) per
  // million, which is 0.5.
  const auto cost = computeCost(defaultPriceTable(), "gpt-4o", usage);
  EXPECT_TRUE(cost.priced);
  EXPECT_FALSE(cost.unknown_model);
  EXPECT_DOUBLE_EQ(cost.input_cost, 1.5);
  EXPECT_DOUBLE_EQ(cost.cache_read_cost, 0.5);
  EXPECT_DOUBLE_EQ(cost.output_cost, 1.0);
  EXPECT_DOUBLE_EQ(cost.cache_write_cost, 0);
  EXPECT_DOUBLE_EQ(cost.total, 3.0);
  EXPECT_DOUBLE_EQ(cost.cache_savings, 0.5);
}

TEST(ComputeCost, AnthropicCacheReadsArePricedOnlyOnce) {
  TokenUsage usage;
  usage.input_tokens = 1'000;
  usage.cache_read_tokens = 10'000;
  usage.cache_write_tokens = 2'000;
  usage.output_tokens = 500;
  usage.reasoning_tokens = 1'000'000;  // recorded, never priced
  // Here input does not include the cache: 1,000 at 3 per million is 0.003, 10,000 reads at 0.3 is
  // 0.003, 2,000 writes at 3.75 is 0.0075 and 500 output at 15 is 0.0075; savings are 10,000 times
  // (3 − 0.3) per million, which is 0.027, with no deduction for the write premium.
  const auto cost = computeCost(defaultPriceTable(), "claude-sonnet-4-20250514", usage);
  EXPECT_TRUE(cost.priced);
  EXPECT_DOUBLE_EQ(cost.input_cost, 0.003);
  EXPECT_DOUBLE_EQ(cost.cache_read_cost, 0.003);
  EXPECT_DOUBLE_EQ(cost.cache_write_cost, 0.0075);
  EXPECT_DOUBLE_EQ(cost.output_cost, 0.0075);
  EXPECT_NEAR(cost.total, 0.021, 1e-15);
  EXPECT_DOUBLE_EQ(cost.cache_savings, 0.027);
}

TEST(ComputeCost, MissingPriceOrUsage) {
  TokenUsage some;
  some.input_tokens = 1'000;
  some.output_tokens = 1'000;
  const auto table = defaultPriceTable();

  struct Case {
    const char* model;
    TokenUsage usage;
    bool priced;
    bool unknown;
  };
  // An unknown model always sets unknown_model, even with empty usage; a known model with empty
  // usage is unpriced but not unknown; in every case all amounts stay zero.
  const Case cases[] = {
      {"claude-3-5-sonnet-latest", some, false, true},
      {"o9", some, false, true},
      {"Claude-Opus-4", some, false, true},
      {"", some, false, true},
      {"", TokenUsage{}, false, true},
      {"claude-opus-4", TokenUsage{}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto cost = computeCost(table, c.model, c.usage);
    EXPECT_EQ(cost.priced, c.priced);
    EXPECT_EQ(cost.unknown_model, c.unknown);
    EXPECT_EQ(cost.input_cost, 0);
    EXPECT_EQ(cost.output_cost, 0);
    EXPECT_EQ(cost.cache_read_cost, 0);
    EXPECT_EQ(cost.cache_write_cost, 0);
    EXPECT_EQ(cost.total, 0);
    EXPECT_EQ(cost.cache_savings, 0);
  }
}

TEST(ComputeCost, PartialUsage) {
  const auto table = defaultPriceTable();

  TokenUsage outputOnly;
  outputOnly.output_tokens = 2'000;
  // 2,000 output tokens at 5 per million gives 0.01.
  auto cost = computeCost(table, "claude-haiku-4-5", outputOnly);
  EXPECT_TRUE(cost.priced);
  EXPECT_EQ(cost.input_cost, 0);
  EXPECT_DOUBLE_EQ(cost.output_cost, 0.01);
  EXPECT_DOUBLE_EQ(cost.total, 0.01);

  // Only a reasoning count still means the provider reported usage.
  TokenUsage reasoningOnly;
  reasoningOnly.reasoning_tokens = 10;
  // With only reasoning tokens the cost counts as priced, but nothing is charged for them.
  cost = computeCost(table, "o3-mini", reasoningOnly);
  EXPECT_TRUE(cost.priced);
  EXPECT_EQ(cost.total, 0);

  // Cache reads above the input never make the fresh input negative.
  TokenUsage overCached;
  overCached.input_tokens = 100;
  overCached.cache_read_tokens = 1'000'000;
  overCached.input_includes_cached = true;
  // Fresh input is clamped at zero; reads are 1,000,000 at 0.5 per million, which is 0.5, and
  // savings use the full read count: (2 − 0.5), which is 1.5.
  cost = computeCost(table, "gpt-4.1", overCached);
  EXPECT_TRUE(cost.priced);
  EXPECT_EQ(cost.input_cost, 0);
  EXPECT_DOUBLE_EQ(cost.cache_read_cost, 0.5);
  EXPECT_DOUBLE_EQ(cost.total, 0.5);
  EXPECT_DOUBLE_EQ(cost.cache_savings, 1.5);
}

}  // namespace
}  // namespace velmora
