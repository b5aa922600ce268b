#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon/daemon_options.h"
#include "daemon/provider_listener.h"
#include "proxy/client_apps.h"

namespace velmora {

class CertificateAuthority;
class ProxyServer;
struct PriceTable;

// What the status document is built from. The pointed-to objects are not
// owned and must outlive every call; they are read afresh each time, so a
// rebound port or a new failure shows in the next document.
struct StatusSources {
  // The provider listeners in creation order; specs and upstreams hold the
  // entry of listener i at index i. A null listener shows port 0.
  std::vector<const ProxyServer*> listeners;
  std::vector<ListenerSpec> specs;
  std::vector<Upstream> upstreams;

  std::vector<ClientApp> catalogue = knownClientApps();
  std::vector<ClientApp> selectedApps;  // --intercept
  // Both null unless the intercepting listener exists.
  const ProxyServer* interceptServer = nullptr;
  const CertificateAuthority* certificateAuthority = nullptr;

  bool names = false;    // --names
  bool protect = false;  // --protect
  // Whether the built-in pattern rules run, as the live settings say; empty
  // means they do.
  std::function<bool()> patternsEnabled;
  std::string detector = "local";
  std::vector<std::string> modelHeads;  // the heads in use; empty without a model
  std::string modelStatus = "none";
  // Whether the on-device model's runtime could be loaded.
  bool modelRuntime = false;
  std::string modelEndpoint;  // --model-endpoint as given
  // The engine detector's failure count; empty when there is no engine. It is
  // raised on the protection worker, so it must be safe to read from here.
  std::function<uint64_t()> endpointFailures;

  const PriceTable* prices = nullptr;
  std::string stateDir;
  // Records the metrics writer lost for good (it fell behind, or the
  // database refused more than it keeps), and records it keeps until the
  // database takes them again; empty when records are written as they come.
  std::function<int64_t()> recordsDropped;
  std::function<int64_t()> recordsWaiting;
};

// The status document, written compactly with its members in key order.
// Bytes that are not valid UTF-8 come out as U+FFFD. Exceptions from the
// parts it reads pass through.
std::string statusDocument(const StatusSources& sources);

}  // namespace velmora
