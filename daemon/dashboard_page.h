#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The comment in the page where the server writes the bearer token.
inline constexpr std::string_view kDashboardTokenSlot = "<!--VELMORA_TOKEN_SLOT-->";

// The embedded dashboard page: UTF-8 text with one token slot, placed after
// the markup and before the page's own script.
extern const std::string_view kDashboardPage;

// The page with its first token slot replaced by a script that sets
// window.__VELMORA_TOKEN__; a page without the slot comes back unchanged.
std::string renderDashboardPage(std::string_view page, std::string_view token);

}  // namespace velmora
