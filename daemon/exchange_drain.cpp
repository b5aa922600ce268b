/*
 * Drains the proxy servers at stop in two polled phases. It first waits up to `limit` for every
 * exchange to get its record. If any remain, each server is told to cut them short and gets up to
 * `cutLimit` more. Finally each server records whatever is still out. A 10 ms timer does the
 * polling, so the coroutine stays on the servers' loop.
 */
#include "daemon/exchange_drain.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/proxy_server.h"

namespace velmora {

namespace {

constexpr std::chrono::milliseconds kPollInterval{10};

bool anyUnfinished(const std::vector<ProxyServer*>& servers) {
  for (const ProxyServer* server : servers) {
    if (server->unfinishedExchanges() > 0) return true;
  }
  return false;
}

// Until every exchange has its record, or `limit` has passed.
boost::asio::awaitable<void> waitForRecords(const std::vector<ProxyServer*>& servers, std::chrono::milliseconds limit) {
  // The deadline is fixed once; with a zero limit the loop never waits at all.
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (anyUnfinished(servers) && std::chrono::steady_clock::now() < giveUp) {
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace

boost::asio::awaitable<void> drainExchanges(std::vector<ProxyServer*> servers, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds cutLimit) {
  co_await waitForRecords(servers, limit);
  if (anyUnfinished(servers)) {
    for (ProxyServer* server : servers) server->stopUnfinishedExchanges();
    co_await waitForRecords(servers, cutLimit);
  }
  for (ProxyServer* server : servers) server->recordUnfinishedExchanges();
}

}  // namespace velmora
