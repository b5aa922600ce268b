#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "records/connector_settings.h"

namespace velmora {

class MetricsDb;
class MetricsWriter;

using ControlRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ControlResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The daemon's loopback control API and dashboard. Every coroutine and every
// slot runs on the given event loop; nothing here is locked.
class ControlServer {
 public:
  struct Options {
    uint16_t port = 0;      // 0: the system picks a free port
    std::string tokenFile;  // empty: no token file
    std::string version;
    // Connections served at once; at the limit the oldest idle one is
    // closed for a newcomer. 0: no limit.
    int64_t maxConnections = 32;
  };

  // What the redaction handler answers; the body is sent as written.
  struct AsyncJsonReply {
    int status = 200;
    std::string body;
  };

  using TextProvider = std::function<std::string()>;
  using SettingsGetter = std::function<ConnectorSettings()>;
  // Saves; returns where a damaged settings file was kept, or "".
  using SettingsPutter = std::function<std::string(const ConnectorSettings&)>;
  using RedactHandler = std::function<boost::asio::awaitable<AsyncJsonReply>(std::string)>;

  // Opens nothing and writes nothing; the token is fixed here for the life
  // of the object. `metrics` is not owned and may be null.
  ControlServer(boost::asio::io_context& io, const Options& options, MetricsDb* metrics);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1, writes the token file and starts accepting. Throws the
  // system error of the socket step that failed ("open", "set_option",
  // "bind", "listen") or std::runtime_error "control: ..." when the token
  // file cannot be written; either way the server is left not running.
  void start();
  // Stops accepting; connections already open are served on.
  void stop();
  // The bound port; 0 when not listening.
  uint16_t port() const;
  // The bound port, or the configured one when it cannot be read.
  uint16_t listeningPort() const;
  const std::string& token() const;
  // Accepts that failed while running (each followed by a short pause).
  int64_t failedAccepts() const;

  void setStatusProvider(TextProvider provider);
  // Reads then go through the writer, which owns the database's writes.
  void setMetricsWriter(MetricsWriter* writer);
  void setTranscriptProvider(TextProvider provider);
  void setPacProvider(TextProvider provider);
  // `problem`, when given, says why the settings file could not be used
  // ("" once it can); GET /v1/settings passes it on.
  void setSettingsHandlers(SettingsGetter get, SettingsPutter put, TextProvider problem = nullptr);
  void setRedactHandler(RedactHandler handler);

  struct Impl;

 private:
  // Shared with the connection coroutines, which may outlive this handle
  // by a few resumptions while they wind down.
  std::shared_ptr<Impl> impl;
};

// A JSON reply: the request's HTTP version, Content-Type, Cache-Control and
// X-Content-Type-Options in that order, and the document written compactly
// with its members in key order.
ControlResponse jsonResponse(const ControlRequest& request, boost::beast::http::status status,
                             const nlohmann::json& document);

bool isAllowedHost(std::string_view hostHeader, uint16_t boundPort);
// No Origin, or that of a page of the control server itself: http, 127.0.0.1
// or localhost, and its port.
bool isAllowedOrigin(std::string_view originHeader, uint16_t boundPort);
// The token of an Authorization header's "Bearer" credentials, "" when none.
std::string extractBearer(std::string_view authorizationHeader);
// Equal and non-empty, compared without an early exit.
bool constantTimeEquals(std::string_view expected, std::string_view presented);

}  // namespace velmora
