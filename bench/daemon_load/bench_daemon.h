#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/daemon_load/daemon_child.h"
#include "bench/daemon_load/http_client.h"

namespace velmora::bench {

// A velmorad with its own state directory on the ordinary disk, both
// providers at one upstream, taken down with its directory.
class BenchDaemon {
 public:
  BenchDaemon(const std::string& binary, bool protect, uint16_t upstreamPort,
              const std::vector<std::string>& extra = {});
  // `upstream`: both providers' URL; `extra`: further options.
  BenchDaemon(const std::string& binary, bool protect, const std::string& upstream,
              const std::vector<std::string>& extra = {});
  ~BenchDaemon();
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  uint16_t port() const { return anthropic_; }
  double residentMb() const { return static_cast<double>(child_->residentKb()) / 1024.0; }
  double residentBytes() const { return static_cast<double>(child_->residentKb()) * 1024.0; }
  // The values protected so far, as the daemon counts them.
  int64_t entitiesProtected() const;

 private:
  std::string dir_;
  std::unique_ptr<DaemonChild> child_;
  uint16_t anthropic_ = 0;
  uint16_t control_ = 0;
};

// An Anthropic Messages request whose messages alternate user and assistant.
HttpRequest messagesRequest(const std::vector<std::string>& texts, uint16_t port);

}  // namespace velmora::bench
