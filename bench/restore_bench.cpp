// Restore automaton: 1,000 pseudonyms (and their name parts) over 10 MiB of
// assistant-style text with a few hundred of them in it, fed in 16 KiB
// pieces as a streamed answer would be, against a plain copy of the same
// pieces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protect/restore_automaton.h"

namespace velmora {
namespace {

// 10 MiB is 10,485,760 bytes and a piece is 16,384 bytes, so the text splits into exactly 640 full
// pieces and the final piece is never short.
constexpr size_t kTextBytes = size_t{10} << 20;
constexpr size_t kChunkBytes = size_t{16} << 10;
// Counts pseudonyms before expandRestorePatterns adds their name parts, so the automaton ends up
// holding more entries than this.
constexpr int kPatterns = 1000;
// Number of insertion offsets drawn in the text. Nearby offsets fire one after another, so every
// offset yields one pseudonym.
constexpr int kMatches = 300;

// Formats a single unsigned value into a 64-byte buffer; snprintf cuts off any longer output, but
// every format used here stays well under that size.
std::string printed(const char* format, unsigned value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Pseudonyms shaped like the ones the protector hands out: realistic names
// and cities, and the fixed formats of the surrogate generator.
std::vector<RestorePattern> pseudonymPatterns() {
  static const char* const kFirst[] = {
      "Jonas", "Lena",   "Maximilian", "Sophie", "Lukas",  "Hannah", "Felix", "Marie",
      "Tobias", "Clara", "Niklas",     "Emilia", "Jakob",  "Greta",  "Moritz", "Ida",
      "Elias",  "Frieda", "Paul",      "Mila",   "Anton",  "Leonie", "Oskar", "Johanna",
      "Theo",   "Carla",  "Henrik",    "Lotte",  "Vincent", "Amelie", "Julian", "Nora"};
  static const char* const kLast[] = {
      "Weber",   "Berg",     "Kramer",  "Hoffmann", "Schulte", "Brandt", "Lorenz", "Vogel",
      "Seidel",  "Winkler",  "Krause",  "Lehmann",  "Kuhn",    "Engel",  "Pohl",   "Busch",
      "Haas",    "Albrecht", "Sommer",  "Franke",   "Graf",    "Roth",   "Beck",   "Lange",
      "Marquardt", "Ostermann", "Voigt", "Jansen",  "Stahl",   "Dietrich", "Kern", "Ludwig"};
  static const char* const kCities[] = {"Lindenfeld", "Oberau",   "Hagenbrück", "Rosenthal",
                                        "Eichstetten", "Marienau", "Waldkirchen", "Seeburg"};
  std::vector<RestorePattern> patterns;
  std::mt19937 random(7);
  // One pattern is pushed per k, so k runs from 0 to 999 and k % 10 fixes the mix: 400 names and
  // 100 of each other kind.
  for (int k = 0; patterns.size() < kPatterns; ++k) {
    // The fixed seed of mt19937 makes the patterns, and so the text and the counters, the same on
    // every run.
    const auto h = static_cast<unsigned>(random());
    RestorePattern pattern;
    switch (k % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        // There are only 1024 first-and-last pairs for 400 draws, so a `from` can repeat under a
        // different `to`; when h % 5 == 0 a second first name is put in front.
        pattern.from = std::string(kFirst[h % 32]) + " " + kLast[(h / 32) % 32];
        if (h % 5 == 0) pattern.from = std::string(kFirst[(h / 1024) % 32]) + " " + pattern.from;
        pattern.personName = true;
        break;
      case 4:
        pattern.from = printed("user%06u@example.com", h % 1000000);
        break;
      case 5:
        // With only 100 possible numbers across 100 phone patterns, repeats are expected here too.
        pattern.from = printed("+1 555 01%02u", h % 100);
        break;
      case 6:
        pattern.from = printed("4000 0000 0000 %04u", h % 10000);
        break;
      case 7:
        pattern.from = printed(h % 2 ? "PER%06u" : "CUS%06u", h % 1000000);
        break;
      case 8:
        pattern.from = h % 2 ? printed("XX00VELM%012u", h % 1000000000)
                             : printed("https://example.com/p%06u", h % 1000000);
        break;
      default:
        pattern.from = h % 3 ? printed("192.0.2.%u", h % 254 + 1)
                             : std::string(kCities[h % 8]) + printed("-%u", h % 90 + 10);
        break;
    }
    // The replacement is unique per k, even where `from` repeats.
    pattern.to = "Original " + std::to_string(k) + " Value";
    patterns.push_back(std::move(pattern));
  }
  return expandRestorePatterns(patterns);
}

// Prose, lists and code as an assistant writes them, with pseudonyms
// sprinkled in at random places.
std::string assistantText(const std::vector<RestorePattern>& patterns) {
  static const char* const kWords[] = {
      "the", "request", "you", "sent", "contains", "a", "customer", "record", "with", "an",
      "address", "and", "phone", "number", "I", "have", "updated", "function", "so", "that",
      "it", "returns", "error", "when", "field", "is", "missing", "please", "check", "logs",
      "for", "details", "about", "failing", "test", "in", "module", "which", "uses", "old",
      "configuration", "value", "we", "should", "also", "consider", "rate", "limit", "of",
      "service", "after", "deployment", "note", "this", "change", "will", "require", "migration",
      "database", "schema", "user", "account", "settings", "page", "because", "previous",
      "version", "did", "not", "handle", "empty", "strings", "correctly", "here", "updated",
      "code", "Let", "me", "know", "if", "want", "to", "add", "more", "cases", "or", "refactor"};
  static const char* const kCode[] = {
      "```python\ndef load_user(user_id: int) -> dict:\n    row = db.fetch_one(\"SELECT * FROM users "
      "WHERE id = ?\", (user_id,))\n    if row is None:\n        raise KeyError(user_id)\n    return "
      "dict(row)\n```\n",
      "- Step 1: run `make test` and check the output.\n- Step 2: update `config.yaml` (timeout: "
      "30s).\n",
      "{\"status\": \"ok\", \"items\": [1, 2, 3], \"next\": null}\n"};
  std::mt19937 random(11);
  std::string text;
  text.reserve(kTextBytes + 4096);
  std::vector<size_t> match_at;
  // Offsets are drawn uniformly over the target size and then sorted, so the generator can consume
  // them in order while the text grows.
  for (int k = 0; k < kMatches; ++k) match_at.push_back(random() % kTextBytes);
  std::sort(match_at.begin(), match_at.end());
  size_t next_match = 0;
  bool sentence_start = true;
  while (text.size() < kTextBytes) {
    // Each pseudonym goes in at the first word boundary at or after its offset, not at the exact
    // byte.
    if (next_match < match_at.size() && text.size() >= match_at[next_match]) {
      // The index is taken modulo kPatterns, so only the first kPatterns entries of the expanded
      // list are picked.
      text += patterns[random() % kPatterns].from;
      text += ' ';
      ++next_match;
      continue;
    }
    // roll splits 100 ways: 0 inserts a code block (1%), 1 to 7 end a sentence (7%), 8 to 11 add a
    // comma (4%), 12 ends a paragraph (1%), and the rest add a space.
    const unsigned roll = random() % 100;
    if (roll == 0) {
      text += kCode[random() % 3];
      sentence_start = true;
      continue;
    }
    std::string word = kWords[random() % (sizeof kWords / sizeof kWords[0])];
    // Subtracting 32 turns an ASCII lowercase letter into its capital; words such as "I" and "Let"
    // already start with a capital and are left as they are.
    if (sentence_start && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
    text += word;
    sentence_start = false;
    if (roll < 8) {
      text += ". ";
      sentence_start = true;
    } else if (roll < 12) {
      text += ", ";
    } else if (roll < 13) {
      text += ".\n\n";
      sentence_start = true;
    } else {
      text += ' ';
    }
  }
  // The last append can overshoot, which the extra 4096 reserved bytes absorb; resize then cuts
  // the text to exactly 10 MiB, which may split a final word or pseudonym.
  text.resize(kTextBytes);
  return text;
}

struct Fixture {
  // Members are initialised in declaration order, so patterns must come before text, which reads
  // them.
  std::vector<RestorePattern> patterns = pseudonymPatterns();
  std::string text = assistantText(patterns);
  RestoreAutomaton automaton;
  Fixture() { automaton.build(patterns); }
};

// The function-local static is built once, on the first call, and shared by every benchmark here;
// that call runs before any timed loop.
const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

void BM_RestoreReplace1000Patterns(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string_view text(f.text);
  uint64_t replacements = 0;
  for (auto _ : state) {
    // A fresh MatchState for each iteration keeps one pass from carrying state into the next.
    // Within a pass the same state is threaded through all pieces, so a pseudonym cut at a piece
    // boundary can still be matched.
    MatchState match;
    size_t out_bytes = 0;
    for (size_t pos = 0; pos < text.size(); pos += kChunkBytes) {
      // substr clamps a count that runs past the end, so the same loop would also handle a short
      // final piece.
      const std::string out = f.automaton.replace(match, text.substr(pos, kChunkBytes));
      out_bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    // The output that finish returns counts toward the pass's output bytes.
    out_bytes += f.automaton.finish(match).size();
    benchmark::DoNotOptimize(out_bytes);
    // Holds only the last iteration's count; every pass sees the same input, so the count is the
    // same each time.
    replacements = match.replacements;
  }
  state.counters["patterns"] = static_cast<double>(f.automaton.patterns().size());
  state.counters["replacements"] = static_cast<double>(replacements);
  // Throughput is measured in input bytes, so it compares directly with the two memcpy baselines
  // below.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RestoreReplace1000Patterns)->Unit(benchmark::kMillisecond);

// The automaton is built anew for every protected request.
void BM_RestoreBuild1000Patterns(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    RestoreAutomaton automaton;
    // DoNotOptimize keeps the built automaton from being discarded as unused.
    automaton.build(f.patterns);
    benchmark::DoNotOptimize(automaton);
  }
}
BENCHMARK(BM_RestoreBuild1000Patterns)->Unit(benchmark::kMicrosecond);

// The same with the addresses as a conversation's restore holds them:
// coded values met in any case, some of them written in mixed case in the
// text; the automaton then steps a second one over the bytes it scans.
struct AnyCaseFixture {
  std::vector<RestorePattern> patterns;
  std::string text;
  RestoreAutomaton automaton;
  AnyCaseFixture() {
    patterns = fixture().patterns;
    for (RestorePattern& pattern : patterns) {
      // Only patterns containing '@' (the addresses) become wholeToken and anyCase; all other
      // patterns keep their copied settings.
      if (pattern.from.find('@') == std::string::npos) continue;
      pattern.wholeToken = true;
      pattern.anyCase = true;
    }
    text = fixture().text;
    // Every other address in the text with its domain in capitals.
    bool mixed = false;
    // "example" and "EXAMPLE" have the same length, so offsets do not shift, and restarting the
    // search at at + 1 finds each address once. The toggle makes the first, third and later
    // addresses capitalised. URL patterns never contain "@example.com" and are untouched.
    for (size_t at = text.find("@example.com"); at != std::string::npos; at = text.find("@example.com", at + 1)) {
      if ((mixed = !mixed)) text.replace(at + 1, 7, "EXAMPLE");
    }
    automaton.build(patterns);
  }
};

void BM_RestoreReplace1000PatternsAddressesInAnyCase(benchmark::State& state) {
  // Built on the first run of this benchmark only, from a copy of the shared fixture's patterns
  // and text.
  static const AnyCaseFixture f;
  const std::string_view text(f.text);
  uint64_t replacements = 0;
  for (auto _ : state) {
    MatchState match;
    size_t out_bytes = 0;
    for (size_t pos = 0; pos < text.size(); pos += kChunkBytes) {
      const std::string out = f.automaton.replace(match, text.substr(pos, kChunkBytes));
      out_bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    out_bytes += f.automaton.finish(match).size();
    benchmark::DoNotOptimize(out_bytes);
    replacements = match.replacements;
  }
  state.counters["patterns"] = static_cast<double>(f.automaton.patterns().size());
  state.counters["replacements"] = static_cast<double>(replacements);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RestoreReplace1000PatternsAddressesInAnyCase)->Unit(benchmark::kMillisecond);

void BM_RestoreMemcpyChunks(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string_view text(f.text);
  // Every piece overwrites the same 16 KiB buffer, so this measures copying without allocating
  // output.
  std::string copy(kChunkBytes, '\0');
  for (auto _ : state) {
    for (size_t pos = 0; pos < text.size(); pos += kChunkBytes) {
      const size_t length = std::min(kChunkBytes, text.size() - pos);
      std::memcpy(copy.data(), text.data() + pos, length);
      benchmark::DoNotOptimize(copy.data());
      // ClobberMemory forces each copy to be treated as observed, so repeated copies into the same
      // buffer are not merged away.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RestoreMemcpyChunks)->Unit(benchmark::kMillisecond);

void BM_RestoreMemcpyWhole(benchmark::State& state) {
  const Fixture& f = fixture();
  std::string copy(f.text.size(), '\0');
  for (auto _ : state) {
    // A single copy of the whole text, for comparison with the cost of cutting it into pieces.
    std::memcpy(copy.data(), f.text.data(), f.text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.text.size()));
}
BENCHMARK(BM_RestoreMemcpyWhole)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
