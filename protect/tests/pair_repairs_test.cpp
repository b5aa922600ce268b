#include "protect/pair_repairs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "detect/tests/test_surrogate_secret.h"
#include "protect/detection_cache.h"
#include "protect/pair_automaton.h"
#include "protect/protector.h"
#include "protect/tests/scripted_detector.h"

namespace velmora {
namespace pair_repairs_test {

using protect_test::restored;
using protect_test::ScriptedDetector;

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// "Betz" alone would go out as "Kurz", a person of the request, so it gets
// a pair of its own; that makes "Betz", what "Lovelace" alone goes out as,
// an original too, and "Lovelace" gets one in the next round: the request
// goes out with neither in clear instead of being refused. With few pairs
// and with enough to keep an automaton.
TEST(PairRepairs, AWordWhoseReplacementARepairMadeAnOriginalGetsItsOwn) {
  for (const int padding : {0, 80}) {
    SCOPED_TRACE(padding);
    ScriptedDetector detector({{"Kurz", "PERSON", "Lena Pohl"}});
    Vault vault;
    DetectionCache cache;
    vault.insert("Ada Lovelace", "Saori Betz", true);
    vault.insert("Karl Betz", "Otto Kurz", true);
    for (int k = 0; k < padding; ++k) {
      vault.insert("v" + std::to_string(k) + "@x.org", "p" + std::to_string(k) + "@y.org");
    }
    const std::vector<std::string> texts = {"Lovelace", "Betz", "Mein Nachbar heisst Kurz."};
    nlohmann::json messages = nlohmann::json::array();
    for (size_t k = 0; k < texts.size(); ++k) {
      messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", texts[k]}});
    }
    const std::string body = nlohmann::json{{"model", "gpt-x"}, {"messages", messages}}.dump();
    const Protector protector{&vault, &detector, &cache};
    const Protector::Result r = protector.protectRequest(Protocol::OpenAiChat, body, 0);
    ASSERT_FALSE(r.refused) << r.message;
    const nlohmann::json sent = nlohmann::json::parse(r.body)["messages"];
    for (size_t k = 0; k < texts.size(); ++k) {
      const std::string content = sent[k]["content"];
      for (const char* word : {"Lovelace", "Betz", "Kurz"}) EXPECT_EQ(countOf(content, word), 0u) << content;
      EXPECT_EQ(restored(vault, content), texts[k]);
    }
    EXPECT_TRUE(vault.byOriginal.contains("Betz"));
    EXPECT_TRUE(vault.byOriginal.contains("Lovelace"));
  }
}

}  // namespace pair_repairs_test
}  // namespace velmora
