/*
 * Serves blocking HTTP on one thread on the loopback address for control-client tests. The
 * constructor binds and listens before starting the thread, so port() is valid as soon as
 * construction returns. The destructor raises stopping_ and then connects once to wake the blocked
 * accept, which ends the loop. Each connection carries one request and one response. Each
 * Authorization is recorded under a mutex, so test code can call authorizations() while the server
 * thread appends.
 */
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::cli_test {

using Bodies = std::map<std::string, std::string>;

// A stand-in for the daemon's control API on 127.0.0.1: canned bodies by
// path, 401 for a bearer route asked without `token`, or, when hung, a
// listener that takes connections and never answers. It listens on `port`
// (0: any free one) and tells `seen` each Authorization it is sent.
class FakeControlApi {
 public:
  explicit FakeControlApi(std::map<std::string, std::string> bodies, std::string token = "secret", bool hung = false,
                          int port = 0, std::function<void(const std::string&)> seen = {})
      : bodies_(std::move(bodies)), token_(std::move(token)), hung_(hung), seen_(std::move(seen)), acceptor_(context_) {
    namespace asio = boost::asio;
    // Port 0 lets the system choose; the real port is read back from local_endpoint once bound.
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, after port_ is set, because serve uses the acceptor and fields from its own
    // thread.
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeControlApi() {
    // Set before the wake connection, so the accept that returns for it sees stopping_ and breaks
    // instead of serving.
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(context_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  int port() const { return port_; }

  std::vector<std::string> authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    // Hung sockets stay open here until serve returns, so clients connect but never get a reply or
    // a close.
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
    while (!stopping_) {
      auto socket = std::make_unique<boost::asio::ip::tcp::socket>(context_);
      boost::system::error_code error;
      acceptor_.accept(*socket, error);
      if (error || stopping_) break;
      if (hung_) {
        held.push_back(std::move(socket));
        continue;
      }
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(*socket, buffer, request, error);
      // A connection with no readable request is dropped without a reply and without being
      // recorded.
      if (error) continue;
      const std::string target(request.target());
      const std::string authorization(request[http::field::authorization]);
      {
        std::lock_guard lock(mutex_);
        authorizations_.push_back(authorization);
      }
      if (seen_) seen_(authorization);
      http::response<http::string_body> response;
      response.version(11);
      const auto found = bodies_.find(target);
      // The path is looked up before the token is checked. An unknown path gets 404 even without
      // credentials, and /healthz never needs a token.
      if (found == bodies_.end()) {
        response.result(http::status::not_found);
      } else if (target != "/healthz" && authorization != "Bearer " + token_) {
        response.result(http::status::unauthorized);
        response.body() = R"({"error":"unauthorized"})";
      } else {
        response.result(http::status::ok);
        response.body() = found->second;
      }
      response.prepare_payload();
      http::write(*socket, response, error);
    }
  }

  std::map<std::string, std::string> bodies_;
  std::string token_;
  bool hung_;
  std::function<void(const std::string&)> seen_;
  // Declared before acceptor_, which is built from it in the initializer list; this member order
  // ensures the context exists first.
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> authorizations_;
  std::thread thread_;
};

}  // namespace velmora::cli_test
