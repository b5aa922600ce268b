// What the kernel says of a request's write to an upstream that went away:
// nothing of it left when the connection was reset before the write, so it
// may go again elsewhere; something left when the reset came in the middle
// of a large body, so it may not. Over plain and TLS connections alike,
// where TLS records hide how much of them went.

#include "proxy/request_write.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <thread>

#include "protect/tests/run_awaitable.h"
#include "proxy/tests/proxy_test_support.h"

namespace velmora {
namespace request_write_test {

using namespace proxy_test;
using asio::ip::tcp;
using proxy_detail::PlainStream;
using proxy_detail::TlsStream;

// Takes one connection (with a TLS handshake when asked) and resets it:
// at once, or once part of the body has come, so the reset lands in the
// middle of a write however slowly the request is built.
class ResettingServer {
 public:
  ResettingServer(bool tls, bool midBody)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread = std::thread([this, tls, midBody] {
      tcp::socket socket = acceptor.accept();
      std::unique_ptr<asio::ssl::stream<tcp::socket&>> stream;
      if (tls) {
        stream = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, *TestPki::shared().serverContext());
        stream->handshake(asio::ssl::stream_base::server);
      }
      if (midBody) {
        // Well past the request's head, far short of its 32 MiB.
        std::string buffer(size_t{64} << 10, '\0');
        size_t received = 0;
        boost::system::error_code error;
        while (received < buffer.size() && !error) {
          received += tls ? stream->read_some(asio::buffer(buffer), error)
                          : socket.read_some(asio::buffer(buffer), error);
        }
      }
      socket.set_option(asio::socket_base::linger(true, 0));
      socket.close();
    });
  }
  ~ResettingServer() { thread.join(); }

  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }

 private:
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
};

// Waits until the peer's reset has arrived.
void awaitReset(int socket) {
  pollfd fd{socket, POLLIN, 0};
  ASSERT_EQ(::poll(&fd, 1, 15000), 1);
}

template <typename Stream>
void expectWrite(Stream& stream, asio::io_context& io, bool resetFirst, bool anyByteLeft) {
  const int socket = beast::get_lowest_layer(stream).socket().native_handle();
  if (resetFirst) awaitReset(socket);
  const std::string request = "POST /v1/messages HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n" +
                              std::string(size_t{32} << 20, 'x');
  const proxy_detail::RequestWrite sent =
      test_support::runAwaitable(io, proxy_detail::writeRequest(stream, asio::buffer(request), true));
  EXPECT_TRUE(sent.error);
  EXPECT_EQ(sent.anyByteLeft, anyByteLeft) << sent.error.message();
}

TEST(RequestWrite, OnlyAWriteThatSentNothingSaysNothingLeft) {
  struct Case {
    const char* name;
    bool resetFirst;  // the reset arrives before the write starts
  };
  for (const Case c : {Case{"reset before the write", true}, Case{"reset in the middle of the body", false}}) {
    for (const bool tls : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tls ? ", tls" : ", plain"));
      ResettingServer server(tls, !c.resetFirst);
      asio::io_context io;
      if (tls) {
        asio::ssl::context context(asio::ssl::context::tls_client);
        context.set_verify_mode(asio::ssl::verify_none);
        TlsStream stream(io, context);
        beast::get_lowest_layer(stream).connect(server.endpoint());
        stream.handshake(asio::ssl::stream_base::client);
        expectWrite(stream, io, c.resetFirst, !c.resetFirst);
      } else {
        PlainStream stream(io);
        stream.connect(server.endpoint());
        expectWrite(stream, io, c.resetFirst, !c.resetFirst);
      }
    }
  }
}

}  // namespace request_write_test
}  // namespace velmora
