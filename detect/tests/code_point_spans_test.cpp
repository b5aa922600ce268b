#include "detect/code_point_spans.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "detect/anchor.h"
#include "detect/cancel_state.h"

namespace velmora {
namespace code_point_spans_test {

// Every range of a batch comes out as it does alone, whatever the order the
// ranges come in and however many share an end, on text of one- to
// four-byte characters, stray continuation bytes and a cut-short end.
TEST(CodePointSpans, ManyRangesAtOnceComeOutAsEachAlone) {
  const std::vector<std::string> texts = {"", "a\xC3\xA9 b", "\x80\x80x", "a\xE2",
                                          "K\xC3\xB6ln \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80 end"};
  std::mt19937 random(7);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::vector<CodePointSpan> spans;
    for (size_t first = 0; first <= text.size() + 2; ++first) {
      for (size_t last = 0; last <= text.size() + 2; ++last) spans.push_back({first, last});
    }
    std::shuffle(spans.begin(), spans.end(), random);
    codePointSpansToBytes(text, spans);
    for (const CodePointSpan& span : spans) {
      SCOPED_TRACE(std::to_string(span.first) + "-" + std::to_string(span.last));
      size_t start = 0;
      size_t end = 0;
      ASSERT_EQ(span.fits, codePointSpanToBytes(text, span.first, span.last, start, end));
      if (!span.fits) continue;
      EXPECT_EQ(span.byteStart, start);
      EXPECT_EQ(span.byteEnd, end);
    }
  }
}

// A request given up stops the walk over a long text.
TEST(CodePointSpans, StopOnCancellation) {
  const std::string text(size_t{4} << 20, 'a');
  std::vector<CodePointSpan> spans = {{text.size() - 2, text.size()}};
  CancelState state;
  const CancelScope scope(&state);
  codePointSpansToBytes(text, spans);
  EXPECT_TRUE(spans[0].fits);
  state.cancel();
  EXPECT_THROW(codePointSpansToBytes(text, spans), OperationCancelled);
}

}  // namespace
}  // namespace velmora
