#include "daemon/dashboard_page.h"

namespace velmora {

namespace {

// dashboard/index.html, turned into a string literal at build time so the
// page is edited as a page and still ships inside the binary.
constexpr char kPageText[] =
#include "daemon/dashboard_page_html.inc"
    ;

}  // namespace

const std::string_view kDashboardPage(kPageText, sizeof(kPageText) - 1);

std::string renderDashboardPage(std::string_view page, std::string_view token) {
  std::string out(page);
  const auto slot = out.find(kDashboardTokenSlot);
  if (slot == std::string::npos) return out;
  std::string script = "<script>window.__VELMORA_TOKEN__=\"";
  script += token;
  script += "\";</script>";
  out.replace(slot, kDashboardTokenSlot.size(), script);
  return out;
}

}  // namespace velmora
