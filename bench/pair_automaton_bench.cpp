// The automata of one conversation that named 100,000 people in one
// message: the rewrite side (original to pseudonym) and the restore side
// (pseudonym to original), each with the name parts of its direction, and
// one pass of the rewrite over the 1.6 MB message.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "protect/pair_automaton.h"

namespace velmora {
namespace {

constexpr size_t kPairs = 100'000;

// A word shaped like a name: a capital and lower-case letters, some of them
// beyond ASCII.
std::string nameWord(std::mt19937& random, size_t min_length) {
  static const char* const kSyllables[] = {"an", "ber", "ca", "del", "en", "fi", "gor", "ha", "is", "jo",
                                           "ka", "lu", "mar", "ne", "os", "pe", "ri", "sa", "tor", "\xC3\xBC"
                                           "l"};
  std::string word;
  while (word.size() < min_length) word += kSyllables[random() % 20];
  word[0] = static_cast<char>(word[0] >= 'a' && word[0] <= 'z' ? word[0] - 32 : word[0]);
  return word;
}

struct Fixture {
  Vault vault;
  std::string text;

  Fixture() {
    std::mt19937 random(30);
    std::vector<std::string> given, surnames, fake_given, fake_surnames;
    for (int k = 0; k < 400; ++k) given.push_back(nameWord(random, 4));
    for (int k = 0; k < 20'000; ++k) surnames.push_back(nameWord(random, 6));
    for (int k = 0; k < 400; ++k) fake_given.push_back(nameWord(random, 4));
    for (int k = 0; k < 40'000; ++k) fake_surnames.push_back(nameWord(random, 7));
    std::map<std::string, std::string> map;
    for (size_t k = 0; map.size() < kPairs; ++k) {
      std::string original = given[k % given.size()] + " " + surnames[(k / given.size() + k) % surnames.size()];
      std::string pseudonym =
          fake_given[random() % fake_given.size()] + " " + fake_surnames[random() % fake_surnames.size()];
      map.emplace(std::move(original), std::move(pseudonym));
      text += (k == 0 ? "" : ", ") + map.rbegin()->first;
    }
    for (const auto& [original, pseudonym] : map) vault.insert(original, pseudonym, true);
  }
};

const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

void BM_PairAutomatonBuild100kNames(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto kind = state.range(0) == 0 ? PairPatterns::Restore : PairPatterns::Rewrite;
  for (auto _ : state) {
    PairAutomaton automaton(kind);
    automaton.build(f.vault);
    benchmark::DoNotOptimize(automaton.patternCount());
  }
}
BENCHMARK(BM_PairAutomatonBuild100kNames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PairAutomatonRewrite100kNames(benchmark::State& state) {
  const Fixture& f = fixture();
  PairAutomaton automaton(PairPatterns::Rewrite);
  automaton.build(f.vault);
  for (auto _ : state) {
    MatchState match;
    std::string out = automaton.automaton().replace(match, f.text);
    out += automaton.automaton().finish(match);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}
BENCHMARK(BM_PairAutomatonRewrite100kNames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
