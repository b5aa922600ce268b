#include "observe/price_table.h"

#include <utility>

namespace velmora {

std::optional<ModelPrice> PriceTable::lookupPrice(std::string_view model) const {
  if (model.empty()) return std::nullopt;
  // Every prefix of the model sorts at or before it, and a longer prefix after
  // a shorter one, so walking back from the model's position finds the longest
  // match first.
  auto it = prices.upper_bound(model);
  while (it != prices.begin()) {
    --it;
    const std::string& key = it->first;
    if (model.starts_with(key)) return it->second;
    // No earlier key can be a prefix once the first bytes differ this way.
    if (static_cast<unsigned char>(key[0]) < static_cast<unsigned char>(model[0])) break;
  }
  return std::nullopt;
}

void PriceTable::setPrice(std::string prefix, const ModelPrice& price) {
  prices.insert_or_assign(std::move(prefix), price);
}

void PriceTable::applyOverrides(const std::map<std::string, ModelPrice>& overrides,
                                std::string as_of_date) {
  for (const auto& [prefix, price] : overrides) setPrice(prefix, price);
  if (!as_of_date.empty()) as_of = std::move(as_of_date);
}

PriceTable defaultPriceTable() {
  PriceTable table;
  table.as_of = "2026-08-11";
  table.currency = "USD";
  table.prices = {
      {"claude-opus-5", {15, 75, 1.5, 18.75}},
      {"claude-fable-5-1", {10, 50, 0.25, 12.5}},
      {"claude-fable-5", {10, 50, 1.0, 12.5}},
      {"claude-sonnet-5", {3, 15, 0.3, 3.75}},
      {"claude-opus-4-5", {5, 25, 0.5, 6.25}},
      {"claude-opus-4", {15, 75, 1.5, 18.75}},
      {"claude-sonnet-4", {3, 15, 0.3, 3.75}},
      {"claude-haiku-4", {1, 5, 0.1, 1.25}},
      {"claude-3-7-sonnet", {3, 15, 0.3, 3.75}},
      {"claude-3-5-haiku", {0.8, 4, 0.08, 1.0}},
      {"gpt-4o-mini", {0.15, 0.6, 0.075, 0.15}},
      {"gpt-4o", {2.5, 10, 1.25, 2.5}},
      {"gpt-4.1-mini", {0.4, 1.6, 0.1, 0.4}},
      {"gpt-4.1-nano", {0.1, 0.4, 0.025, 0.1}},
      {"gpt-4.1", {2, 8, 0.5, 2}},
      // OpenAI charges nothing extra to write its cache: a write is input.
      {"gpt-5-pro", {15, 120, 15, 15}},
      {"gpt-5-nano", {0.05, 0.4, 0.005, 0.05}},
      {"gpt-5-mini", {0.25, 2, 0.025, 0.25}},
      {"gpt-5", {1.25, 10, 0.125, 1.25}},
      {"o1-pro", {150, 600, 150, 150}},
      {"o1-mini", {1.1, 4.4, 0.55, 1.1}},
      {"o1", {15, 60, 7.5, 15}},
      {"o3-pro", {20, 80, 20, 20}},
      {"o3-mini", {1.1, 4.4, 0.55, 1.1}},
      {"o3", {2, 8, 0.5, 2}},
      {"o4-mini", {1.1, 4.4, 0.275, 1.1}},
  };
  return table;
}

CostBreakdown computeCost(const PriceTable& table, std::string_view model, const TokenUsage& usage) {
  CostBreakdown cost;
  const auto price = table.lookupPrice(model);
  if (!price) {
    cost.unknown_model = true;
    return cost;
  }
  // A priced model whose response reported nothing costs nothing known.
  if (!usage.hasAny()) return cost;
  cost.priced = true;

  constexpr double kPerToken = 1e-6;
  const auto tokens = [](const std::optional<int64_t>& count) {
    return static_cast<double>(count.value_or(0));
  };
  const double cacheRead = tokens(usage.cache_read_tokens);
  // Fresh input only, so cache reads are never charged twice.
  cost.input_cost = (tokens(usage.inputFresh()) * price->input) * kPerToken;
  cost.output_cost = (tokens(usage.output_tokens) * price->output) * kPerToken;
  cost.cache_read_cost = (cacheRead * price->cache_read) * kPerToken;
  cost.cache_write_cost = (tokens(usage.cache_write_tokens) * price->cache_write) * kPerToken;
  cost.total = ((cost.output_cost + cost.input_cost) + cost.cache_read_cost) + cost.cache_write_cost;
  cost.cache_savings = ((price->input - price->cache_read) * cacheRead) * kPerToken;
  return cost;
}

}  // namespace velmora
