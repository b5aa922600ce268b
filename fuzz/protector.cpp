// The protector over a client's request body of each protocol, with a fixed
// vault and the local pattern detector. Whenever it lets a body go: the body
// is valid JSON if the one that came in was, and no original of the vault is
// left in a string that should have been rewritten.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/vault.h"
#include "fuzz/fuzz_check.h"
#include "observe/json_string.h"
#include "observe/json_walker.h"
#include "protect/field_policy.h"
#include "protect/protector.h"

namespace {

using velmora::detect_test::testSurrogateSecret;

using velmora::Protocol;

constexpr size_t kDepth = 64;

const velmora::Vault& fixedVault() {
  static const velmora::Vault vault = [] {
    velmora::Vault v;
    v.insert("jan.kowalski@firma.pl", "ewa.nowak@poczta.net");
    v.insert("Ann Lee Rivera", "Mia Park Olsen");
    v.insert("+48 601 234 567", "+48 702 345 678");
    return v;
  }();
  return vault;
}

// Whether `original` occurs in `text` other than wholly inside a pseudonym.
bool leaks(const velmora::Vault& vault, std::string_view text, std::string_view original) {
  for (size_t at = text.find(original); at != std::string_view::npos; at = text.find(original, at + 1)) {
    bool inside = false;
    for (const auto& [pseudonym, _] : vault.byPseudonym) {
      const size_t from = at + original.size() >= pseudonym.size() ? at + original.size() - pseudonym.size() : 0;
      const size_t hit = text.find(pseudonym, from);
      if (hit != std::string_view::npos && hit <= at) {
        inside = true;
        break;
      }
    }
    if (!inside) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static velmora::LocalPatternDetector detector(testSurrogateSecret());
  FuzzedDataProvider input(data, size);
  const auto protocol = static_cast<Protocol>(input.ConsumeIntegralInRange<int32_t>(0, 4));
  const uint64_t knownMessages = input.ConsumeIntegralInRange<uint64_t>(0, 3);
  const std::string body = input.ConsumeRemainingBytesAsString();

  velmora::Vault vault = fixedVault();
  const velmora::Protector protector{&vault, &detector, nullptr};
  const velmora::Protector::Result result = protector.protectRequest(protocol, body, knownMessages);
  // A refused body is never sent; the egress guard refusing it (a string
  // with a bad escape is left alone, the guard still reads it) is the point.
  if (result.refused) return 0;

  // A body that is not one JSON value goes out as it came when its protocol
  // is unknown; refused otherwise.
  if (!velmora::walkJsonStrings(body, [](const auto&, auto) {}, kDepth)) return 0;
  const bool validIn = !nlohmann::json::parse(body, nullptr, false).is_discarded();
  if (validIn) FUZZ_CHECK(!nlohmann::json::parse(result.body, nullptr, false).is_discarded());

  const std::string_view out = result.body;
  const bool walked = velmora::walkJsonStrings(
      out,
      [&](const std::vector<velmora::PathStep>& path, velmora::StringSpan span) {
        if (velmora::fieldPolicyFor(protocol, path, knownMessages) == velmora::FieldPolicy::Freeze) return;
        // Text extracted from an attachment goes out as it came.
        if (!path.empty() && path.back().key == "extracted_content") return;
        const std::string text = velmora::decodeJsonString(out.substr(span.begin, span.end - span.begin)).text;
        for (const auto& [original, _] : fixedVault().byOriginal) FUZZ_CHECK(!leaks(vault, text, original));
      },
      kDepth);
  FUZZ_CHECK(walked);
  return 0;
}
