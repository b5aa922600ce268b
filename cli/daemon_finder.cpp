#include "cli/daemon_finder.h"

#include <optional>
#include <set>
#include <vector>

#include "cli/daemon_control.h"
#include "cli/daemon_process.h"
#include "records/state_dir_lock.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

bool isHealthAnswer(const std::string& body) {
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return false;
  const auto status = document.find("status");
  return status != document.end() && *status == "ok";
}

// What answers on the configured port when no velmorad of this user holds
// the state directory: told by its health answer and by the process that
// listens there, never by the token, which is not this server's to see.
FoundDaemon probeStranger(const CliConfig& config) {
  FoundDaemon found;
  const int port = config.control_port;
  found.controlPort = port;
  const ControlReply health = controlFetchOrThrow(port, "/healthz", "");
  if (health.status == 0) return found;
  found.kind = FoundDaemon::Kind::NotVelmorad;
  if (health.status != 200) {
    found.why = "it answers /healthz with HTTP " + std::to_string(health.status);
    return found;
  }
  if (!isHealthAnswer(health.body)) {
    found.why = "its /healthz answer is not a velmorad's";
    return found;
  }
  const std::vector<pid_t> listeners = processesListeningOn(port);
  for (const pid_t pid : listeners) {
    if (isDaemonProcess(pid)) {
      found.kind = FoundDaemon::Kind::OtherVelmorad;
      found.pid = pid;
      return found;
    }
  }
  found.why = listeners.empty() ? std::string("no process of this user that listens there is a velmorad")
                                : "the process listening there is " + programName(listeners.front()) + " (pid " +
                                      std::to_string(listeners.front()) + ")";
  return found;
}

// The velmorad `holder` of the state directory, asked for its status with the
// token on the port it listens on: the configured one, else the one its
// command line names.
FoundDaemon probeOwnDaemon(const CliConfig& config, pid_t holder) {
  FoundDaemon found;
  found.pid = holder;
  std::optional<int> port;
  if (listenersOwnedBy(holder, config.control_port)) {
    port = config.control_port;
  } else {
    port = daemonControlPort(holder);
  }
  found.controlPort = port.value_or(config.control_port);
  if (port) {
    const ControlReply reply = fetchFromDaemon(config, holder, *port, "/v1/status");
    if (reply.status == 401) {
      found.kind = FoundDaemon::Kind::TokenRefused;
      return found;
    }
    nlohmann::json document = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (reply.status == 200 && isStatusDocument(document)) {
      found.kind = FoundDaemon::Kind::Velmorad;
      found.status = std::move(document);
      return found;
    }
  }
  found.kind = FoundDaemon::Kind::Silent;
  found.why = "velmorad pid " + std::to_string(holder) + " holds the state directory " + stateDir(config).string() +
              " but does not answer on " +
              (port ? "its control port " + std::to_string(*port) : std::string("any control port")) +
              " with the token there";
  return found;
}

}  // namespace

bool isStatusDocument(const nlohmann::json& document) {
  if (!document.is_object()) return false;
  const auto mode = document.find("mode");
  const auto listeners = document.find("listeners");
  const auto state = document.find("state_dir");
  return mode != document.end() && (*mode == "monitor" || *mode == "protect") && listeners != document.end() &&
         listeners->is_array() && state != document.end() && state->is_string();
}

ControlReply fetchFromDaemon(const CliConfig& config, pid_t pid, int port, const std::string& path) {
  // The same listening sockets before and after the connection: the one it
  // reached was the daemon's, not one bound in between by someone else.
  const std::optional<std::set<std::string>> before = listenersOwnedBy(pid, port);
  if (!before) return {};
  return controlFetchOrThrow(port, path, readControlToken(config),
                             [&] { return listenersOwnedBy(pid, port) == before; });
}

FoundDaemon findDaemon(const CliConfig& config) {
  const fs::path state = stateDir(config);
  const std::optional<pid_t> holder = state.empty() ? std::nullopt : stateDirLockHolder(state);
  if (holder && isDaemonProcess(*holder) && runsAsThisUser(*holder)) return probeOwnDaemon(config, *holder);
  return probeStranger(config);
}

std::string notOurDaemonLine(const CliConfig& config, const FoundDaemon& found) {
  switch (found.kind) {
    case FoundDaemon::Kind::NotVelmorad:
      return "not a velmorad on control port " + std::to_string(found.controlPort) + ": " + found.why;
    case FoundDaemon::Kind::OtherVelmorad:
      return "the velmorad on control port " + std::to_string(found.controlPort) + " (pid " +
             std::to_string(found.pid) + ") keeps its state elsewhere: it does not hold the state directory " +
             stateDir(config).string();
    default:
      return found.why;
  }
}

}  // namespace velmora
