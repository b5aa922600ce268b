#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/daemon_options.h"
#include "proxy/client_apps.h"

namespace velmora {

// One provider listener as the banner shows it.
struct BannerListener {
  std::string baseUrlVariable;
  uint16_t port = 0;  // the bound port
  Upstream upstream;
  std::string baseUrlPath;  // after the port, as the tool's SDK needs it ("/v1")
};

// Everything the start-up banner prints, gathered once the servers listen.
struct BannerFacts {
  bool protect = false;
  std::string stateDir;
  uint16_t controlPort = 0;
  std::string tokenFile;
  std::vector<BannerListener> listeners;
  std::string settingsProblem;  // why settings.json could not be used; empty when it could

  // Protect mode only.
  std::string vaultPath;
  std::string keyDescription;  // the key provider's describe()
  int64_t protectedValues = 0;  // effective user values of the live settings
  bool patternsEnabled = true;  // the settings leave the built-in pattern rules on
  // The rest of the detection chain: the name lexicon, a loaded on-device
  // model, and the heads of that model or the engine's labels.
  bool names = false;
  bool modelLoaded = false;
  std::vector<std::string> modelHeads;
  // The detectors that send text away, as given on the command line; empty
  // when there is none. The engine's health is asked for only without a
  // remote service.
  std::string remoteUrl;
  std::string endpointUrl;
  bool endpointHealthy = false;
  std::string endpointDetail;

  // Only when the intercepting listener exists.
  bool intercepting = false;
  uint16_t interceptPort = 0;
  std::string rootCertPath;
  std::string rootFingerprint;
  std::vector<ClientApp> selectedApps;
};

// The text printed on standard output once the daemon is up.
std::string daemonBanner(const BannerFacts& facts);

}  // namespace velmora
