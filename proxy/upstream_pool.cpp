#include "proxy/upstream_pool.h"

#include <sys/socket.h>

#include <boost/beast/core/stream_traits.hpp>
#include <cerrno>

namespace velmora::proxy_detail {
namespace {

using Clock = std::chrono::steady_clock;

// An idle connection has nothing to say: a readable socket means the peer
// closed it, reset it or sent bytes nobody asked for (for TLS, possibly a
// close alert). Any of these makes it unfit for a request.
template <typename Connection>
bool quietAndOpen(Connection& connection) {
  auto& socket = boost::beast::get_lowest_layer(connection.stream).socket();
  if (!socket.is_open()) return false;
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool usable(const std::variant<std::unique_ptr<PlainConnection>, std::unique_ptr<TlsConnection>>& owned) {
  return std::visit([](const auto& connection) { return quietAndOpen(*connection); }, owned);
}

}  // namespace

UpstreamPool::UpstreamPool(boost::asio::io_context& loop, UpstreamPoolLimits limits)
    : limits_(limits), sweepTimer_(loop) {}

UpstreamPool::~UpstreamPool() { *alive_ = false; }

UpstreamPool::Bucket* UpstreamPool::find(const UpstreamTarget& target, bool tls) {
  for (Bucket& bucket : buckets_) {
    if (bucket.tls == tls && bucket.port == target.port && bucket.host == target.host) return &bucket;
  }
  return nullptr;
}

UpstreamPool::Owned UpstreamPool::take(const UpstreamTarget& target, bool tls) {
  Bucket* bucket = find(target, tls);
  if (bucket == nullptr) return {};
  const auto now = Clock::now();
  const auto oldest = now - limits_.idle;
  while (!bucket->idle.empty()) {
    Idle entry = std::move(bucket->idle.back());
    bucket->idle.pop_back();
    --total_;
    // Even one given back a moment ago is looked at: a request written to a
    // connection its upstream has closed may not go again, as the upstream
    // may have read it.
    if (entry.since > oldest && usable(entry.connection)) {
      return std::move(entry.connection);
    }
  }
  return {};
}

std::unique_ptr<PlainConnection> UpstreamPool::takePlain(const UpstreamTarget& target) {
  Owned owned = take(target, false);
  auto* plain = std::get_if<std::unique_ptr<PlainConnection>>(&owned);
  return plain != nullptr ? std::move(*plain) : nullptr;
}

std::unique_ptr<TlsConnection> UpstreamPool::takeTls(const UpstreamTarget& target) {
  Owned owned = take(target, true);
  auto* tls = std::get_if<std::unique_ptr<TlsConnection>>(&owned);
  return tls != nullptr ? std::move(*tls) : nullptr;
}

void UpstreamPool::give(const UpstreamTarget& target, bool tls, Owned connection) {
  if (total_ >= limits_.total || limits_.perTarget <= 0) return;
  Bucket* bucket = find(target, tls);
  if (bucket == nullptr) {
    buckets_.push_back(Bucket{tls, target.host, target.port, {}});
    bucket = &buckets_.back();
  }
  if (static_cast<int64_t>(bucket->idle.size()) >= limits_.perTarget) {
    bucket->idle.erase(bucket->idle.begin());
    --total_;
  }
  bucket->idle.push_back(Idle{std::move(connection), Clock::now()});
  ++total_;
  armSweep();
}

void UpstreamPool::give(const UpstreamTarget& target, std::unique_ptr<PlainConnection> connection) {
  give(target, false, Owned(std::move(connection)));
}

void UpstreamPool::give(const UpstreamTarget& target, std::unique_ptr<TlsConnection> connection) {
  give(target, true, Owned(std::move(connection)));
}

// Idle connections past their time would otherwise hold a descriptor (and
// the peer's) until the next request to their target.
void UpstreamPool::armSweep() {
  if (sweepArmed_) return;
  sweepArmed_ = true;
  sweepTimer_.expires_after(limits_.idle);
  sweepTimer_.async_wait([this, alive = alive_](const boost::system::error_code&) {
    if (!*alive) return;
    sweepArmed_ = false;
    sweep();
  });
}

void UpstreamPool::sweep() {
  const auto oldest = Clock::now() - limits_.idle;
  for (Bucket& bucket : buckets_) {
    std::vector<Idle> kept;
    for (Idle& entry : bucket.idle) {
      if (entry.since > oldest && usable(entry.connection)) kept.push_back(std::move(entry));
    }
    total_ -= static_cast<int64_t>(bucket.idle.size() - kept.size());
    bucket.idle = std::move(kept);
  }
  std::erase_if(buckets_, [](const Bucket& bucket) { return bucket.idle.empty(); });
  if (total_ > 0) armSweep();
}

}  // namespace velmora::proxy_detail
