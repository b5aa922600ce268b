#pragma once

// Stand-ins for the detection services, on 127.0.0.1: plain or TLS (with a
// certificate from a test CA that the process trusts through SSL_CERT_FILE),
// answering with bytes the test writes, or holding the connection without
// ever answering.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "detect/tests/test_pki.h"

namespace velmora::detect_test {

// The test CA, written to a file that becomes SSL_CERT_FILE the first time it
// is asked for, and server identities it issues.
class StubPki {
 public:
  static StubPki& shared();
  const std::string& caFile() const { return caFile_; }
  // For "localhost" and 127.0.0.1.
  const test_pki::ServerIdentity& local() const { return local_; }
  // Valid, but for another name only.
  const test_pki::ServerIdentity& otherName() const { return otherName_; }
  // For localhost, but signed by a CA nobody trusts.
  const test_pki::ServerIdentity& untrusted() const { return untrusted_; }

 private:
  StubPki();
  std::string caFile_;
  test_pki::ServerIdentity local_;
  test_pki::ServerIdentity otherName_;
  test_pki::ServerIdentity untrusted_;
};

enum class StubHold {
  None,           // read each request and answer it
  AfterAccept,    // accept, then neither read, handshake nor answer
  AfterRequest,   // read the request (after the handshake), never answer
};

class StubService {
 public:
  // The raw bytes written back for one raw request; the connection is closed
  // after them, so a body without a length ends there.
  using Responder = std::function<std::string(const std::string& request)>;

  StubService(Responder responder, bool tls, const test_pki::ServerIdentity* identity = nullptr);
  StubService(StubHold hold, bool tls);
  ~StubService();
  StubService(const StubService&) = delete;
  StubService& operator=(const StubService&) = delete;

  uint16_t port() const { return port_; }
  // Every request read so far, byte for byte.
  std::vector<std::string> requests() const;

  struct State;

 private:
  void start(bool tls, const test_pki::ServerIdentity* identity);

  boost::asio::io_context io_;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A listener whose accept queue is full and never drained, so a new connect
// to it never completes.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

// A whole response with a Content-Length.
std::string httpResponse(int status, const std::string& body, const std::string& extraHeaders = "");

// The body of a raw request (what follows the blank line).
std::string requestBody(const std::string& request);

}  // namespace velmora::detect_test
