// A conversation, its pseudonyms and the values they restore belong to the
// user running the real velmorad: another account on this machine and a web
// page elsewhere get a refusal, however well they know the conversation's
// first message, and nothing of theirs reaches the provider.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "proxy/tests/raw_socket_io.h"

namespace velmora {
namespace velmorad_conversation_access_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;

constexpr uid_t kOtherUser = 65534;

const std::string kOpening = "Hello, let us settle the transfer for the flat today.";
const std::string kPhone = "+49 30 1234567";
const std::string kMail = "hans.mueller@firma.de";
const std::string kIban = "DE89370400440532013000";
const std::string kPrivate = "Call me on " + kPhone + ", mail " + kMail + ", the IBAN is " + kIban + ".";
const std::string kInterceptEnd = "Every other host is tunnelled byte for byte and never decrypted.\n";

std::string messagesBody(const json& messages, bool stream) {
  json body = {{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", messages}};
  if (stream) body["stream"] = true;
  return body.dump();
}

// The owner's conversation: its first message says nothing private, the
// later one does.
std::string ownerBody() {
  return messagesBody(json::array({{{"role", "user"}, {"content", kOpening}},
                                   {{"role", "assistant"}, {"content", "Gladly."}},
                                   {{"role", "user"}, {"content", kPrivate}}}),
                      false);
}

// Another client's turn with the same first message and as many messages:
// for the daemon that ran before, the owner's conversation going on.
std::string joinerBody(bool stream) {
  return messagesBody(json::array({{{"role", "user"}, {"content", kOpening}},
                                   {{"role", "assistant"}, {"content", "Gladly."}},
                                   {{"role", "user"}, {"content", "Where were we?"}}}),
                      stream);
}

std::string chatBody() {
  return json{{"model", "gpt-4o"}, {"messages", json::array({{{"role", "user"}, {"content", kOpening}}})}}.dump();
}

// A provider whose model repeats the last message of the first request it
// was sent, whatever it is asked next: whoever joins that conversation gets
// its pseudonyms in the answer.
class RepeatingProvider {
 public:
  std::string answer(const Request& request) {
    const json body = json::parse(request.body(), nullptr, false);
    std::string text;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!first_ && body.is_object() && body.contains("messages")) {
        first_ = body["messages"].back().value("content", std::string());
      }
      text = first_.value_or("");
    }
    if (body.is_object() && body.value("stream", false)) {
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (const std::string& event : anthropicEvents(textPieces(text, 7))) out += chunk(event);
      return out + "0\r\n\r\n";
    }
    const json message = {{"id", "msg_1"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", "claude-sonnet-4-5"},
                          {"content", json::array({{{"type", "text"}, {"text", text}}})},
                          {"stop_reason", "end_turn"},
                          {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
    return rawResponse(200, "application/json", message.dump());
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> first_;
};

std::string rawRequest(const std::string& head, uint16_t port, const std::string& body,
                       const std::string& fields = "") {
  return head + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + fields +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The whole answer to `request` (which asks for the connection to close),
// sent to 127.0.0.1:port from a process of another user; nothing when the
// process could not become that user. The child makes only system calls on
// memory made before the fork: the parent has threads.
std::optional<std::string> exchangeAsOtherUser(uint16_t port, const std::string& request) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    // The daemon may answer and close before it has read a body it refuses.
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      if (::write(out[1], buffer, static_cast<size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

// A blocking socket of this process connected to 127.0.0.1; -1 when that
// failed.
int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The JSON body of a raw answer; null when there is none.
json bodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return json();
  return json::parse(answer.substr(end + 4), nullptr, false);
}

// A refusal in the provider's error shape, with nothing of the owner's in it.
void expectProviderRefusal(const std::string& answer, bool anthropicShape) {
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  for (const std::string& value : {kPhone, kMail, kIban}) EXPECT_EQ(answer.find(value), std::string::npos) << answer;
  const json body = bodyOf(answer);
  ASSERT_TRUE(body.is_object()) << answer;
  const json error = body.value("error", json::object());
  if (anthropicShape) {
    EXPECT_EQ(body.value("type", ""), "error") << answer;
    EXPECT_EQ(error.value("type", ""), "permission_error") << answer;
  } else {
    EXPECT_EQ(error.value("code", ""), "velmora_forbidden") << answer;
  }
}

struct Listeners {
  uint16_t anthropic = 0;
  uint16_t openai = 0;
  uint16_t intercept = 0;
};

Listeners listenersOf(const Running& running) {
  return {running.anthropic, running.openai, portAfter(running.banner, "\nIntercepting on http://127.0.0.1:")};
}

std::vector<std::string> protectArgs(const TempDir& dir, uint16_t upstream) {
  return daemonArgs(dir, upstream, {"--protect", "--intercept", "cursor", "--intercept-port", "0"});
}

// The owner's conversation goes out pseudonymised and comes back restored.
void ownerConversation(const Running& running, const FakeUpstream& upstream) {
  TestClient client(running.anthropic);
  client.send(makePost("/v1/messages", ownerBody()));
  const auto answer = client.receive();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->result_int(), 200u) << answer->body();
  EXPECT_EQ(messageText(answer->body()), kPrivate);
  const std::vector<Request> seen = upstream.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().body().find(kMail), std::string::npos) << seen.back().body();
}

TEST(VelmoradConversationAccess, AnotherUserNeverJoinsAConversation) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempDir dir;
  RepeatingProvider provider;
  FakeUpstream upstream(answerEach([&provider](const Request& request) { return provider.answer(request); }));
  std::optional<Daemon> daemon(std::in_place, dir, protectArgs(dir, upstream.port()));
  Running running = readRunning(*daemon, dir, kInterceptEnd);
  ASSERT_NE(listenersOf(running).intercept, 0) << running.banner;
  ownerConversation(running, upstream);

  struct Attempt {
    const char* name;
    uint16_t Listeners::*listener;
    std::string head;
    std::string body;
    bool anthropicShape;
  };
  const Attempt attempts[] = {
      {"whole answer", &Listeners::anthropic, "POST /v1/messages", joinerBody(false), true},
      {"streamed answer", &Listeners::anthropic, "POST /v1/messages", joinerBody(true), true},
      {"OpenAI listener", &Listeners::openai, "POST /v1/chat/completions", chatBody(), false},
      {"intercepting listener", &Listeners::intercept, "POST /v1/messages", joinerBody(false), true},
  };
  const auto attemptAll = [&](const Listeners& ports) {
    for (const Attempt& attempt : attempts) {
      SCOPED_TRACE(attempt.name);
      const uint16_t port = ports.*attempt.listener;
      const std::optional<std::string> answer = exchangeAsOtherUser(port, rawRequest(attempt.head, port, attempt.body));
      ASSERT_TRUE(answer) << "could not act as another user";
      expectProviderRefusal(*answer, attempt.anthropicShape);
    }
    // Nor does the intercepting listener open anything for them.
    const std::string connect = "CONNECT api2.cursor.sh:443 HTTP/1.1\r\nHost: api2.cursor.sh:443\r\n\r\n";
    const std::optional<std::string> tunnel = exchangeAsOtherUser(ports.intercept, connect);
    ASSERT_TRUE(tunnel);
    EXPECT_TRUE(tunnel->starts_with("HTTP/1.1 403 Forbidden\r\n")) << *tunnel;
  };
  attemptAll(listenersOf(running));
  // Nothing of theirs left the machine or went into the owner's records.
  EXPECT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(controlJson(running, "/v1/turns")["turns"].size(), 1u);
  EXPECT_EQ(daemon->terminate(), 0);
  EXPECT_EQ(daemon->errorText(), "");

  // After a restart the conversation is read back from disk, for its owner
  // only.
  daemon.emplace(dir, protectArgs(dir, upstream.port()));
  running = readRunning(*daemon, dir, kInterceptEnd);
  ASSERT_NE(listenersOf(running).intercept, 0) << running.banner;
  attemptAll(listenersOf(running));
  EXPECT_EQ(upstream.requests().size(), 1u);
  ownerConversation(running, upstream);
  EXPECT_EQ(daemon->terminate(), 0);
  EXPECT_EQ(daemon->errorText(), "");
}

// A page runs as the owner, in the owner's browser: its requests carry the
// page's Origin, and a page that pointed its own name at 127.0.0.1 carries
// that name as Host. Only the listeners' own names and the hosts the daemon
// intercepts are served.
TEST(VelmoradConversationAccess, WebPagesElsewhereAreRefusedAndClientsServed) {
  TempDir dir;
  RepeatingProvider provider;
  FakeUpstream upstream(answerEach([&provider](const Request& request) { return provider.answer(request); }));
  Daemon daemon(dir, protectArgs(dir, upstream.port()));
  const Running running = readRunning(daemon, dir, kInterceptEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;
  const Listeners ports = listenersOf(running);
  ASSERT_NE(ports.intercept, 0) << running.banner;
  ownerConversation(running, upstream);

  const std::string a = std::to_string(ports.anthropic);
  const std::string elsewhere = std::to_string(running.control == 65535 ? 1 : running.control + 1);
  const std::string rebound = "Host: rebind.example:" + a + "\r\n";
  const std::string joiner = joinerBody(false);
  struct Case {
    const char* name;
    uint16_t port;
    std::string request;
    bool served;
    bool anthropicShape = true;
  };
  const auto post = [&](uint16_t port, const std::string& fields, const std::string& body = "") {
    return rawRequest("POST /v1/messages", port, body.empty() ? joiner : body, fields);
  };
  const auto origin = [](const std::string& value) { return "Origin: " + value + "\r\n"; };
  const std::string preflight = "OPTIONS /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + a +
                                "\r\nOrigin: http://127.0.0.1:" + elsewhere +
                                "\r\nAccess-Control-Request-Method: POST\r\nConnection: close\r\n\r\n";
  const std::string reboundPost = "POST /v1/messages HTTP/1.1\r\n" + rebound +
                                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(joiner.size()) +
                                  "\r\nConnection: close\r\n\r\n" + joiner;
  const Case cases[] = {
      {"a page on another local port", ports.anthropic, post(ports.anthropic, origin("http://127.0.0.1:" + elsewhere)),
       false},
      {"localhost on another port", ports.anthropic, post(ports.anthropic, origin("http://localhost:" + elsewhere)),
       false},
      {"another scheme", ports.anthropic, post(ports.anthropic, origin("https://127.0.0.1:" + a)), false},
      {"an opaque origin", ports.anthropic, post(ports.anthropic, origin("null")), false},
      {"a public page", ports.anthropic, post(ports.anthropic, origin("https://pages.example")), false},
      {"a preflight", ports.anthropic, preflight, false},
      {"a rebound name", ports.anthropic, reboundPost, false},
      {"the OpenAI listener", ports.openai,
       rawRequest("POST /v1/chat/completions", ports.openai, chatBody(), origin("http://127.0.0.1:" + elsewhere)),
       false, false},
      {"the intercepting listener", ports.intercept,
       post(ports.intercept, origin("http://localhost:" + elsewhere)), false},
      // Clients that are no browser, and the listener's own origin.
      {"no origin", ports.anthropic, post(ports.anthropic, ""), true},
      {"its own origin", ports.anthropic, post(ports.anthropic, origin("http://127.0.0.1:" + a)), true},
      {"named localhost", ports.anthropic,
       "POST /v1/messages HTTP/1.1\r\nHost: localhost:" + a + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(joiner.size()) + "\r\nConnection: close\r\n\r\n" + joiner,
       true},
      {"an intercepted host's page", ports.intercept, post(ports.intercept, origin("https://api2.cursor.sh")), true},
  };
  size_t forwarded = upstream.requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectLoopback(c.port);
    ASSERT_GE(fd, 0);
    limitWaits(fd);
    ASSERT_TRUE(sendAll(fd, c.request));
    const std::optional<std::string> answer = receiveToEnd(fd);
    ::close(fd);
    ASSERT_TRUE(answer);
    if (c.served) {
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
      ++forwarded;
    } else {
      expectProviderRefusal(*answer, c.anthropicShape);
    }
    EXPECT_EQ(upstream.requests().size(), forwarded);
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

}  // namespace velmorad_conversation_access_test
}  // namespace velmora
