/*
 * Tests exchangeWithDetectorService, which makes one HTTP or HTTPS request to a detector service,
 * against stub servers over plain connections and TLS. It covers reading bodies of many sizes and
 * framings in full, passing error statuses through, limits on header and body size, the deadline
 * at each stage of the exchange and during a name lookup, cancellation, checks of the certificate
 * and host name, unreachable services, server names too long for TLS, and who owns a loopback
 * port. The file replaces getaddrinfo for the whole test process so that one name can be made to
 * hang until a test releases it. exchangeOrGiveUp runs each exchange on its own thread and aborts
 * the process if it runs past 60 seconds.
 */
#include "detect/detector_http_exchange.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/beast/core/error.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "detect/cancel_state.h"
#include "detect/listener_owner.h"
#include "detect/tests/account_listener.h"
#include "detect/tests/stub_service.h"

// A name server that never answers, for one name only: the lookup of
// "stalled-lookup.test" blocks until the test lets it go. Every other name
// goes to the system's resolver as usual.
namespace {
// Guards the gate below. The gate stays shut until the stalled-lookup test has seen its timeout,
// and opening it then releases the resolver thread that is still blocked.
std::mutex lookupGateMutex;
std::condition_variable lookupGateOpened;
bool lookupGateOpen = false;
}  // namespace

// Because this definition is in the test executable, the dynamic linker resolves calls to
// getaddrinfo here first. RTLD_NEXT finds the library's own getaddrinfo, which is looked up once
// on first use.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string_view(node) == "stalled-lookup.test") {
    std::unique_lock<std::mutex> lock(lookupGateMutex);
    lookupGateOpened.wait(lock, [] { return lookupGateOpen; });
    // Once released, the stalled lookup reports a temporary failure instead of an address.
    return EAI_AGAIN;
  }
  return real(node, service, hints, result);
}

namespace velmora {
namespace detector_http_exchange_test {

using detect_test::AccountListener;
using detect_test::httpResponse;
using detect_test::StalledListener;
using detect_test::StubHold;
using detect_test::StubPki;
using detect_test::StubService;
using namespace std::chrono_literals;

// Defaults for a call: localhost, a 5 second deadline, and a JSON POST to /api/analyze with the
// given body.
DetectorHttpCall postTo(uint16_t port, bool tls, std::string body = "{}") {
  StubPki::shared();
  DetectorHttpCall call;
  call.host = "localhost";
  call.port = port;
  call.tls = tls;
  call.timeoutMs = 5000;
  call.target = "/api/analyze";
  call.body = std::move(body);
  call.fields = {{"Content-Type", "application/json"}};
  return call;
}

// The exchange, on a thread of its own, so a deadline that does not hold
// fails the test instead of hanging it.
DetectorHttpResult exchangeOrGiveUp(const DetectorHttpCall& call) {
  // The call is captured by copy, so the thread owns its own copy. Aborting is the only way out of
  // a hung exchange, because the future from std::async would block in its destructor until the
  // thread ends.
  auto pending = std::async(std::launch::async, [call] { return exchangeWithDetectorService(call); });
  if (pending.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange outlived its deadline";
    std::abort();
  }
  return pending.get();
}

// A timed-out exchange must report exactly Beast's text for its timeout error.
std::string timeoutText() { return boost::beast::error_code(boost::beast::error::timeout).message(); }

TEST(DetectorHttpExchange, BodiesOfEverySizeAndFramingAreReadWholeOverPlainAndTls) {
  const std::string framings[] = {"length", "chunked", "eof"};
  for (const bool tls : {false, true}) {
    for (const std::string& framing : framings) {
      // Sizes run from empty, through values just either side of 16384 and just over 65536, up to
      // 1 MiB and exactly 8 MiB, the largest body the limit test accepts.
      for (const size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16385}, size_t{65537}, size_t{1} << 20,
                                size_t{8388608}}) {
        SCOPED_TRACE(std::string(tls ? "tls " : "plain ") + framing + " " + std::to_string(size));
        const std::string body(size, 'b');
        StubService stub(
            [&](const std::string&) {
              if (framing == "length") return httpResponse(200, body);
              // With neither a length nor chunking, the body ends only when the server closes the
              // connection.
              if (framing == "eof") return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
              std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
              // The body is sent in chunks of 7000 bytes, each with its length in hex. An empty
              // body gives only the closing zero-length chunk.
              for (size_t at = 0; at < body.size(); at += 7000) {
                const std::string piece = body.substr(at, 7000);
                char length[32];
                std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
                chunked += length + piece + "\r\n";
              }
              return chunked + "0\r\n\r\n";
            },
            tls);
        const DetectorHttpResult result = exchangeOrGiveUp(postTo(stub.port(), tls));
        ASSERT_TRUE(result.ok) << result.failure;
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body.size(), body.size());
        EXPECT_EQ(result.body, body);
      }
    }
  }
}

// ok means the exchange completed, not that the service succeeded: a 500 status and its body come
// back as a normal result.
TEST(DetectorHttpExchange, AnErrorStatusWithItsBodyIsACompleteExchange) {
  StubService stub([](const std::string&) { return httpResponse(500, R"({"error":"boom"})"); }, false);
  const DetectorHttpResult result = exchangeOrGiveUp(postTo(stub.port(), false));
  ASSERT_TRUE(result.ok) << result.failure;
  EXPECT_EQ(result.status, 500);
  EXPECT_EQ(result.body, R"({"error":"boom"})");
}

TEST(DetectorHttpExchange, ResponsesPastTheHeaderOrBodyLimitFail) {
  struct Case {
    const char* name;
    std::string response;
    bool ok;
  };
  // The limits are 8192 header bytes and 8 MiB of body. A padding of 8000 bytes fits in the header
  // and 8200 does not, 8388608 body bytes pass and one byte more fails, with or without a length.
  // A reply that is not HTTP fails, and so does one that declares 10 body bytes but sends 2.
  const Case cases[] = {
      {"header just within", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(8000, 'h') + "\r\nContent-Length: 2\r\n\r\n{}",
       true},
      {"header over 8192", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(8200, 'h') + "\r\nContent-Length: 2\r\n\r\n{}",
       false},
      {"body of 8 MiB", httpResponse(200, std::string(8388608, 'b')), true},
      {"body over 8 MiB", httpResponse(200, std::string(8388609, 'b')), false},
      {"eof body over 8 MiB", "HTTP/1.1 200 OK\r\n\r\n" + std::string(8388609, 'b'), false},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false},
      {"closed before the body ends", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", false},
  };
  for (const bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "tls " : "plain ") + c.name);
      StubService stub([&](const std::string&) { return c.response; }, tls);
      const DetectorHttpResult result = exchangeOrGiveUp(postTo(stub.port(), tls));
      // Every failing case must also explain itself in failure.
      EXPECT_EQ(result.ok, c.ok) << result.failure;
      if (!c.ok) {
        EXPECT_FALSE(result.failure.empty());
      }
    }
  }
}

// The call, given 300 ms, gives up with the timeout's text.
void expectTimesOut(DetectorHttpCall call) {
  // 300 ms replaces the 5 second default, so each stalled stage gives up quickly.
  call.timeoutMs = 300;
  const DetectorHttpResult result = exchangeOrGiveUp(call);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.failure, timeoutText());
}

TEST(DetectorHttpExchange, TheDeadlineHoldsAtEveryStage) {
  // Connect: the listener's accept queue is full.
  {
    SCOPED_TRACE("connect");
    StalledListener listener;
    expectTimesOut(postTo(listener.port(), false));
  }
  // Handshake: the server accepts and says nothing.
  {
    SCOPED_TRACE("handshake");
    StubService stub(StubHold::AfterAccept, true);
    expectTimesOut(postTo(stub.port(), true));
  }
  // Write: nobody reads a request larger than every buffer on the way.
  {
    SCOPED_TRACE("write");
    StubService stub(StubHold::AfterAccept, false);
    // A 32 MiB body cannot all fit in the buffers while the server reads nothing, so the write
    // itself has to time out.
    expectTimesOut(postTo(stub.port(), false, std::string(size_t{32} << 20, 'w')));
  }
  // Read: the request arrives and no answer ever comes.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "read tls" : "read plain");
    StubService stub(StubHold::AfterRequest, tls);
    expectTimesOut(postTo(stub.port(), tls));
    // The request was received exactly once, so the timeout here happened while waiting for the
    // reply.
    EXPECT_EQ(stub.requests().size(), 1u);
  }
}

TEST(DetectorHttpExchange, AStalledNameLookupDoesNotHoldTheCallerPastTheDeadline) {
  // Port 1 is never reached, because the lookup never returns an address.
  DetectorHttpCall call = postTo(1, false);
  call.host = "stalled-lookup.test";
  // The call has to give up while getaddrinfo is still blocked, so the lookup cannot be holding
  // the caller.
  expectTimesOut(call);
  {
    // Opening the gate after the assertion lets the blocked lookup thread finish instead of being
    // left waiting.
    std::lock_guard<std::mutex> lock(lookupGateMutex);
    lookupGateOpen = true;
  }
  lookupGateOpened.notify_all();
}

// A request given up does not wait for a service that never answers.
TEST(DetectorHttpExchange, CancellationEndsTheExchangeAtOnce) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    StubService stub(StubHold::AfterRequest, tls);
    DetectorHttpCall call = postTo(stub.port(), tls);
    // With a 60 second deadline, only the cancel can end the exchange within the test.
    call.timeoutMs = 60000;
    CancelState state;
    auto result = std::async(std::launch::async, [&] {
      // The cancel state is found through the current thread, so the scope has to be set up inside
      // the thread that runs the exchange.
      const CancelScope scope(&state);
      return exchangeWithDetectorService(call);
    });
    while (stub.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.cancel();
    const DetectorHttpResult done = result.get();
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.failure, "operation cancelled");
  }
}

TEST(DetectorHttpExchange, TlsIsVerifiedAgainstTheTrustStoreAndTheHostName) {
  struct Case {
    const char* name;
    const test_pki::ServerIdentity* identity;
    const char* host;
    bool ok;
  };
  // The test PKI gives identities for localhost, for some other name, and from an issuer that is
  // not trusted.
  StubPki& pki = StubPki::shared();
  const Case cases[] = {
      {"name matches", &pki.local(), "localhost", true},
      {"IP literal matches its IP entry", &pki.local(), "127.0.0.1", true},
      {"certificate for another name", &pki.otherName(), "localhost", false},
      {"issuer not trusted", &pki.untrusted(), "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubService stub([](const std::string&) { return httpResponse(200, "{}"); }, true, c.identity);
    DetectorHttpCall call = postTo(stub.port(), true);
    call.host = c.host;
    const DetectorHttpResult result = exchangeOrGiveUp(call);
    EXPECT_EQ(result.ok, c.ok) << result.failure;
    // A refused certificate ends the exchange before any request is written.
    if (!c.ok) {
      // A refused certificate stops the exchange before any request is written.
      EXPECT_TRUE(stub.requests().empty());
    }
  }
}

TEST(DetectorHttpExchange, UnreachableServicesFailWithTheLibrarysText) {
  {
    SCOPED_TRACE("refused");
    uint16_t closedPort = 0;
    {
      // The stub closes when this scope ends, leaving a port where nothing listens.
      StubService gone([](const std::string&) { return std::string(); }, false);
      closedPort = gone.port();
    }
    const DetectorHttpResult result = exchangeOrGiveUp(postTo(closedPort, false));
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.failure.empty());
  }
  {
    SCOPED_TRACE("unknown name");
    DetectorHttpCall call = postTo(80, false);
    // Names under .invalid are reserved and never resolve.
    call.host = "no-such-host.invalid";
    const DetectorHttpResult result = exchangeOrGiveUp(call);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.failure.empty());
  }
}

TEST(DetectorHttpExchange, AServerNameTlsCannotCarryIsRefusedBeforeAnythingIsSent) {
  StubService stub([](const std::string&) { return httpResponse(200, "{}"); }, true);
  DetectorHttpCall call = postTo(stub.port(), true);
  // 127.0.0.1 to the resolver, but longer than a TLS server name may be.
  call.host = "127.0.0." + std::string(300, '0') + "1";
  const DetectorHttpResult result = exchangeOrGiveUp(call);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.sniRefused);
  EXPECT_TRUE(stub.requests().empty());
}

// A loopback port is anyone's to take while the service is down: the text
// and the token go only to a listener of this user, root or a system
// account, and the refusal names the port and the account that holds it.
TEST(DetectorHttpExchange, ALoopbackServiceIsSentTextOnlyUnderATrustedAccount) {
  struct Case {
    const char* name;
    uid_t uid;
    bool sent;
  };
  // The accounts tested are the current user, uid 1 as a system account, the uid just past the
  // first login uid, and 65534, which the expected text names nobody.
  const Case cases[] = {
      {"this user", ::geteuid(), true},
      {"a system account", 1, true},
      {"a login account", firstLoginUid() + 1, false},
      {"nobody", 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can listen as another account; the end of the test says so.
    if (c.uid != ::geteuid() && ::geteuid() != 0) continue;
    AccountListener listener(c.uid);
    DetectorHttpCall call = postTo(listener.port(), false, R"({"text":"Ask Marta Kowalski"})");
    call.host = "127.0.0.1";
    call.fields.emplace_back("Authorization", "Bearer engine-token-5b1e");
    const DetectorHttpResult result = exchangeOrGiveUp(call);
    // The connection to the listener is made in every case, but for an account that is refused,
    // nothing at all is written to it.
    const std::optional<std::string> received = listener.nextConnection();
    ASSERT_TRUE(received.has_value());
    if (c.sent) {
      EXPECT_TRUE(result.ok) << result.failure;
      // The listener answers 503, and a completed exchange counts as ok whatever its status.
      EXPECT_EQ(result.status, 503);
      EXPECT_NE(received->find("Authorization: Bearer engine-token-5b1e\r\n"), std::string::npos) << *received;
      EXPECT_TRUE(received->ends_with(R"({"text":"Ask Marta Kowalski"})")) << *received;
      continue;
    }
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(*received, "");
    const std::string port = std::to_string(listener.port());
    if (c.uid == 65534) {
      EXPECT_EQ(result.failure,
                "127.0.0.1 port " + port + " is held by another account (uid 65534, nobody); nothing was sent to it");
    } else {
      EXPECT_TRUE(result.failure.starts_with("127.0.0.1 port " + port + " is held by another account (uid " +
                                             std::to_string(c.uid)))
          << result.failure;
    }
  }
  // The skip comes last so the cases that could run were still checked.
  if (::geteuid() != 0) GTEST_SKIP() << "the other accounts' listeners need root";
}

}  // namespace
}  // namespace velmora
