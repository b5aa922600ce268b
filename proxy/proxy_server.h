#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "proxy/listener_config.h"
#include "proxy/record_sinks.h"
#include "proxy/request_routing.h"

namespace velmora {

class ConversationStore;
class Detector;
struct PriceTable;

// One loopback HTTP/1.1 listener: accepts on 127.0.0.1, reads requests,
// forwards each to its upstream (protecting it first in protect mode) and
// relays the answer back. Every coroutine runs on the given event loop,
// which must stop running before the server is destroyed.
class ProxyServer {
 public:
  // Nothing here is owned but the configuration and the sink. Opens no
  // socket; throws boost::system::system_error when the upstream TLS context
  // or the system's trust anchors cannot be set up.
  ProxyServer(boost::asio::io_context& loop, ListenerConfig config, const PriceTable* prices, TurnSink turnSink,
              ConversationStore* store, Detector* detector);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Binds 127.0.0.1:listenPort and starts accepting; throws the system error
  // of the step that failed ("open", "set_option", "bind", "listen").
  void start();
  // Stops accepting; connections already open are served to their end.
  void stop();
  // The bound port; 0 when not listening.
  uint16_t port() const;
  // Accepts that failed (descriptors exhausted, say) since construction;
  // safe to read from any thread.
  int64_t failedAccepts() const;
  // Exchanges that reached their provider and have no record yet. Event-loop
  // thread only, as is the next.
  size_t unfinishedExchanges() const;
  // Cuts each of their answers short: a stream ends with an error event
  // saying the daemon stopped, a whole answer is refused so.
  void stopUnfinishedExchanges();
  // Records each of them now, as far as it got: a stop that cannot wait
  // longer still leaves a row for everything that went out.
  void recordUnfinishedExchanges();

  void setEntitySink(EntitySink sink);
  void setTranscriptSink(TranscriptSink sink);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace velmora
