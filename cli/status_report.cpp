/*
 * Produces `velmora status`. findDaemon classifies whatever answers on the control port, and only
 * a velmorad's status document is turned into report lines. statusLines reads that document
 * through member and objectMember, which give defaults for absent keys but throw MalformedStatus
 * for values of the wrong type. printStatus catches that exception and exits with 1. All lines are
 * composed into one string first, so a malformed document prints no partial report.
 */
#include "cli/status_report.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cli/daemon_control.h"

namespace velmora {

using nlohmann::json;

namespace {

// A status document that parsed but is not shaped as the daemon writes it.
struct MalformedStatus : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The member `key` of `object` as a T, `fallback` when absent; a member of
// another type is named rather than left to the JSON library's message.
template <typename T>
T member(const json& object, const char* key, T fallback, const char* kind) {
  // find, not at(), so that an absent key gives the fallback instead of throwing.
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  try {
    // get<T> throws a json::exception when the stored type cannot convert to T.
    return found->get<T>();
  } catch (const json::exception&) {
    throw MalformedStatus(std::string("\"") + key + "\" is not " + kind);
  }
}

// Any value converts to json, so member cannot fail here; the object check has to be explicit.
json objectMember(const json& object, const char* key) {
  const json value = member(object, key, json::object(), "an object");
  if (!value.is_object()) throw MalformedStatus(std::string("\"") + key + "\" is not an object");
  return value;
}

// The report's lines but the dashboard line, composed whole before any is
// printed.
std::string statusLines(const json& document) {
  if (!document.is_object()) throw MalformedStatus("not a JSON object");
  std::ostringstream out;
  std::string mode = member<std::string>(document, "mode", "?", "a string");
  // The daemon's "monitor" is shown under the name "watch".
  if (mode == "monitor") mode = "watch";
  out << "mode:      " << mode << '\n';
  // An absent key counts as on, so the line appears only when the flag is explicitly false.
  if (!member<bool>(document, "patterns_enabled", true, "true or false")) {
    out << "patterns:  off (the built-in pattern detectors are turned off in the settings)\n";
  }

  // An absent or empty model_status prints no engine line.
  const std::string engine = member<std::string>(document, "model_status", "", "a string");
  if (engine == "loaded") {
    out << "engine:    model loaded (on-device)\n";
  } else if (engine == "endpoint") {
    out << "engine:    self-hosted (" << member<std::string>(document, "model_endpoint", "", "a string") << ")\n";
  } else if (!engine.empty()) {
    out << "engine:    " << engine << '\n';
  }
  const json listeners = member(document, "listeners", json::array(), "a list");
  // For example, "listeners": {} is refused here instead of being iterated as an empty object.
  if (!listeners.is_array()) throw MalformedStatus("\"listeners\" is not a list");
  for (const json& listener : listeners) {
    if (!listener.is_object()) throw MalformedStatus("an element of \"listeners\" is not an object");
    out << "listener:  " << member<std::string>(listener, "app", "?", "a string") << " on port "
        << member<int>(listener, "port", 0, "a number") << '\n';
  }
  // An absent "intercept" becomes an empty object, so enabled defaults to false and no line is
  // printed.
  const json intercept = objectMember(document, "intercept");
  if (member<bool>(intercept, "enabled", false, "true or false")) {
    out << "intercept: port " << member<int>(intercept, "port", 0, "a number") << '\n';
  }
  const int64_t dropped = member<int64_t>(document, "records_dropped", 0, "a number");
  const int64_t waiting = member<int64_t>(document, "records_waiting", 0, "a number");
  // Each count gets a line only when positive; waiting records are shown before lost ones.
  if (waiting > 0) out << "records:   " << waiting << " waiting for the metrics database to take them\n";
  if (dropped > 0) out << "records:   " << dropped << " lost (the metrics database did not take them); stats leave them out\n";
  return out.str();
}

}  // namespace

int printStatus(const CliConfig& config) {
  // Only a velmorad's own status document is reported as what runs.
  const FoundDaemon found = findDaemon(config);
  // Only Kind::Velmorad goes on to the report; every other kind returns here.
  switch (found.kind) {
    case FoundDaemon::Kind::Nothing:
      // Nothing answering is not an error, so the exit status is 0, and the configured mode is
      // shown.
      std::cout << "not running (configured mode: " << config.mode << ")\n";
      return 0;
    case FoundDaemon::Kind::TokenRefused:
      std::cerr << "the daemon answers /healthz but refused /v1/status — token mismatch?\n";
      return 1;
    case FoundDaemon::Kind::NotVelmorad:
    case FoundDaemon::Kind::OtherVelmorad:
    case FoundDaemon::Kind::Silent:
      std::cerr << notOurDaemonLine(config, found) << '\n';
      return 1;
    case FoundDaemon::Kind::Velmorad:
      break;
  }
  std::string lines;
  try {
    lines = statusLines(found.status);
  } catch (const MalformedStatus& e) {
    std::cerr << "unexpected /v1/status: " << e.what() << '\n';
    return 1;
  }
  std::cout << lines;
  // The daemon was found on a port other than the configured one, so both ports are shown.
  if (found.controlPort != config.control_port) {
    std::cout << "control:   port " << found.controlPort << " (configured: " << config.control_port << ")\n";
  }
  // The dashboard line uses the port the daemon was actually found on.
  printDashboardLine(found.controlPort);
  return 0;
}

}  // namespace velmora
