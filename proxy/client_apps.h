#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class ProxyServer;

// One host a client app talks to. canProtect is true when a protocol adapter
// exists for it; otherwise its traffic is intercepted and observed but passed
// through unprotected.
struct AppHost {
  std::string host;  // exact host name, no wildcard, no leading dot
  bool canProtect = false;
};

// One interceptable client app of the built-in catalogue.
struct ClientApp {
  std::string id;  // what --intercept names; becomes the app of routed records
  std::string label;
  std::vector<AppHost> hosts;
  std::string caveat;
};

// The five built-in apps, in catalogue order; a fresh vector on every call.
std::vector<ClientApp> knownClientApps();

// The catalogue entry with exactly this id (case-sensitive), if any.
std::optional<ClientApp> findClientApp(std::string_view id);

// Every host of the given apps, app by app, each app's hosts in its order.
// Duplicates are kept.
std::vector<std::string> clientAppHosts(const std::vector<ClientApp>& apps);

// Every host of the built-in catalogue: the only names the local root may
// sign for.
std::vector<std::string> knownClientAppHosts();

// Proxy auto-config text sending the selected apps' hosts to the intercepting
// listener on 127.0.0.1 and everything else direct. Reads the listener's port
// on every call, so a rebound listener shows up in the next text.
std::string buildPacFile(const std::vector<ClientApp>& selectedApps, const ProxyServer& interceptServer);

// The same text for a given port.
std::string buildPacFile(const std::vector<ClientApp>& selectedApps, uint16_t port);

}  // namespace velmora
