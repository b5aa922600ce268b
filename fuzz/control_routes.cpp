// The control API's routes over a client's request: the target with its
// query, the method and the body (PUT /v1/settings above all), with the
// right token and Host so every route is reached. Every request gets an
// answer; a settings document the route accepted reads back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/control_routes.h"
#include "daemon/control_server_impl.h"
#include "fuzz/fuzz_check.h"
#include "records/metrics_db.h"
#include "records/settings_file.h"
#include "records/tests/temp_dir.h"

namespace {

namespace http = boost::beast::http;
using velmora::ControlServer;

struct Daemon {
  Daemon() : metrics(dir.path("metrics.db")), server(io, ControlServer::Options{8902, "", "fuzz"}, &metrics) {
    server.getSettings = [this] { return stored; };
    server.putSettings = [this](const velmora::ConnectorSettings& settings) {
      stored = settings;
      return std::string();
    };
  }

  velmora::records_test::TempDir dir;
  boost::asio::io_context io;
  velmora::MetricsDb metrics;
  ControlServer::Impl server;
  velmora::ConnectorSettings stored;
};

constexpr const char* kPaths[] = {"/v1/settings", "/v1/stats", "/v1/stats/breakdown", "/v1/series",
                                  "/v1/turns",    "/v1/status", "/healthz",           "/proxy.pac"};
constexpr http::verb kMethods[] = {http::verb::put, http::verb::get, http::verb::post, http::verb::delete_};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Daemon daemon;
  FuzzedDataProvider input(data, size);
  const http::verb method = input.PickValueInArray(kMethods);
  std::string target = input.PickValueInArray(kPaths);
  const std::string query = input.ConsumeRandomLengthString(128);
  if (!query.empty()) target += "?" + query;
  const std::string body = input.ConsumeRemainingBytesAsString();

  velmora::ControlRequest request{method, "/", 11};
  // Beast refuses a target with bytes a request line cannot carry.
  try {
    request.target(target);
  } catch (...) {
    return 0;
  }
  request.set(http::field::host, "127.0.0.1:8902");
  request.set(http::field::authorization, "Bearer " + daemon.server.token);
  request.body() = body;
  request.prepare_payload();

  daemon.stored = {};
  const velmora::ControlResponse response = daemon.server.handleRequest(request, [] { return false; });
  FUZZ_CHECK(response.result_int() >= 200 && response.result_int() < 600);
  const nlohmann::json reply = nlohmann::json::parse(response.body(), nullptr, false);
  if (target.starts_with("/v1/")) FUZZ_CHECK(!reply.is_discarded());

  // What was stored reads back as itself.
  if (method == http::verb::put && response.result_int() == 200) {
    const std::string text = velmora::serializeSettings(daemon.stored);
    std::string error;
    FUZZ_CHECK(velmora::serializeSettings(velmora::parseSettings(text, &error)) == text);
    FUZZ_CHECK(error.empty());
  }
  (void)velmora::queryInt(query, "limit");
  (void)velmora::queryParam(query, "since");
  return 0;
}
