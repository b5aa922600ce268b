// The web app's calls beside its chat as the real velmorad protects them on
// the intercepting listener: a conversation's title, the name of a new one
// and a rename go out with the conversation's pseudonyms and come back
// restored; a body that cannot be rewritten does not take a protected value
// out. Through a CONNECT to claude.ai in TLS from the daemon's own root
// (with a hosts file of the daemon's own, so as root only), and as the
// listener takes requests for its default upstream. And the banner says
// which of an app's hosts are observed only.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/tests/raw_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "proxy/openssl_handles.h"

namespace velmora {
namespace velmorad_web_app_calls_test {

using namespace velmora::daemon_test;
using nlohmann::json;

constexpr std::string_view kInterceptEnd = "Every other host is tunnelled byte for byte and never decrypted.\n";
constexpr std::string_view kRootUuid = "00000000-0000-4000-8000-000000000000";
const std::string kEmail = "anna.schmidt@example.org";
const std::string kPhone = "+49 30 12345678";
const std::string kIban = "DE89 3704 0044 0532 0130 00";
const std::string kOrganisation = "/api/organizations/org-1/chat_conversations";

// Mount namespaces, to give the daemon a hosts file of its own.
bool mayGiveHostsFile() {
  return ::geteuid() == 0 && std::system("unshare -m true >/dev/null 2>&1") == 0;
}

// What the fake web app was told of each conversation, in the words that
// reached it: the prompt of its chat, or the name it was created with.
struct WebAppMemory {
  std::mutex mutex;
  std::map<std::string, std::string> told;
};

// The web app as far as these calls go. A chat turn is noted and answered.
// A conversation's title, a new conversation and a rename are answered with
// the text sent and what the app was told of the conversation before, as a
// title the app makes draws on the whole conversation.
Session fakeWebApp(std::shared_ptr<WebAppMemory> memory) {
  return answerEach([memory](const Request& request) {
    const json body = json::parse(request.body(), nullptr, false);
    if (!body.is_object()) return rawResponse(200, "application/json", "{}");
    const std::string path(request.target());
    const std::string marker = "/chat_conversations/";
    const size_t at = path.find(marker);
    const bool created = at == std::string::npos;
    std::string id = body.value("uuid", "");
    if (!created) {
      const size_t from = at + marker.size();
      id = path.substr(from, path.find('/', from) - from);
    }
    std::lock_guard<std::mutex> lock(memory->mutex);
    if (path.ends_with("/completion")) {
      memory->told[id] = body.value("prompt", "");
      const json answer = {{"type", "message"},
                           {"model", "claude-sonnet-4-5"},
                           {"content", json::array({{{"type", "text"}, {"text", "ok"}}})},
                           {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}};
      return rawResponse(200, "application/json", answer.dump());
    }
    const bool title = path.ends_with("/title");
    const std::string text = body.value(title ? "message_content" : "name", "");
    const auto before = memory->told.find(id);
    const std::string shown = before == memory->told.end() ? text : text + " | " + before->second;
    if (created) memory->told[id] = text;
    const json answer = {{"uuid", id}, {title ? "title" : "name", shown}};
    return rawResponse(200, "application/json", answer.dump());
  });
}

Request webRequest(http::verb verb, const std::string& target, const std::string& contentType, std::string body) {
  Request request(verb, target, 11);
  request.set(http::field::content_type, contentType);
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

// The answer in `bytes`, which end where the daemon closed the connection.
std::optional<Response> parsedAnswer(const std::string& bytes) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  parser.put(asio::buffer(bytes), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return std::nullopt;
  return parser.release();
}

// One request to claude.ai through a CONNECT to the intercepting listener,
// in TLS that trusts nothing but the daemon's own root.
std::optional<Response> throughTunnel(uint16_t intercept, uint16_t appPort, const std::string& rootFile,
                                      Request request) {
  const std::string authority = "claude.ai:" + std::to_string(appPort);
  const int fd = connectTo(intercept);
  if (fd < 0) return std::nullopt;
  std::string head;
  if (proxy_test::sendAll(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) {
    char byte = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) head += byte;
  }
  std::optional<Response> answer;
  const SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  const std::unique_ptr<SSL, OpenSslFree<SSL_free>> ssl(SSL_new(context.get()));
  if (statusOf(head) == 200 && SSL_CTX_load_verify_locations(context.get(), rootFile.c_str(), nullptr) == 1) {
    SSL_set_tlsext_host_name(ssl.get(), "claude.ai");
    SSL_set1_host(ssl.get(), "claude.ai");
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK) {
      request.set(http::field::host, authority);
      request.keep_alive(false);
      std::ostringstream written;
      written << request;
      const std::string bytes = written.str();
      std::string received;
      if (SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size())) {
        char buffer[16384];
        for (int got = 0; (got = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;) received.append(buffer, got);
      }
      answer = parsedAnswer(received);
    }
  }
  ERR_clear_error();
  ::close(fd);
  return answer;
}

// One request in origin form, which the listener sends to its default
// upstream.
std::optional<Response> toDefaultUpstream(uint16_t intercept, Request request) {
  request.set(http::field::host, "127.0.0.1:" + std::to_string(intercept));
  TestClient client(intercept);
  client.send(std::move(request));
  return client.receive();
}

using Send = std::function<std::optional<Response>(Request)>;

// After a chat turn that named an e-mail, a phone and an IBAN, the calls
// beside the chat, each as its client sent it and as the app's answer
// reaches the client.
void expectTheWebAppsCallsProtected(const Send& send, const FakeUpstream& app) {
  const std::string prompt = "Write to " + kEmail + " or call " + kPhone + " about IBAN " + kIban;
  const json turn = {{"prompt", prompt},
                     {"parent_message_uuid", std::string(kRootUuid)},
                     {"timezone", "Europe/Berlin"},
                     {"attachments", json::array()},
                     {"files", json::array()}};
  const std::optional<Response> chat =
      send(webRequest(http::verb::post, kOrganisation + "/c-a/completion", "application/json", turn.dump()));
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->result_int(), 200) << chat->body();
  ASSERT_EQ(app.requests().size(), 1u);
  ASSERT_EQ(app.requests().back().body().find(kEmail), std::string::npos);

  struct Call {
    const char* name;
    http::verb verb;
    std::string target;
    std::string contentType;
    std::string body;
    int status;
    const char* member;  // of the answer, where it shows the app's text
    std::string shown;   // there, with the real values back
  };
  const std::string asJson = "application/json";
  const Call calls[] = {
      {"title, drawing on the chat", http::verb::post, kOrganisation + "/c-a/title", asJson,
       json{{"message_content", "Write to " + kEmail}, {"recent_titles", {"Earlier chat"}}}.dump(), 200, "title",
       "Write to " + kEmail + " | " + prompt},
      {"name of a new conversation", http::verb::post, kOrganisation, asJson,
       json{{"uuid", "c-b"}, {"name", "Call " + kPhone}, {"model", "claude-sonnet-4-5"}}.dump(), 200, "name",
       "Call " + kPhone},
      {"title of the new conversation, drawing on its name", http::verb::post, kOrganisation + "/c-b/title", asJson,
       json{{"message_content", "Write to " + kEmail}, {"recent_titles", json::array()}}.dump(), 200, "title",
       "Write to " + kEmail + " | Call " + kPhone},
      {"rename", http::verb::put, kOrganisation + "/c-a", asJson, json{{"name", "IBAN " + kIban}}.dump(), 200,
       "name", "IBAN " + kIban + " | " + prompt},
      {"rename in part", http::verb::patch, kOrganisation + "/c-a", asJson, json{{"name", "Mail " + kEmail}}.dump(),
       200, "name", "Mail " + kEmail + " | " + prompt},
      {"text holding a protected value", http::verb::post, kOrganisation + "/c-a/title", "text/plain",
       "Write to " + kEmail, 400, nullptr, ""},
      {"form holding a protected value", http::verb::post, kOrganisation + "/c-a/title",
       "application/x-www-form-urlencoded", "message_content=Write+to+anna.schmidt%40example.org", 400, nullptr, ""},
      {"text holding none", http::verb::post, kOrganisation + "/c-a/title", "text/plain", "Write a poem", 200,
       nullptr, ""},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    const size_t before = app.requests().size();
    const std::optional<Response> answer = send(webRequest(c.verb, c.target, c.contentType, c.body));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->result_int(), c.status) << answer->body();
    if (c.status == 400) {
      // Refused in the web app's own error shape, and nothing left.
      const json error = json::parse(answer->body(), nullptr, false);
      EXPECT_EQ(error["type"], "error") << answer->body();
      EXPECT_EQ(error["error"]["type"], "invalid_request_error") << answer->body();
      EXPECT_NE(answer->body().find("egress guard"), std::string::npos) << answer->body();
      EXPECT_EQ(app.requests().size(), before);
      continue;
    }
    ASSERT_EQ(app.requests().size(), before + 1);
    const std::string sent = app.requests().back().body();
    if (c.member == nullptr) {
      EXPECT_EQ(sent, c.body);
      continue;
    }
    for (const std::string& value : {kEmail, kPhone, kIban}) EXPECT_EQ(sent.find(value), std::string::npos) << sent;
    // What names the conversation went as it came.
    const json client = json::parse(c.body);
    if (client.contains("uuid")) {
      EXPECT_EQ(json::parse(sent)["uuid"], client["uuid"]) << sent;
    }
    const json shown = json::parse(answer->body(), nullptr, false);
    EXPECT_EQ(shown.value(c.member, ""), c.shown) << answer->body();
  }
}

// Each call is a turn that was protected, but the text that is no JSON and
// holds nothing protected, which went out as it came.
void expectTheTurnsProtected(const Running& running) {
  const json turns = controlJson(running, "/v1/turns");
  size_t passed = 0;
  size_t refused = 0;
  for (const json& turn : turns["turns"]) {
    if (turn["protocol"] != "unknown") continue;
    if (turn["blocked"] == true) {
      ++refused;
    } else if (turn["unprotected"] == true) {
      EXPECT_EQ(turn["reason"], "unrecognised request shape") << turn.dump();
      ++passed;
    }
  }
  EXPECT_EQ(passed, 1u) << turns.dump();
  EXPECT_EQ(refused, 2u) << turns.dump();
}

TEST(VelmoradWebAppCalls, ThroughATunnelToClaudeAiTheyAreProtected) {
  if (!mayGiveHostsFile()) GTEST_SKIP() << "a hosts file of the daemon's own needs root and mount namespaces";
  // The daemon trusts the fake app's certificate for claude.ai.
  TestPki::shared();
  FakeUpstream app(fakeWebApp(std::make_shared<WebAppMemory>()), /*tls=*/true);
  TempDir dir;
  const std::string hosts = dir.path("hosts");
  std::ofstream(hosts) << "127.0.0.1 localhost claude.ai\n";
  std::vector<std::string> args = {"-m", "sh", "-c", "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"",
                                   "sh", hosts, VELMORAD_PATH};
  for (std::string& arg :
       daemonArgs(dir, 9, {"--protect", "--intercept", "claude-desktop", "--intercept-port", "0"})) {
    args.push_back(std::move(arg));
  }
  Daemon daemon(dir, std::move(args), "/usr/bin/unshare");
  const Running running = readRunning(daemon, dir, kInterceptEnd);
  const uint16_t intercept = portAfter(running.banner, "\nIntercepting on http://127.0.0.1:");
  ASSERT_NE(intercept, 0) << running.banner << daemon.errorText();
  const std::string root = dir.path("state/mitm-root.pem");
  expectTheWebAppsCallsProtected(
      [&](Request request) { return throughTunnel(intercept, app.port(), root, std::move(request)); }, app);
  expectTheTurnsProtected(running);
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST(VelmoradWebAppCalls, ThroughTheListenersDefaultUpstreamTheyAreProtected) {
  FakeUpstream app(fakeWebApp(std::make_shared<WebAppMemory>()));
  TempDir dir;
  Daemon daemon(dir,
                daemonArgs(dir, app.port(), {"--protect", "--intercept", "claude-desktop", "--intercept-port", "0"}));
  const Running running = readRunning(daemon, dir, kInterceptEnd);
  const uint16_t intercept = portAfter(running.banner, "\nIntercepting on http://127.0.0.1:");
  ASSERT_NE(intercept, 0) << running.banner << daemon.errorText();
  expectTheWebAppsCallsProtected([&](Request request) { return toDefaultUpstream(intercept, std::move(request)); },
                                 app);
  expectTheTurnsProtected(running);
  EXPECT_EQ(daemon.terminate(), 0);
}

// What the banner promises of each app's hosts is what the daemon does: a
// host it only observes is marked so and named in the caveat.
TEST(VelmoradWebAppCalls, TheBannerSaysWhichHostsAreObservedOnly) {
  struct Case {
    const char* app;
    std::string section;
  };
  const Case cases[] = {
      {"chatgpt",
       "  ChatGPT\n"
       "      chatgpt.com   [observed only -- no adapter yet]\n"
       "      api.openai.com\n"
       "      Protection for api.openai.com. chatgpt.com is the web app's own protocol, so expect observation "
       "there rather than protection until an adapter exists.\n"},
      {"claude-desktop",
       "  Claude Desktop\n"
       "      claude.ai\n"
       "      api.anthropic.com\n"
       "      Full protection for the chat and for the Claude Code agent it spawns. Cowork runs on Anthropic's "
       "servers and never reaches this machine, so it cannot be protected from here.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    TempDir dir;
    Daemon daemon(dir, daemonArgs(dir, 9, {"--intercept", c.app, "--intercept-port", "0"}));
    const Running running = readRunning(daemon, dir, kInterceptEnd);
    EXPECT_NE(running.banner.find("Decrypted, and nothing else:\n" + c.section + "Every other host"),
              std::string::npos)
        << running.banner;
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

}  // namespace velmorad_web_app_calls_test
}  // namespace velmora
