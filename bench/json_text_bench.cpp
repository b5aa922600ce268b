// A tool result of about 1 MiB as a JSON text, its records held one, two or
// three JSON texts deep (each level serialised ASCII-only, as Python's
// json.dumps writes it), restored whole and read for detection. The cost per
// byte should stay flat as the records go deeper: each level's escapes are
// read once, in the same pass.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protect/json_text_replace.h"
#include "protect/restore_automaton.h"

namespace velmora {
namespace {

constexpr int kRecords = 6000;

const RestoreAutomaton& restorer() {
  static const RestoreAutomaton automaton = [] {
    RestoreAutomaton built;
    built.build(expandRestorePatterns({{"T\xC3\xBC" "bingen", "M\xC3\xBC" "nchen", false},
                                       {"user1@example.com", "hans.schmidt@example.com", false},
                                       {"Brice Moguenara", "Hans Schmidt", false, true}}));
    return built;
  }();
  return automaton;
}

// The tool result: a list of records, every tenth naming the pseudonyms,
// the list `levels` JSON texts deep.
std::string toolResult(int levels) {
  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < kRecords; ++i) {
    const bool named = i % 10 == 0;
    records.push_back({{"id", i},
                       {"who", named ? "Brice Moguenara" : "Kunde " + std::to_string(i)},
                       {"city", named ? "T\xC3\xBC" "bingen" : "Stra\xC3\x9F" "burg"},
                       {"mail", named ? "user1@example.com" : "kunde" + std::to_string(i) + "@firma.test"},
                       {"note", "Lieferung f\xC3\xBCr \"Auftrag\"\nbitte pr\xC3\xBC" "fen"}});
  }
  std::string text = records.dump(-1, ' ', true);
  for (int level = 1; level < levels; ++level) text = nlohmann::json{{"payload", text}}.dump(-1, ' ', true);
  return text;
}

void BM_JsonTextRestoreByDepth(benchmark::State& state) {
  const std::string text = toolResult(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    uint64_t replacements = 0;
    std::string out = replaceInWholeJsonText(restorer(), text, &replacements);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonTextRestoreByDepth)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);

void BM_JsonTextReadByDepth(benchmark::State& state) {
  const std::string text = toolResult(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string read = resolveJsonTextEscapes(text);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonTextReadByDepth)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
