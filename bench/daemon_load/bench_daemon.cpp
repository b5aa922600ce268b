/*
 * Starts a velmorad child with a fresh temporary state directory, every listener on port 0 and
 * both providers pointed at one upstream URL, then reads its startup banner to learn which
 * Anthropic and control ports it got. The destructor stops the child and then deletes the
 * directory. entitiesProtected reads the control token from that directory and queries the stats
 * endpoint on the control port.
 */
#include "bench/daemon_load/bench_daemon.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velmora::bench {

namespace http = boost::beast::http;
using nlohmann::json;

BenchDaemon::BenchDaemon(const std::string& binary, bool protect, uint16_t upstreamPort,
                         const std::vector<std::string>& extra)
    : BenchDaemon(binary, protect, "http://127.0.0.1:" + std::to_string(upstreamPort), extra) {}

BenchDaemon::BenchDaemon(const std::string& binary, bool protect, const std::string& upstream,
                         const std::vector<std::string>& extra)
    : dir_(makeTempDir()) {
  std::vector<std::string> args = {"--state-dir",          dir_,     "--anthropic-port",  "0",
                                   "--openai-port",        "0",      "--control-port",    "0",
                                   "--anthropic-upstream", upstream, "--openai-upstream", upstream};
  if (protect) args.push_back("--protect");
  args.insert(args.end(), extra.begin(), extra.end());
  child_ = std::make_unique<DaemonChild>(args, binary);
  // The banner ends on a different line in protect and monitor modes, so the matching marker is
  // chosen.
  const std::string banner = child_->readBanner(protect ? kProtectBannerEnd : kMonitorBannerEnd);
  anthropic_ = portAfter(banner, "ANTHROPIC_BASE_URL=http://127.0.0.1:");
  control_ = portAfter(banner, "  control    http://127.0.0.1:");
  // A zero Anthropic port counts as a failed start; the control port is not checked.
  if (anthropic_ == 0) throw std::runtime_error("velmorad did not start: " + (binary.empty() ? "this build" : binary));
}

BenchDaemon::~BenchDaemon() {
  child_->stop();
  std::filesystem::remove_all(dir_);
}

int64_t BenchDaemon::entitiesProtected() const {
  std::ifstream in(dir_ + "/control.token");
  std::string token;
  // Only the token file's first line is used as the token.
  std::getline(in, token);
  HttpConnection connection(control_);
  const json stats = json::parse(connection.exchange(getRequest("/v1/stats", control_, token)).body());
  return stats["entities_protected"].get<int64_t>();
}

HttpRequest messagesRequest(const std::vector<std::string>& texts, uint16_t port) {
  json messages = json::array();
  for (size_t k = 0; k < texts.size(); ++k) {
    // Even indexes become user turns and odd ones assistant turns: {a, b, c} gives user,
    // assistant, user.
    messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", texts[k]}});
  }
  const json body = {{"model", "claude-sonnet-4-20250514"}, {"max_tokens", 64}, {"messages", messages}};
  HttpRequest request(http::verb::post, "/v1/messages", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  request.body() = body.dump();
  // Beast sets Content-Length from the body here.
  request.prepare_payload();
  return request;
}

}  // namespace velmora::bench
