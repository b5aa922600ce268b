#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The path an exchange was posted to, as its bodies tell it when the user
// did not say: a request with `messages` and `system` went to Anthropic's
// /v1/messages, one with `input` to /v1/responses; one with `messages` alone
// to whichever the response's first bytes name, else to /v1/messages with
// `max_tokens` and /v1/chat/completions without. A request that tells
// nothing leaves it to the response; empty when that does not tell either.
std::string pathFromBodies(std::string_view request, std::string_view responseStart);

}  // namespace velmora
