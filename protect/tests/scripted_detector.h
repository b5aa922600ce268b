#pragma once

// What the protector's tests share: a detector that finds the values it is
// given, and the map's restore of a text.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "protect/pair_automaton.h"

namespace velmora::protect_test {

// Finds exactly the values it is given, where each first stands, with the
// surrogates it is given, and remembers every text it was asked about.
class ScriptedDetector : public Detector {
 public:
  struct Rule {
    std::string text;
    std::string type;
    std::string surrogate;
  };

  explicit ScriptedDetector(std::vector<Rule> rules)
      : Detector(detect_test::testSurrogateSecret()), rules_(std::move(rules)) {}

  std::vector<DetectedEntity> detect(std::string_view text, const Vault*) override {
    seen.emplace_back(text);
    std::vector<DetectedEntity> found;
    for (const Rule& rule : rules_) {
      const size_t at = text.find(rule.text);
      if (at == std::string_view::npos) continue;
      DetectedEntity e;
      e.text = rule.text;
      e.type = rule.type;
      e.surrogate = rule.surrogate;
      // Offsets counted some other way (code points, tokens) miss the bytes.
      e.start = at + skew;
      e.end = e.start + rule.text.size();
      e.source = "scripted";
      found.push_back(std::move(e));
    }
    return found;
  }

  std::vector<std::string> seen;
  size_t skew = 0;

 private:
  std::vector<Rule> rules_;
};

// What an answer made of these texts reads once the conversation's map
// restores it.
inline std::string restored(const Vault& vault, std::string_view text) {
  PairAutomaton restore(PairPatterns::Restore);
  restore.build(vault);
  MatchState state;
  std::string out = restore.automaton().replace(state, text);
  return out + restore.automaton().finish(state);
}

}  // namespace velmora::protect_test
