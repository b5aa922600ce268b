// Pattern detector throughput over a 1 MiB mix of prose, code, JSON, a base64
// blob and scattered personal data, next to the same rules on std::regex.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "detect/anchor.h"
#include "detect/local_pattern_detector.h"
#include "detect/pattern_rules.h"
#include "detect/surrogate.h"
#include "detect/tests/test_surrogate_secret.h"

namespace velmora {
namespace {

using velmora::detect_test::testSurrogateSecret;

// kMixBytes is 1 MiB (1,048,576) and kBlobBytes is 96 KiB (98,304). The body grows until it holds
// at least 950,272 bytes, so after the blob goes in and the result is trimmed, the full mix is
// exactly 1 MiB.
constexpr size_t kMixBytes = 1u << 20;
constexpr size_t kBlobBytes = 96u << 10;

// Sentences that the prose case of mix() appends six at a time, each batch closed by a newline.
// The JSON case also reuses one of them as a record's note.
const char* const kProse[] = {
    "The quarterly review went well, although the team still worries about the release date. ",
    "Please find the revised contract attached; the changes are marked in the margin. ",
    "Our driver for the new storage layer is latency, not throughput, at least for now. ",
    "Der Termin wurde auf Donnerstag verschoben, weil die Unterlagen noch fehlen. ",
    "She said the invoice had been paid twice and asked for a refund by Friday. ",
    "We measured 3.5 ms at the 99th percentile after the cache warmed up, down from 12 ms. ",
    "Version 2.14.1 fixes the crash on start-up that three customers reported last week. ",
    "If the migration fails, roll back to the snapshot taken at 02:00 and page the on-call. ",
    "The meeting notes from 2024-03-18 list four open items and two owners. ",
    "Bitte schicken Sie die Rechnung an die Buchhaltung in der Hauptverwaltung. ",
};

// Fragments that the code case of mix() appends one per pick, with their own newlines.
const char* const kCode[] = {
    "def merge(a, b):\n    return [x + y for x, y in zip(a, b)]\n\n",
    "for (size_t i = 0; i < items.size(); ++i) {\n  total += items[i].price * items[i].qty;\n}\n",
    "const config = { retries: 3, timeoutMs: 2500, endpoint: '/api/v2/orders' };\n",
    "SELECT id, name, created_at FROM customers WHERE region = 'EU' ORDER BY id LIMIT 50;\n",
    "if err != nil {\n\treturn fmt.Errorf(\"open %s: %w\", path, err)\n}\n",
    "#include <vector>\nint main() { std::vector<int> v{1, 2, 3}; return v.size() == 3 ? 0 : 1; }\n",
};

// One personal-data record uses one entry from each list: a name and a domain joined by '@', then
// a phone number, an IBAN and a card number.
const char* const kNames[] = {"jane.doe", "m.mueller", "ops-team", "k_tanaka", "finance",
                              "r.oconnor", "support+eu", "a.smith"};
const char* const kDomains[] = {"example.com", "example.org", "mail.example.net", "corp.example"};
const char* const kPhones[] = {"+49 171 2345678", "+1 415-555-0137", "(030) 1234-5678",
                               "0044 20 7946 0958", "555.867.5309", "089/12345678"};
const char* const kIbans[] = {"DE89 3704 0044 0532 0130 00", "GB82 WEST 1234 5698 7654 32",
                              "FR1420041010050500013M02606", "NL91ABNA0417164300"};
const char* const kCards[] = {"4111 1111 1111 1111", "5500-0000-0000-0004", "340000000000009",
                              "6011000990139424"};

// Writes a fixed 24-byte JSON prefix, then random base64 characters until the string reaches
// `bytes`, then a 5-byte closing suffix. A call with 98,304 therefore returns 98,309 bytes.
std::string base64Blob(std::mt19937& rng, size_t bytes) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string blob = "{\"type\":\"image\",\"data\":\"";
  while (blob.size() < bytes) blob.push_back(alphabet[rng() % 64]);
  blob += "==\"}\n";
  return blob;
}

// Chooses an entry by rng() % n. The array overload passes its own length N, so the count always
// matches the list.
std::string pick(std::mt19937& rng, const char* const* list, size_t n) { return list[rng() % n]; }

template <size_t N>
std::string pick(std::mt19937& rng, const char* const (&list)[N]) {
  return pick(rng, list, N);
}

// The mix, and the same mix without the blob.
struct Mix {
  // The blob sits in the middle of full, after a line break.
  std::string full;
  // The same body as full with no blob, trimmed to kMixBytes - kBlobBytes.
  std::string withoutBlob;
};

// The mix is built once, on the first call, and shared by every benchmark here. The seed is fixed,
// so each run sees the same bytes. Callers fetch it before their timed loop, so building it is
// never timed.
const Mix& mix() {
  static const Mix built = [] {
    std::mt19937 rng(20240501);
    std::string body;
    int record = 0;
    // Each round picks one of four cases. The last piece can overshoot the target, and the resize
    // calls below cut that back.
    while (body.size() < kMixBytes - kBlobBytes) {
      switch (rng() % 4) {
        case 0:
          for (int i = 0; i < 6; ++i) body += pick(rng, kProse);
          body += "\n";
          break;
        case 1:
          body += pick(rng, kCode);
          break;
        case 2:
          // This record's id counts up from 100000. Its sku number is 1000–9999 and its qty is
          // 1–9.
          body += "{\"id\":" + std::to_string(100000 + record++) + ",\"status\":\"shipped\"," +
                  "\"items\":[{\"sku\":\"A-" + std::to_string(rng() % 9000 + 1000) +
                  "\",\"qty\":" + std::to_string(rng() % 9 + 1) + "}],\"note\":\"" +
                  pick(rng, kProse) + "\"}\n";
          break;
        default:
          // Personal data, a few dozen of each kind over the whole mix.
          if (rng() % 8 == 0) {
            body += "Contact " + pick(rng, kNames) + "@" + pick(rng, kDomains) + " or call " +
                    pick(rng, kPhones) + ". ";
            body += "Pay to " + pick(rng, kIbans) + ", card " + pick(rng, kCards) + ".\n";
          }
          break;
      }
    }
    Mix m;
    m.withoutBlob = body;
    // This is the offset just past the first newline at or after the midpoint. If there is no such
    // newline, npos + 1 wraps to 0 and the blob goes first.
    const size_t middle = body.find('\n', body.size() / 2) + 1;
    m.full = body.substr(0, middle) + base64Blob(rng, kBlobBytes) + body.substr(middle);
    // The body plus the blob always exceeds 1 MiB (at least 950,272 + 98,309 bytes). This resize
    // therefore cuts the tail, possibly in the middle of a record.
    m.full.resize(kMixBytes);
    m.withoutBlob.resize(kMixBytes - kBlobBytes);
    return m;
  }();
  return built;
}

// Times LocalPatternDetector::detect with no vault over one of the two mixes. The detector is
// built before the loop, so only detection is timed. The entities counter reports the last
// iteration's count.
void BM_PatternDetectorPcre2(benchmark::State& state, bool withBlob) {
  const std::string& text = withBlob ? mix().full : mix().withoutBlob;
  LocalPatternDetector detector(testSurrogateSecret());
  size_t found = 0;
  for (auto _ : state) {
    const auto entities = detector.detect(text, nullptr);
    found = entities.size();
    benchmark::DoNotOptimize(entities.data());
  }
  // Iterations times text size gives the reported throughput in bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["entities"] = static_cast<double>(found);
}
// BENCHMARK_CAPTURE binds withBlob, so the two rows differ only in the blob's presence.
BENCHMARK_CAPTURE(BM_PatternDetectorPcre2, mix, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PatternDetectorPcre2, mix_without_blob, false)
    ->Unit(benchmark::kMillisecond);

// The same rules with std::regex and the written look-ahead of LEGAL_REF, for
// comparison only: libstdc++'s engine recurses per repeated character and
// overflows the stack on the blob, so it runs on the mix without it.
std::vector<DetectedEntity> detectWithStdRegex(std::string_view text) {
  // Pairs each compiled regex with its rule, so the filters and validators below come from the
  // same PatternRule.
  struct StdRule {
    const PatternRule* rule;
    std::regex regex;
  };
  // The rules compile once, in patternRules() order, on the first call. That call falls inside the
  // first timed iteration. Each entry keeps &rule, which stays valid only while patternRules()
  // returns lasting storage.
  static const std::vector<StdRule> rules = [] {
    std::vector<StdRule> built;
    for (const PatternRule& rule : patternRules()) {
      std::string pattern(rule.pattern);
      // This regex has three alternatives. The first is digits, 1–3 capitals and digits/digits, as
      // in "12 AZR 345/19". The second is two to five alphanumeric parts joined by '-', '/' or
      // ':', where the look-ahead needs a digit in the run starting there. The third is four or
      // more digits.
      if (rule.type == "LEGAL_REF") {
        pattern =
            R"re(\b(?:[0-9]{1,3} [A-Z]{1,3} [0-9]{1,5}/[0-9]{2,4}|(?=[A-Za-z0-9\-/:]*[0-9])[A-Za-z0-9]+(?:[\-/:][A-Za-z0-9]+){1,4}|[0-9]{4,})\b)re";
      }
      built.push_back({&rule, std::regex(pattern, std::regex::ECMAScript)});
    }
    return built;
  }();

  // ASCII word characters, the same set as ECMAScript \w. Only the leftBoundary check uses them.
  auto isWord = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           c == '_';
  };
  // The ASCII-only lowercase copy keeps the length of text, so the offsets s and from index both
  // strings.
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<DetectedEntity> candidates;
  for (const StdRule& r : rules) {
    const PatternRule& rule = *r.rule;
    // A rule whose prefilter or context keywords appear nowhere is skipped whole, so its regex
    // never runs. The prefilter is checked against the original text, the context words against
    // the lowercase copy.
    if (!rule.prefilter.empty() && !containsAnyKeyword(text, rule.prefilter)) continue;
    if (!rule.contextWords.empty() && !containsAnyKeyword(lowered, rule.contextWords)) continue;
    for (std::cregex_iterator it(text.data(), text.data() + text.size(), r.regex), end;
         it != end; ++it) {
      // Each match is widened over the characters listed in extendLeft and extendRight before any
      // check. Every later test sees the widened span.
      size_t s = static_cast<size_t>(it->position(0));
      size_t e = s + static_cast<size_t>(it->length(0));
      while (s > 0 && rule.extendLeft.find(text[s - 1]) != std::string_view::npos) --s;
      while (e < text.size() && rule.extendRight.find(text[e]) != std::string_view::npos) ++e;
      const std::string_view m = text.substr(s, e - s);
      // After widening, a match is rejected if a word character sits just to its left.
      if (rule.leftBoundary && s > 0 && isWord(text[s - 1])) continue;
      // Only ASCII digits in the widened span count. For example, "555.867.5309" has 10.
      if (rule.minDigits > 0) {
        int64_t digits = 0;
        for (const char c : m) digits += (c >= '0' && c <= '9');
        if (digits < rule.minDigits) continue;
      }
      if (rule.validator != nullptr && !rule.validator(m)) continue;
      if (!rule.contextWords.empty()) {
        // A context word must occur in the contextWindow bytes before the start, searched in the
        // lowercase copy. The window is clamped at offset 0.
        const size_t window = static_cast<size_t>(rule.contextWindow);
        const size_t from = s > window ? s - window : 0;
        if (!containsAnyKeyword(std::string_view(lowered).substr(from, s - from),
                                rule.contextWords)) {
          continue;
        }
      }
      // Candidates from different rules may overlap. All of them go, together with the text, to
      // anchorAndResolve.
      candidates.push_back({std::string(m), std::string(rule.type), s, e,
                            makeSurrogate(testSurrogateSecret(), rule.type, m), "local-pattern", false});
    }
  }
  return anchorAndResolve(testSurrogateSecret(), text, candidates);
}

// The first timed iteration also compiles the static rules, which the later iterations reuse.
void BM_PatternRulesStdRegex(benchmark::State& state) {
  const std::string& text = mix().withoutBlob;
  size_t found = 0;
  for (auto _ : state) {
    const auto entities = detectWithStdRegex(text);
    found = entities.size();
    benchmark::DoNotOptimize(entities.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["entities"] = static_cast<double>(found);
}
BENCHMARK(BM_PatternRulesStdRegex)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
