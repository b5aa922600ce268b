/*
 * Builds the daemon's error replies in the error shape of each protocol's provider: refusals,
 * 403s, malformed-request errors, upstream failures and in-stream error events. Each public
 * builder picks a status and codes, providerErrorBody renders the JSON in the Anthropic or OpenAI
 * layout, and fillErrorResponse turns it into a complete response that closes the connection.
 * Every body is dumped with the strict error handler, so text that is not valid UTF-8 throws
 * instead of being patched.
 */
#include "protect/refusal.h"

#include <nlohmann/json.hpp>

#include "protect/reason_phrase.h"

namespace velmora {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kBlockedPrefix = "Velmora Connector blocked this request: ";
constexpr std::string_view kBlockedSuffix =
    ". Nothing was sent to the provider. Open Velmora to review or to send unprotected.";
constexpr std::string_view kOverloadedPrefix =
    "Velmora Connector could not protect this request in time: ";
constexpr std::string_view kOverloadedSuffix =
    ". Nothing was sent to the provider. Send it again in a moment.";

// Only these two protocols take the Anthropic error layout; every other protocol falls to the
// OpenAI layout.
bool anthropicShaped(Protocol protocol) {
  return protocol == Protocol::AnthropicMessages || protocol == Protocol::ClaudeWebCompletion;
}

// Blocked is 400 for every protocol; for Overloaded, any protocol other than the two OpenAI ones
// gets 529.
unsigned refusalStatus(Protocol protocol, RefusalKind kind) {
  if (kind == RefusalKind::Blocked) return 400;
  // OpenAI clients know 503; Anthropic's own overload status is 529.
  return protocol == Protocol::OpenAiChat || protocol == Protocol::OpenAiResponses ? 503 : 529;
}

}  // namespace

std::string refusalMessage(RefusalKind kind, std::string_view reason) {
  const bool blocked = kind == RefusalKind::Blocked;
  const std::string_view prefix = blocked ? kBlockedPrefix : kOverloadedPrefix;
  const std::string_view suffix = blocked ? kBlockedSuffix : kOverloadedSuffix;
  std::string message;
  // Reserving the exact total lets the three appends share one allocation; the reason goes in
  // unescaped, as given.
  message.reserve(prefix.size() + reason.size() + suffix.size());
  message.append(prefix).append(reason).append(suffix);
  return message;
}

namespace {

// One error body in the provider's shape; members in ascending order.
std::string providerErrorBody(Protocol protocol, std::string_view anthropicType, std::string_view openAiType,
                              std::string_view code, std::string_view message) {
  nlohmann::json body;
  if (anthropicShaped(protocol)) {
    body["type"] = "error";
    body["error"] = {{"type", anthropicType}, {"message", message}};
  } else {
    // The OpenAI layout carries the machine-readable code; the Anthropic layout has no place for
    // it and drops it.
    body["error"] = {{"message", message}, {"type", openAiType}, {"code", code}};
  }
  // Compact output (indent -1); the strict handler throws a type error on invalid UTF-8 rather
  // than replacing bytes.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

void fillErrorResponse(http::response<http::string_body>& response, unsigned version, unsigned status,
                       std::string body) {
  // Assigning a fresh response drops any headers or body set earlier, so nothing of a half-built
  // reply survives.
  response = http::response<http::string_body>{};
  response.version(version);
  response.result(status);
  response.reason(reasonPhrase(status));
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  // Sets Content-Length from the body; keep_alive(false) then marks the connection to close.
  response.prepare_payload();
  response.keep_alive(false);
}

}  // namespace

std::string refusalBody(Protocol protocol, RefusalKind kind, std::string_view reason) {
  const bool blocked = kind == RefusalKind::Blocked;
  // For example, Blocked over an OpenAI protocol gives type invalid_request_error with code
  // velmora_blocked, and Overloaded gives server_error with velmora_overloaded.
  return providerErrorBody(protocol, blocked ? "invalid_request_error" : "overloaded_error",
                           blocked ? "invalid_request_error" : "server_error",
                           blocked ? "velmora_blocked" : "velmora_overloaded", refusalMessage(kind, reason));
}

void buildRefusalResponse(http::response<http::string_body>& response, Protocol protocol,
                          RefusalKind kind, unsigned version, std::string_view reason) {
  fillErrorResponse(response, version, refusalStatus(protocol, kind), refusalBody(protocol, kind, reason));
}

void buildForbiddenResponse(http::response<http::string_body>& response, Protocol protocol, unsigned version,
                            std::string_view message) {
  fillErrorResponse(response, version, 403,
                    providerErrorBody(protocol, "permission_error", "invalid_request_error", "velmora_forbidden",
                                      message));
}

void buildMalformedRequestResponse(http::response<http::string_body>& response, Protocol protocol, unsigned version,
                                   unsigned status, std::string_view message) {
  fillErrorResponse(response, version, status,
                    providerErrorBody(protocol, "invalid_request_error", "invalid_request_error",
                                      "velmora_malformed_request", message));
}

std::string streamErrorEvent(Protocol protocol, std::string_view message) {
  constexpr std::string_view kCode = "velmora_stream_broken";
  // Responses streams take their own event shape: type, code and message at top level, a null
  // param, and a named error event.
  if (protocol == Protocol::OpenAiResponses) {
    const nlohmann::json event = {{"type", "error"}, {"code", kCode}, {"message", message}, {"param", nullptr}};
    return "event: error\ndata: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) + "\n\n";
  }
  const std::string data = providerErrorBody(protocol, "api_error", "server_error", kCode, message);
  // Anthropic streams name the event; OpenAI chat streams send only a data line. Each event ends
  // with the blank line that closes it.
  return (anthropicShaped(protocol) ? "event: error\ndata: " : "data: ") + data + "\n\n";
}

void buildUpstreamFailureResponse(http::response<http::string_body>& response, Protocol protocol,
                                  unsigned version, bool timedOut, std::string_view message) {
  // 504 when the provider ran out of time, 502 for any other failure to reach it.
  fillErrorResponse(response, version, timedOut ? 504 : 502,
                    providerErrorBody(protocol, "api_error", "server_error", "velmora_upstream_unreachable",
                                      message));
}

}  // namespace velmora
