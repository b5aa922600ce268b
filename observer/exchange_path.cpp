#include "observer/exchange_path.h"

#include <nlohmann/json.hpp>

namespace velmora {

namespace {

// What a response's first bytes say of its protocol; empty when nothing.
std::string pathFromResponse(std::string_view start) {
  if (start.find("\"response.") != std::string_view::npos ||
      start.find("\"object\":\"response\"") != std::string_view::npos) {
    return "/v1/responses";
  }
  if (start.find("\"choices\"") != std::string_view::npos) return "/v1/chat/completions";
  if (start.find("\"message_start\"") != std::string_view::npos ||
      start.find("\"type\":\"message\"") != std::string_view::npos) {
    return "/v1/messages";
  }
  return "";
}

}  // namespace

std::string pathFromBodies(std::string_view request, std::string_view responseStart) {
  const nlohmann::json body = nlohmann::json::parse(request, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return pathFromResponse(responseStart);
  const bool messages = body.contains("messages");
  if (messages && body.contains("system")) return "/v1/messages";
  if (body.contains("input")) return "/v1/responses";
  if (!messages) return pathFromResponse(responseStart);
  // Some chat clients send max_tokens too: the answer settles it when it can.
  const std::string answered = pathFromResponse(responseStart);
  if (answered == "/v1/chat/completions" || answered == "/v1/messages") return answered;
  return body.contains("max_tokens") ? "/v1/messages" : "/v1/chat/completions";
}

}  // namespace velmora
