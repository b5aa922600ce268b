#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "observe/token_usage.h"

namespace velmora {

// List price of one model family, in US dollars per million tokens.
struct ModelPrice {
  double input = 0;        // fresh input tokens
  double output = 0;
  double cache_read = 0;   // input served from the prompt cache
  double cache_write = 0;  // input written to the prompt cache
};

// List prices keyed by model-identifier prefix. Built once at start and only
// read afterwards; setPrice and applyOverrides are not safe against readers.
struct PriceTable {
  // std::less<> so lookups can use a string_view without building a string.
  std::map<std::string, ModelPrice, std::less<>> prices;
  std::string as_of;
  std::string currency = "USD";

  // Price of the longest key that is a byte-exact prefix of the model.
  std::optional<ModelPrice> lookupPrice(std::string_view model) const;
  void setPrice(std::string prefix, const ModelPrice& price);
  void applyOverrides(const std::map<std::string, ModelPrice>& overrides, std::string as_of_date);
};

// Cost of one turn in dollars. All zero and false by default.
struct CostBreakdown {
  double input_cost = 0;
  double output_cost = 0;
  double cache_read_cost = 0;
  double cache_write_cost = 0;
  double total = 0;
  double cache_savings = 0;
  bool priced = false;         // a price was found and the response reported usage
  bool unknown_model = false;  // no price was found
};

PriceTable defaultPriceTable();

CostBreakdown computeCost(const PriceTable& table, std::string_view model, const TokenUsage& usage);

}  // namespace velmora
