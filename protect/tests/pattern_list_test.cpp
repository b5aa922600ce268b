#include "protect/pattern_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// Rules given another `to` again and again move to the end of the buffer,
// which is laid out afresh once it holds more moved-out bytes than rules:
// every rule reads as last given throughout, empty `to` and whole-word flag
// included.
TEST(PatternList, RulesReadAsLastGivenThroughRetargets) {
  struct Rule {
    std::string from;
    std::string to;
    bool wholeWord;
  };
  std::vector<Rule> rules;
  PatternList list;
  for (int k = 0; k < 300; ++k) {
    rules.push_back({"from" + std::to_string(k), k % 7 == 0 ? "" : "to-" + std::to_string(k * 31), k % 3 == 0});
    list.push_back(rules.back().from, rules.back().to, rules.back().wholeWord);
  }
  const auto check = [&] {
    ASSERT_EQ(list.size(), rules.size());
    for (size_t k = 0; k < rules.size(); ++k) {
      SCOPED_TRACE(k);
      const PatternView view = list[k];
      ASSERT_EQ(view.from, rules[k].from);
      ASSERT_EQ(view.to, rules[k].to);
      ASSERT_EQ(view.wholeWord, rules[k].wholeWord);
    }
  };
  check();
  for (int round = 0; round < 2000; ++round) {
    const size_t k = static_cast<size_t>(round * 7919 % 300);
    rules[k].to = round % 5 == 0 ? "" : std::string(static_cast<size_t>(round % 40), 'x') + std::to_string(round);
    rules[k].wholeWord = round % 2 == 0;
    list.retarget(k, rules[k].to, rules[k].wholeWord);
    if (round % 97 == 0) check();
  }
  list.shrinkToFit();
  check();
  list.clear();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace velmora
