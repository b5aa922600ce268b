#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

namespace velmora {

class ProtectEngine;

// The daemon's one event loop. Beyond io_context it can destroy every
// pending handler ahead of its own destruction, so that the coroutine frames
// those handlers own die while the servers and the engine they point at
// still live.
class EventLoop : public boost::asio::io_context {
 public:
  // Handlers queued, and operations waiting on sockets and timers, are
  // destroyed unrun; the loop cannot run again. I/O objects may still be
  // closed and destroyed afterwards.
  void destroyPendingWork() { shutdown(); }
};

// Brings a stopped loop to rest before the objects its coroutines use are
// destroyed; call it once nothing accepts new connections any more. A
// coroutine that awaits the protection worker is held by the worker, not by
// the loop, and gives its admission slot back only once it has resumed on
// the loop: so the loop runs on until every slot is back, with the free
// slots taken here so that nothing new is admitted meanwhile, and then every
// pending handler is destroyed. Protections still queued or running are
// cancelled first. `engine` may be null. Returns the text of
// the first exception a handler threw meanwhile, or "".
std::string settleLoop(EventLoop& loop, ProtectEngine* engine);

}  // namespace velmora
