#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/control_server.h"

namespace velmora {

class ProtectEngine;

// What one batch may hold, checked before the engine is asked for a slot.
inline constexpr size_t kRedactMaxTexts = 64;
inline constexpr uint64_t kRedactMaxBytes = 819200;

// {"error": code} with the given status, written compactly.
ControlServer::AsyncJsonReply redactError(int status, std::string_view code);

// POST /v1/redact: validates the body, takes one of the engine's admission
// slots (or answers 429 at once), redacts the texts on the engine's worker
// and answers with the items. Runs on the event loop; the engine is not
// owned and must outlive the call. Every malformed body gets a 4xx reply.
boost::asio::awaitable<ControlServer::AsyncJsonReply> redactHandler(ProtectEngine* engine, std::string body);

// The handler for ControlServer::setRedactHandler, bound to the engine.
ControlServer::RedactHandler makeRedactHandler(ProtectEngine& engine);

}  // namespace velmora
