#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protect/egress_guard.h"

namespace velmora {
namespace egress_guard_layout_test {

using Names = std::vector<std::string>;

// A known value with a no-break space, a soft hyphen or a zero-width space
// inside reads as the value: it is no less a leak for the bytes between.
// A document's source is rewritable where its type says it holds text,
// whichever member comes first.
TEST(SplitLeaksByRewritability, LayoutCharactersInsideAValueDoNotHideIt) {
  struct Case {
    const char* name;
    std::string body;
    Names rewritable;
    Names frozen;
  };
  const Case cases[] = {
      {"no-break space", R"({"messages":[{"role":"user","content":"Anna)" "\xC2\xA0" R"(Berg"}]})", {"Anna Berg"}, {}},
      {"escaped no-break space", R"({"messages":[{"role":"user","content":"Anna\u00a0Berg"}]})", {"Anna Berg"}, {}},
      {"soft hyphen", R"({"messages":[{"role":"user","content":"An)" "\xC2\xAD" R"(na Berg"}]})", {"Anna Berg"}, {}},
      {"narrow no-break spaces in a phone number",
       R"({"messages":[{"role":"user","content":"call +49)" "\xE2\x80\xAF" R"(170)" "\xE2\x80\xAF" R"(1234567"}]})",
       {"+49 170 1234567"}, {}},
      {"zero-width space in metadata",
       R"({"metadata":{"note":"Anna Be\u200brg"},"messages":[{"role":"user","content":"hi"}]})", {}, {"Anna Berg"}},
      {"zero-width space in a tool description",
       R"({"tools":[{"name":"t","description":"Anna Be\u200brg"}],"messages":[{"role":"user","content":"hi"}]})",
       {"Anna Berg"}, {}},
      {"text document, type after data",
       R"({"messages":[{"role":"user","content":[{"type":"document","source":{"data":"Anna\u00a0Berg","type":"text"}}]}]})",
       {"Anna Berg"}, {}},
      {"text document, type before data",
       R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"text","data":"Anna Berg"}}]}]})",
       {"Anna Berg"}, {}},
      {"encoded document", R"({"messages":[{"role":"user","content":[{"type":"document","source":{"data":"Anna Berg",)"
                          R"("type":"base64","media_type":"application/pdf"}}]}]})",
       {}, {"Anna Berg"}},
      // The pseudonym of a value written so is no leak, nor a value met
      // only in the writing of its own original.
      {"pseudonym with a no-break space", R"({"messages":[{"role":"user","content":"Lena)" "\xC2\xA0" R"(Kurz"}]})",
       {}, {}},
      {"original with a no-break space", R"({"messages":[{"role":"user","content":"Maria\u00a0Roth"}]})",
       {"Maria\u00a0Roth"}, {}},
  };
  Vault vault;
  vault.insert("Anna Berg", "Lena Berger");
  vault.insert("+49 170 1234567", "+1 555 0100");
  vault.insert("Maria\u00a0Roth", "Lena\u00a0Kurz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeakSplit split = splitLeaksByRewritability(vault, Protocol::AnthropicMessages, c.body, 0);
    EXPECT_EQ(split.inRewritableFields, c.rewritable);
    EXPECT_EQ(split.inFrozenFields, c.frozen);
  }
}

}  // namespace egress_guard_layout_test
}  // namespace velmora
