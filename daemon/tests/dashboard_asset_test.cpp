/*
 * Checks the dashboard page compiled into the daemon: it must equal the source file byte for byte,
 * have exactly one token slot placed between the markup and the single script, be rendered with
 * the token in place of that slot, and contain no markup-building calls and no loads from other
 * origins.
 */
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "daemon/dashboard_page.h"

namespace velmora {
namespace dashboard_asset_test {

// Restarts the search one character past each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
int64_t occurrences(std::string_view text, std::string_view what) {
  int64_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DashboardAsset, EmbeddedPageIsTheSourceFileByteForByte) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/daemon/dashboard/index.html",
                   std::ios::binary);
  ASSERT_TRUE(in);
  std::ostringstream source;
  source << in.rdbuf();
  EXPECT_EQ(kDashboardPage, source.str());
}

TEST(DashboardAsset, OneTokenSlotAfterTheMarkupAndBeforeTheScript) {
  const std::string_view page = kDashboardPage;
  ASSERT_EQ(occurrences(page, kDashboardTokenSlot), 1);
  ASSERT_EQ(occurrences(page, "<script"), 1);
  const auto slot = page.find(kDashboardTokenSlot);
  EXPECT_GT(slot, page.find("id=\"view-settings\""));
  EXPECT_LT(slot, page.find("<script"));

  // After rendering, the slot must be gone and the 64-character token must appear once, assigned
  // before the script reads it.
  const std::string token(64, 'a');
  const std::string served = renderDashboardPage(page, token);
  EXPECT_EQ(occurrences(served, kDashboardTokenSlot), 0);
  EXPECT_EQ(occurrences(served, token), 1);
  EXPECT_LT(served.find("window.__VELMORA_TOKEN__=\"" + token + "\";"),
            served.find("var TOKEN = "));
}

// The page's policy allows inline script, so markup built from strings would
// let a model name or a protected value run code; only text nodes are used.
// Nothing is loaded from elsewhere either.
TEST(DashboardAsset, NoMarkupSinksAndNothingFromOtherOrigins) {
  const std::string_view page = kDashboardPage;
  for (const std::string_view sink :
       {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "DOMParser",
        "createContextualFragment", "eval(", "new Function", "http://", "https://", "@import",
        "url(", " src=", "<link", "<img", "<iframe", "<form"}) {
    SCOPED_TRACE(sink);
    EXPECT_EQ(occurrences(page, sink), 0);
  }
}

}  // namespace
}  // namespace velmora
