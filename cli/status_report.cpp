#include "cli/status_report.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/daemon_control.h"

namespace velmora {

using nlohmann::json;

int printStatus(const CliConfig& config) {
  if (!daemonHealthy(config)) {
    std::cout << "not running (configured mode: " << config.mode << ")\n";
    return 0;
  }
  const std::string body = controlDocument(config, "/v1/status");
  if (body.empty()) {
    std::cerr << "the daemon answers /healthz but refused /v1/status — token mismatch?\n";
    return 1;
  }
  const json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    std::cerr << "unparseable /v1/status\n";
    return 1;
  }
  std::string mode = document.value("mode", "?");
  if (mode == "monitor") mode = "watch";
  std::cout << "mode:      " << mode << '\n';

  const std::string engine = document.value("model_status", "");
  if (engine == "loaded") {
    std::cout << "engine:    model loaded (on-device)\n";
  } else if (engine == "endpoint") {
    std::cout << "engine:    self-hosted (" << document.value("model_endpoint", "") << ")\n";
  } else if (!engine.empty()) {
    std::cout << "engine:    " << engine << '\n';
  }
  for (const json& listener : document.value("listeners", json::array())) {
    std::cout << "listener:  " << listener.value("app", "?") << " on port " << listener.value("port", 0) << '\n';
  }
  const json intercept = document.value("intercept", json::object());
  if (intercept.value("enabled", false)) std::cout << "intercept: port " << intercept.value("port", 0) << '\n';
  printDashboardLine(config);
  return 0;
}

}  // namespace velmora
