// Literal edits over a body: applied edits must give what applying them one
// by one by hand gives, and a refused set must leave the output untouched.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "observe/json_edits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<velmora::JsonEdit> edits(input.ConsumeIntegralInRange<size_t>(0, 12));
  for (auto& edit : edits) {
    edit.begin = input.ConsumeIntegralInRange<uint64_t>(0, 300);
    edit.end = input.ConsumeBool() ? edit.begin + input.ConsumeIntegralInRange<uint64_t>(0, 40)
                                   : input.ConsumeIntegral<uint64_t>();
    edit.replacement = input.ConsumeRandomLengthString(40);
  }
  const std::string body = input.ConsumeRemainingBytesAsString();

  std::string out = "untouched";
  // Edits sharing a first byte may be applied in either order.
  for (size_t i = 0; i < edits.size(); ++i) {
    for (size_t j = i + 1; j < edits.size(); ++j) {
      if (edits[i].begin == edits[j].begin) {
        velmora::applyEdits(body, edits, out);
        return 0;
      }
    }
  }

  std::vector<velmora::JsonEdit> sorted = edits;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
  bool fits = true;
  uint64_t previousEnd = 0;
  for (const auto& edit : sorted) {
    if (edit.begin < previousEnd || edit.end < edit.begin || edit.end > body.size()) fits = false;
    previousEnd = std::max(previousEnd, edit.end);
  }

  const bool applied = velmora::applyEdits(body, edits, out);
  FUZZ_CHECK(applied == fits);
  if (!applied) {
    FUZZ_CHECK(out == "untouched");
    return 0;
  }
  std::string expected = body;
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    expected.replace(it->begin, it->end - it->begin, it->replacement);
  }
  FUZZ_CHECK(out == expected);
  return 0;
}
