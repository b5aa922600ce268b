#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace velmora::bench {

// A support agent's conversation as it resends it to an Anthropic-shaped
// provider, streamed, about `bytes` long: a system prompt and tool schemas,
// then rounds of tool calls whose results are a CRM record written
// ASCII-only inside the result (as Python's json.dumps writes it), a source
// file, a page of orders as pretty-printed UTF-8 JSON and log lines. A few
// personal values recur throughout: a customer's name, e-mail address,
// phone number and IBAN, a colleague's name, a server's address.
nlohmann::json toolConversation(size_t bytes);

// The customer's e-mail address, in clear in every request of the
// conversation: a protecting daemon lets none of them reach the provider.
inline constexpr std::string_view kToolConversationMail = "juergen.schmidt@example.de";

// The agent's next turn: the provider's answer to the last one and one new
// user message, which names the customer again.
void appendFollowUp(nlohmann::json& body, int turn);

}  // namespace velmora::bench
