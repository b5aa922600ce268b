/*
 * Builds reports straight from a hand-filled TurnRecord and UsageExtractor, checking the dollar
 * formatting, the reason given when there is no cost, and how invalid UTF-8 in recorded strings is
 * written.
 */
#include "observer/observe_document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace velmora {
namespace observe_document_test {

// Micros become dollars: 12345 is 0.012345 and 21000 is 0.021; the newline after total shows it is
// the last key in cost, and the comma after cache_savings that more keys follow.
TEST(ObserveDocument, CostInDollarsFromMicros) {
  TurnRecord record;
  record.cost_complete = true;
  record.cost_micros = 12345;
  record.cache_savings_micros = 21000;
  const UsageExtractor extractor(Protocol::AnthropicMessages);
  const std::string text =
      formatObserveDocument(buildObserveDocument(record, extractor, defaultPriceTable()));
  EXPECT_NE(text.find("\"total\": 0.012345\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"cache_savings\": 0.021,"), std::string::npos) << text;
}

TEST(ObserveDocument, ReasonWhenCostIsNotAvailable) {
  struct Case {
    const char* label;
    bool anyCount;
    const char* reason;
  };
  // With any count present the missing cost is put down to the price table; with no count at all,
  // to the provider.
  const Case cases[] = {
      {"usage but no price", true, "no rate for model"},
      {"no usage at all", false, "provider sent no usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TurnRecord record;
    record.model = "claude-sonnet-5";
    // A stray amount must not show when the cost is incomplete.
    record.cost_micros = 99;
    if (c.anyCount) record.usage.reasoning_tokens = 4;
    const auto doc = buildObserveDocument(record, UsageExtractor(Protocol::AnthropicMessages), defaultPriceTable());
    EXPECT_EQ(doc["cost"], (nlohmann::json{{"available", false}, {"reason", c.reason}}));
  }
}

TEST(ObserveDocument, InvalidUtf8StringsComeOutReplaced) {
  TurnRecord record;
  record.app = "app\xff";
  record.model = "claude-\xc3";
  UsageExtractor extractor(Protocol::AnthropicMessages);
  // The truncated three-byte sequence \xe2\x82 comes out as one replacement character, not two.
  extractor.tool_calls.push_back({"get_\xe2\x82weather", 7});
  extractor.stop_reason = "end\x80";
  extractor.error_type = "\xfe";
  const std::string text =
      formatObserveDocument(buildObserveDocument(record, extractor, defaultPriceTable()));
  const auto doc = nlohmann::json::parse(text);  // strict UTF-8
  EXPECT_EQ(doc["app"], "app\xEF\xBF\xBD");
  EXPECT_EQ(doc["model"], "claude-\xEF\xBF\xBD");
  EXPECT_EQ(doc["tool_calls"][0]["name"], "get_\xEF\xBF\xBDweather");
  EXPECT_EQ(doc["tool_calls"][0]["argument_bytes"], 7);
  EXPECT_EQ(doc["stop_reason"], "end\xEF\xBF\xBD");
  EXPECT_EQ(doc["error_type"], "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmora
