#pragma once

// A control server on 127.0.0.1 with its event loop on a thread of its own,
// and a blocking HTTP client that talks to it over a real socket.

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "daemon/control_server.h"
#include "records/metrics_db.h"
#include "records/tests/temp_dir.h"

namespace velmora::control_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

// One connection to 127.0.0.1:port; requests go one after another on it.
class TestClient {
 public:
  explicit TestClient(uint16_t port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }

  // The answer, or nothing when the server closed the connection instead.
  std::optional<ControlResponse> send(ControlRequest request) {
    request.prepare_payload();
    boost::system::error_code ec;
    http::write(socket, request, ec);
    if (ec) return std::nullopt;
    return receive();
  }

  void sendRaw(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
  }

  std::optional<ControlResponse> receive() {
    ControlResponse response;
    boost::system::error_code ec;
    http::read(socket, buffer, response, ec);
    if (ec) return std::nullopt;
    return response;
  }

  // An answer to HEAD: the header only, whatever its Content-Length says.
  std::optional<ControlResponse> receiveHead() {
    http::response_parser<http::string_body> parser;
    parser.skip(true);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  // True when the server has closed its end (a read sees the end of stream).
  bool closedByServer() {
    char byte = 0;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io;
  tcp::socket socket;
  beast::flat_buffer buffer;
};

// A metrics database in a temporary directory and a control server on a free
// port. Slots are filled between construction and start(); the loop thread
// stops before the server goes.
class ControlHarness {
 public:
  explicit ControlHarness(std::string tokenFile = "")
      : metrics(std::make_unique<MetricsDb>(dir.path("metrics.sqlite"))),
        server(std::make_unique<ControlServer>(io, ControlServer::Options{0, std::move(tokenFile), "0.1.0"},
                                               metrics.get())) {}

  ~ControlHarness() {
    io.stop();
    if (thread.joinable()) thread.join();
    server.reset();
  }

  void start() {
    server->start();
    thread = std::thread([this] { io.run(); });
  }

  uint16_t port() const { return server->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  // A request with a good Host header and, when asked, the bearer token.
  ControlRequest request(http::verb method, const std::string& target, bool withToken = true) const {
    ControlRequest request(method, target, 11);
    request.set(http::field::host, host());
    if (withToken) request.set(http::field::authorization, "Bearer " + server->token());
    return request;
  }

  std::optional<ControlResponse> send(ControlRequest request) {
    TestClient client(port());
    return client.send(std::move(request));
  }

  std::optional<ControlResponse> get(const std::string& target, bool withToken = true) {
    return send(request(http::verb::get, target, withToken));
  }

  records_test::TempDir dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::unique_ptr<MetricsDb> metrics;
  std::unique_ptr<ControlServer> server;

 private:
  std::thread thread;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline nlohmann::json bodyJson(const ControlResponse& response) {
  return nlohmann::json::parse(response.body(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace velmora::control_test
