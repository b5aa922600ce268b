// The real velmorad as a child process: fake upstreams on 127.0.0.1, a real
// HTTP client, SIGTERM to end it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "proxy/tests/port_queues.h"
#include "detect/lexicon.h"
#include "records/tests/sql_probe.h"

namespace velmora {
namespace velmorad_e2e_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

// Runs the daemon binary with daemonArgs pointed at a FakeUpstream, reads its startup banner
// through readRunning into a Running record, and talks to its listeners with TestClient and to its
// control API with control and controlJson. Each test then checks what the fake upstream received,
// what the client got back, the control API's JSON, and the daemon's exit status and standard
// error. echoAnswer is the usual upstream behaviour: because it returns the last user message, a
// round trip that comes back unchanged shows that every pseudonym sent out was restored.
// Detection-service stubs stand in for a model endpoint or the remote service. Every test uses its
// own TempDir and state directory, and reads Running before it sends anything, because the
// listener ports come from it.
constexpr std::string_view kEmail = "jane.doe@example.com";
// A protected value that the protect test registers through PUT /v1/settings; that it is missing
// from the upstream bodies shows configured values are replaced as well as detected ones.
constexpr std::string_view kUserValue = "Projekt Falkenstein";

// Builds a minimal Messages request with a single user turn. The "stream" key is added only when
// streaming, so whole requests have none, and echoAnswer and holdStreams read it with a default of
// false.
std::string messagesBody(std::string_view text, bool stream) {
  json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 64},
               {"messages", json::array({{{"role", "user"}, {"content", std::string(text)}}})}};
  if (stream) body["stream"] = true;
  return body.dump();
}

// A Messages answer that repeats the last user message, whole or as an
// event stream in pieces of up to 7 bytes, so pseudonyms reach the client
// split across events.
std::string echoAnswer(const Request& request) {
  // json::parse throws on a body that is not JSON, so this stub serves Messages requests only.
  const json body = json::parse(request.body());
  // Only the last message is echoed, and its content must be a plain string: a content array of
  // blocks would make get<std::string> throw.
  const std::string text = body["messages"].back()["content"].get<std::string>();
  if (body.value("stream", false)) {
    // The streamed reply uses chunked transfer, with each event sent as one chunk.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    // With pieces of at most 7 bytes, a 20-byte pseudonym is spread over at least three text
    // deltas, so restoring has to work across event boundaries.
    for (const std::string& event : anthropicEvents(textPieces(text, 7))) out += chunk(event);
    // The zero-length chunk ends the chunked body; without it the client would keep waiting for
    // more.
    return out + "0\r\n\r\n";
  }
  // The fixed usage of 12 input and 7 output tokens is what the shutdown test counts on: rows with
  // output_tokens = 7 are the exchanges that got an answer.
  const json answer = {{"id", "msg_1"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", "claude-sonnet-4-5"},
                       {"content", json::array({{{"type", "text"}, {"text", text}}})},
                       {"stop_reason", "end_turn"},
                       {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  return rawResponse(200, "application/json", answer.dump());
}

// Sends one Messages request and expects its text back, whole or as a
// streamed answer assembled from its deltas.
void expectRoundTrip(const Running& running, const std::string& text, bool stream = false) {
  // Callers run the same text whole and then streamed, so the trace tells which of the two failed.
  SCOPED_TRACE(stream ? "streamed" : "whole");
  // Each round trip opens its own connection to the Anthropic listener.
  TestClient client(running.anthropic);
  client.send(makePost("/v1/messages", messagesBody(text, stream)));
  const auto answer = client.receive();
  // An ASSERT in this void helper returns only from the helper, so the calling test carries on
  // after a failed round trip.
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->result_int(), 200) << answer->body();
  // Streamed answers are joined from their deltas and whole ones are read from their content.
  // Equality with the sent text means the daemon turned every pseudonym back into its original.
  EXPECT_EQ(stream ? assembledText(answer->body()) : messageText(answer->body()), text);
}

TEST(Velmorad, MonitorModeBannerForwardingAndOrderlyExit) {
  TempDir dir;
  FakeUpstream upstream(answerEach(echoAnswer));
  Daemon daemon(dir, daemonArgs(dir, upstream.port()));
  // readRunning reads the banner up to its monitor-mode end line. A zero control port means the
  // banner did not parse, and the banner is printed to show why.
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.control, 0) << running.banner;
  const std::string state = dir.path("state");
  const std::string target = "127.0.0.1:" + std::to_string(upstream.port());
  // The banner is compared whole, so any change of wording, spacing or port order breaks this
  // check.
  EXPECT_EQ(running.banner,
            "Velmora Connector \xE2\x80\x94 monitor mode\n"
            "  state      \"" + state + "\"\n"
            "  control    http://127.0.0.1:" + std::to_string(running.control) + "  (token in " + state +
                "/control.token)\n"
                "\n"
                "Point your tools at it:\n"
                "  export ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(running.anthropic) +
                "   # \xE2\x86\x92 http://" + target + " [PLAINTEXT UPSTREAM]\n"
                "  export OPENAI_BASE_URL=http://127.0.0.1:" + std::to_string(running.openai) +
                "/v1   # \xE2\x86\x92 http://" + target + " [PLAINTEXT UPSTREAM]\n"
                "\n"
                "Traffic is forwarded to the provider unchanged, with your own\n"
                "credentials. Nothing is rewritten in monitor mode.\n");
  // Monitor mode rewrites nothing and so opens no vault; the protect test checks that the same
  // file does exist there.
  EXPECT_FALSE(std::filesystem::exists(dir.path("state/vault.sqlite")));
  struct stat tokenStat{};
  // The control token file must exist and be readable and writable by its owner only. The 0777
  // mask drops the file-type bits before comparing.
  ASSERT_EQ(::stat(dir.path("state/control.token").c_str(), &tokenStat), 0);
  EXPECT_EQ(tokenStat.st_mode & 0777, 0600u);
  // The token read into Running is 64 characters long.
  EXPECT_EQ(running.token.size(), 64u);

  // Monitor mode forwards the body as it came.
  const std::string body = messagesBody(std::string("Write to ") + std::string(kEmail), false);
  TestClient client(running.anthropic);
  client.send(makePost("/v1/messages", body));
  const auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  // Exactly one request reached the upstream, so the daemon neither retried nor split it.
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].body(), body);

  // The control API records the exchange as a turn, naming the client kind and the protocol the
  // listener spoke.
  const json turns = controlJson(running, "/v1/turns");
  ASSERT_EQ(turns["turns"].size(), 1u) << turns.dump();
  EXPECT_EQ(turns["turns"][0]["app"], "anthropic-client");
  EXPECT_EQ(turns["turns"][0]["protocol"], "anthropic.messages");
  // Monitor mode marks its transcript entry "monitored", where protect mode writes "protected".
  EXPECT_EQ(controlJson(running, "/v1/transcript")["entries"][0]["outcome"], "monitored");

  // terminate ends the daemon and returns its exit status; 0 together with an empty standard error
  // is the orderly exit.
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

TEST(Velmorad, ProtectedRequestsArePseudonymisedUpstreamAndRestored) {
  TempDir dir;
  FakeUpstream upstream(answerEach(echoAnswer));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect"}));
  // Protect mode ends its banner with a different line, so readRunning waits for kProtectEnd.
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;
  // No user values exist before the PUT below, so the banner reports zero.
  EXPECT_NE(running.banner.find("Your protected values: 0 configured"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path("state/vault.sqlite")));

  // The settings carry an empty owner and one user value with its id and label.
  const json settings = {
      {"owner", ""},
      {"user_values", json::array({{{"id", "uv-1"}, {"value", std::string(kUserValue)}, {"label", "project"}}})}};
  const auto saved = control(running, http::verb::put, "/v1/settings", settings.dump());
  ASSERT_TRUE(saved);
  // The value must be accepted before the round trips, or they would send it in clear.
  ASSERT_EQ(saved->result_int(), 200) << saved->body();

  // The email appears twice and the user value once; "before Friday" is plain text that has to
  // survive untouched.
  const std::string text = "Please mail " + std::string(kEmail) + " the plan for " + std::string(kUserValue) +
                           " before Friday; " + std::string(kEmail) + " is waiting.";
  // Two upstream requests in this order, whole and then streamed, both carrying the same text.
  for (const bool stream : {false, true}) expectRoundTrip(running, text, stream);

  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const Request& request : seen) {
    // Neither protected value may appear in either body, and the ordinary words checked next show
    // the body was not simply emptied.
    EXPECT_EQ(request.body().find(kEmail), std::string::npos) << request.body();
    EXPECT_EQ(request.body().find(kUserValue), std::string::npos) << request.body();
    EXPECT_NE(request.body().find("before Friday"), std::string::npos) << request.body();
  }

  const json turns = controlJson(running, "/v1/turns");
  ASSERT_EQ(turns["turns"].size(), 2u) << turns.dump();
  for (const json& turn : turns["turns"]) {
    EXPECT_EQ(turn["app"], "anthropic-client");
    EXPECT_EQ(turn["protocol"], "anthropic.messages");
    // Each turn is recorded as protected, not passed through unprotected.
    EXPECT_EQ(turn["unprotected"], false);
  }
  const json stats = controlJson(running, "/v1/stats");
  EXPECT_EQ(stats["requests"], 2);
  // Three values per request over two requests gives 6. The check is GE because the detector may
  // find further entities in the text.
  EXPECT_GE(stats["entities_protected"].get<int64_t>(), 6) << stats.dump();
  // Some pseudonyms were restored in the answers, which the equal round trips already require.
  EXPECT_GT(stats["pseudonyms_restored"].get<int64_t>(), 0) << stats.dump();
  const json transcript = controlJson(running, "/v1/transcript");
  ASSERT_EQ(transcript["entries"].size(), 2u);
  for (const json& entry : transcript["entries"]) {
    EXPECT_EQ(entry["outcome"], "protected");
    // The transcript keeps the body as it was sent, and that body is pseudonymised too.
    EXPECT_EQ(entry["sent_body"].get<std::string>().find(kEmail), std::string::npos);
  }

  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

TEST(Velmorad, NamesAndCitiesArePseudonymisedUpstreamAndRestored) {
  TempDir dir;
  FakeUpstream upstream(answerEach(echoAnswer));
  // --names adds detection of personal names and cities on top of the patterns.
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  // A given name, a surname and a city, each appearing twice, so the second mentions must get the
  // same replacements as the first.
  const std::string text =
      "Hans Schmidt f\xC3\xA4hrt morgen nach Leipzig. Bitte erinnere Hans Schmidt an das Hotel in Leipzig.";
  for (const bool stream : {false, true}) expectRoundTrip(running, text, stream);

  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const Request& request : seen) {
    const std::string sent = json::parse(request.body())["messages"][0]["content"].get<std::string>();
    // Each word of the name and the city is checked separately, so a replacement that keeps one
    // word of the original fails the test.
    EXPECT_EQ(sent.find("Schmidt"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Hans"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Leipzig"), std::string::npos) << sent;
    // Real-looking replacements keep the sentence readable.
    EXPECT_TRUE(sent.find(" morgen nach ") != std::string::npos) << sent;
    // No "PER" in the body: what replaces a person is not a type label.
    EXPECT_EQ(sent.find("PER"), std::string::npos) << sent;
  }
  // The conversation keeps its replacements from one request to the next.
  EXPECT_EQ(json::parse(seen[0].body())["messages"], json::parse(seen[1].body())["messages"]);

  const json status = controlJson(running, "/v1/status");
  const auto& types = status["detectable_types"];
  // With --names on, status lists PERSON and CITY among the types it can detect.
  EXPECT_NE(std::find(types.begin(), types.end(), "PERSON"), types.end()) << status.dump();
  EXPECT_NE(std::find(types.begin(), types.end(), "CITY"), types.end());
  // The first category is "personal", and the test expects a fixed covered count for it.
  EXPECT_EQ(status["categories"][0]["id"], "personal");
  EXPECT_EQ(status["categories"][0]["covered"], 6);

  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// The provider's own words never come back as the user's names: no
// replacement is a name that is also an ordinary word.
TEST(Velmorad, ProviderWordsThatAreAlsoNamesReachTheUserUnchanged) {
  TempDir dir;
  // Some of these words, such as Urban, Young, Hill and Baker, can also be names, and none of them
  // appears in the request.
  const std::string reply = "Urban areas grow fast. Young families move to Hill Street; Baker Hall stays quiet.";
  // This upstream ignores the request and always answers with the same reply.
  FakeUpstream upstream(answerEach([&reply](const Request&) {
    const json answer = {{"id", "msg_1"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", "claude-sonnet-4-5"},
                         {"content", json::array({{{"type", "text"}, {"text", reply}}})},
                         {"stop_reason", "end_turn"},
                         {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
    return rawResponse(200, "application/json", answer.dump());
  }));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  TestClient client(running.anthropic);
  client.send(makePost("/v1/messages", messagesBody("Hans Peter Schmidt wohnt in der Stadt.", false)));
  const auto answer = client.receive();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->result_int(), 200) << answer->body();
  // Had the replacement for Hans, Peter or Schmidt been one of the reply's words, restoring would
  // have rewritten that word, and the client's text would differ from the reply.
  EXPECT_EQ(messageText(answer->body()), reply);

  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string sent = json::parse(seen[0].body())["messages"][0]["content"].get<std::string>();
  // Each part of the three-word name is checked on its own.
  for (const char* part : {"Hans", "Peter", "Schmidt"}) EXPECT_EQ(sent.find(part), std::string::npos) << sent;

  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// An agent-sized message of thousands of distinct people, to a provider
// over TLS: no name leaves in clear, the answers come back whole and
// streamed, and the second request, with the names known, goes out alike.
TEST(Velmorad, ThousandsOfDistinctNamesOverTlsAreReplacedAndRestored) {
  TempDir dir;
  // The fake upstream speaks TLS this time.
  FakeUpstream upstream(answerEach(echoAnswer), /*tls=*/true);
  std::vector<std::string> args = daemonArgs(dir, upstream.port(), {"--protect", "--names"});
  const std::string url = "https://localhost:" + std::to_string(upstream.port());
  // Every argument equal to the plaintext upstream URL is swapped for the https URL of the same
  // port, so both provider upstreams go over TLS.
  std::replace(args.begin(), args.end(), "http://127.0.0.1:" + std::to_string(upstream.port()), url);
  Daemon daemon(dir, args);
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  std::vector<std::string_view> given, surnames;
  // Only single-word lexicon entries are kept, so every person is exactly two words and the count
  // below needs to split on separators only.
  for (const LexiconEntry& e : givenNameLexicon()) {
    if (e.text.find(' ') == std::string_view::npos) given.push_back(e.text);
  }
  for (const LexiconEntry& e : surnameLexicon()) {
    if (e.text.find(' ') == std::string_view::npos) surnames.push_back(e.text);
  }
  // 12000 distinct people are built, and exactly that many must be found again in what was sent.
  constexpr size_t kPeople = 12000;
  std::unordered_set<std::string> people;
  std::string text;
  // Each step pairs given[i mod G] with surnames[(i/G + i) mod S]. For example, i = 0 gives
  // given[0] with surnames[0], and i = G gives given[0] again but with surnames[(1 + G) mod S], so
  // each pass over the given names shifts the pairing. The loop runs until the set holds kPeople.
  for (size_t i = 0; people.size() < kPeople; ++i) {
    std::string person = std::string(given[i % given.size()]) + " " +
                         std::string(surnames[(i / given.size() + i) % surnames.size()]);
    // A pair already built is skipped without adding a separator, so the text holds each person
    // once.
    if (!people.insert(person).second) continue;
    // Every twelfth person ends a line with ".\n" and the rest are followed by ", ". Since 12000
    // is a multiple of 12, the text ends with ".\n".
    text += person + (people.size() % 12 == 0 ? ".\n" : ", ");
  }
  // Over 150000 bytes, the text is agent-sized.
  ASSERT_GT(text.size(), size_t{150'000});
  for (const bool stream : {false, true}) expectRoundTrip(running, text, stream);

  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string sent = json::parse(seen[0].body())["messages"][0]["content"].get<std::string>();
  // Replacements keep the separators, so the people sent can be counted.
  size_t count = 0;
  for (size_t at = 0; at < sent.size();) {
    // The next separator is the nearer of ", " and ".\n". If neither is found, stop is npos and
    // substr takes the rest of the text.
    const size_t stop = std::min(sent.find(", ", at), sent.find(".\n", at));
    const std::string person = sent.substr(at, stop - at);
    // No replacement may be one of the original people, including some other person from the same
    // text.
    EXPECT_FALSE(people.contains(person)) << person;
    ++count;
    // The two-byte separator is skipped. An npos stop ends the loop, and so does the final ".\n",
    // which leaves at equal to the size.
    at = stop == std::string::npos ? sent.size() : stop + 2;
  }
  // A count of exactly kPeople shows every separator was kept and no replacement merged or split a
  // person.
  EXPECT_EQ(count, kPeople);
  // The second request, with all names already known, is sent with the same replacements as the
  // first.
  EXPECT_EQ(json::parse(seen[0].body())["messages"], json::parse(seen[1].body())["messages"]);

  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// Values the patterns once found cut short or not at all go out protected
// whole: an IBAN followed by a short word, the grouped form of it, and a
// dotted phone number that is no address is never split.
TEST(Velmorad, PatternValuesBesideOtherWordsLeaveWhole) {
  TempDir dir;
  FakeUpstream upstream(answerEach(echoAnswer));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;
  // Each case pairs a text with the pieces of its value that must not reach the provider.
  struct Case {
    std::string text;
    std::vector<std::string> secret;
  };
  // An IBAN followed by a short word, one followed by accented words, and the grouped form of an
  // IBAN.
  const std::vector<Case> cases = {
      {"IBAN: AT611904300234573201 BIC: BKAUATWW", {"AT61", "1904300234573201"}},
      {"IBAN ES5103937519481020753071 Résume ça.", {"ES51", "03937519481020753071"}},
      {"IBAN: AT61 1904 3002 3457 3201 BIC: BKAUATWW", {"AT61", "1904 3002", "3457 3201"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expectRoundTrip(running, c.text);
    // back() is the request this case just sent. The assignment converts the JSON string to
    // std::string.
    const std::string sent = json::parse(upstream.requests().back().body())["messages"][0]["content"];
    // Each piece of the IBAN is searched for on its own, so a value cut short would leave its tail
    // in clear and be caught.
    for (const std::string& secret : c.secret) EXPECT_EQ(sent.find(secret), std::string::npos) << sent;
  }
  const std::string phone = "Rappelez le 03.18.09.37.61 demain.";
  expectRoundTrip(running, phone);
  const std::string sent = json::parse(upstream.requests().back().body())["messages"][0]["content"];
  // Whole, or no part of it left (a pseudonym may end in the same digits).
  const bool whole = sent.find("03.18.09.37.61") != std::string::npos;
  const bool noPart = sent.find("03.18") == std::string::npos && sent.find("09.37") == std::string::npos &&
                      sent.find("37.61") == std::string::npos;
  EXPECT_TRUE(whole || noPart) << sent;
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST(Velmorad, InterceptionIsWiredToBannerPacAndStatus) {
  TempDir dir;
  // No upstream is started and no provider request is sent. Intercept port 0 lets the system
  // choose a free port, which is then read from the banner.
  Daemon daemon(dir, daemonArgs(dir, 9, {"--intercept", "cursor", "--intercept-port", "0"}));
  // The interception banner ends with this line, so readRunning waits for it.
  const Running running =
      readRunning(daemon, dir, "Every other host is tunnelled byte for byte and never decrypted.\n");
  // The chosen intercept port is parsed from the banner text that follows this prefix.
  const uint16_t intercept = portAfter(running.banner, "\nIntercepting on http://127.0.0.1:");
  ASSERT_NE(intercept, 0) << running.banner;
  // The PAC file is offered on the control port.
  EXPECT_NE(running.banner.find("  auto-proxy URL  http://127.0.0.1:" + std::to_string(running.control) +
                                "/proxy.pac\n"),
            std::string::npos);
  // The banner names the generated root certificate and then prints its SHA-256 line, and the
  // matching key file exists in the state directory.
  EXPECT_NE(running.banner.find("  " + dir.path("state/mitm-root.pem") + "\n  SHA-256 "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path("state/mitm-root.key")));

  const auto pac = control(running, http::verb::get, "/proxy.pac");
  ASSERT_TRUE(pac);
  EXPECT_EQ(pac->result_int(), 200);
  // The served PAC file points clients at the intercepting port.
  EXPECT_NE(pac->body().find("127.0.0.1:" + std::to_string(intercept)), std::string::npos) << pac->body();

  const json status = controlJson(running, "/v1/status");
  // Without --protect the daemon stays in monitor mode, even with interception on.
  EXPECT_EQ(status["mode"], "monitor");
  EXPECT_EQ(status["intercept"]["enabled"], true);
  EXPECT_EQ(status["intercept"]["port"], intercept);
  // Status lists two listeners here, and the failure message prints the whole status.
  ASSERT_EQ(status["listeners"].size(), 2u) << status.dump();
  EXPECT_EQ(status["state_dir"], dir.path("state"));

  EXPECT_EQ(daemon.terminate(), 0);
}

// The upstream for the shutdown test: a streamed request gets its header
// and first event and then nothing more; every other request its echo.
Session holdStreams() {
  const std::vector<std::string> firstPiece = {"first"};
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            chunk(anthropicEvents(firstPiece).front());
  return [start](UpstreamConn& conn) -> asio::awaitable<void> {
    while (std::optional<Request> request = co_await conn.readRequest()) {
      if (json::parse(request->body()).value("stream", false)) {
        std::string bytes = start;
        // A write that fails ends the session, because the daemon has closed the connection.
        if (!co_await conn.write(std::move(bytes))) co_return;
        // holdForever keeps the connection open without sending anything, so the daemon's stream
        // never ends on its own and is still running when the signal arrives.
        co_await conn.holdForever();
        co_return;
      }
      // A request that does not stream gets the normal echo, which is how the idle client's first
      // exchange completes.
      if (!co_await conn.write(echoAnswer(*request))) co_return;
    }
  };
}

// A text the pattern detector needs a while for.
std::string crowdedText(int index, size_t addresses) {
  std::string text;
  for (size_t i = 0; i < addresses; ++i) {
    text += "user" + std::to_string(index) + "x" + std::to_string(i) + "@example.org, ";
  }
  return text;
}

using Clients = std::vector<std::unique_ptr<TestClient>>;

// Two answers being streamed, each with its first bytes already out.
Clients startStreams(const Running& running) {
  // Each stream gets its own connection.
  Clients streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<TestClient>(running.anthropic));
    streams.back()->send(makePost("/v1/messages", messagesBody("stream " + std::to_string(i), true)));
    // readSome waits up to 10 seconds for the first bytes. It is an EXPECT, so the clients are
    // still returned and the caller checks HasFailure.
    EXPECT_TRUE(streams.back()->readSome(std::chrono::seconds(10)));
  }
  return streams;
}

// Six protections queued behind one another on the worker, each a while
// longer than the test takes to see the daemon has read them all.
Clients queueProtections(const Running& running) {
  // All six requests are sent without waiting for answers, each on its own connection, so they
  // line up behind one another.
  Clients queued;
  for (int i = 0; i < 6; ++i) {
    queued.push_back(std::make_unique<TestClient>(running.anthropic));
    queued.back()->send(makePost("/v1/messages", messagesBody(crowdedText(i, 5000), false)));
  }
  return queued;
}

TEST(Velmorad, SigtermWithStreamsProtectionsAndIdleConnectionsExitsCleanly) {
  TempDir dir;
  FakeUpstream upstream(holdStreams());
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  // An idle keep-alive connection that has finished one exchange.
  TestClient idle(running.anthropic);
  // The email makes this exchange go through protection before the connection falls idle.
  idle.send(makePost("/v1/messages", messagesBody("hello " + std::string(kEmail), false)));
  ASSERT_TRUE(idle.receive());

  const Clients streams = startStreams(running);
  // This turns a failed EXPECT inside startStreams into a stop here.
  ASSERT_FALSE(HasFailure()) << "a stream did not start";
  // Protections queued on the worker, and a redaction batch among them.
  const Clients queued = queueProtections(running);
  TestClient redaction(running.control);
  // Version 11 is HTTP/1.1. The redaction batch goes to the control port with the bearer token
  // read from Running.
  Request batch(http::verb::post, "/v1/redact", 11);
  batch.set(http::field::host, "127.0.0.1:" + std::to_string(running.control));
  batch.set(http::field::authorization, "Bearer " + running.token);
  batch.set(http::field::content_type, "application/json");
  batch.body() = json{{"texts", json::array({crowdedText(9, 5000)})}}.dump();
  // prepare_payload sets Content-Length from the JSON body.
  batch.prepare_payload();
  redaction.send(std::move(batch));
  // The test goes on only once waitUntilTaken reports true for both the Anthropic and the control
  // port.
  ASSERT_TRUE(waitUntilTaken(running.anthropic));
  ASSERT_TRUE(waitUntilTaken(running.control));

  // The second signal lands while the queued work drains and changes
  // nothing.
  daemon.signal(SIGTERM);
  daemon.signal(SIGTERM);
  // The daemon must exit with status 0 even though both streams are held open by the upstream.
  EXPECT_EQ(daemon.waitExit(), 0);
  const std::string errors = daemon.errorText();
  // Standard error is searched for sanitizer and runtime error reports, which would show a fault
  // during shutdown.
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  // Work was still out when the signal came: at least one queued request
  // never got its answer.
  int unanswered = 0;
  // A receive that yields nothing counts as unanswered.
  for (const auto& client : queued) unanswered += client->receive() ? 0 : 1;
  EXPECT_GT(unanswered, 0);
}

// A stop lets answers already coming from the provider run to their end,
// and every exchange has its row: the streamed ones in full, the
// protections the stop cut short put down to the stop, not to a client that
// left.
TEST(Velmorad, SigtermFinishesStreamsUnderWayAndRecordsEveryExchange) {
  TempDir dir;
  std::vector<std::string> deltas;
  // Fifteen deltas, "piece 0 " to "piece 14 ", the last of which marks a stream that ran to its
  // end.
  for (int i = 0; i < 15; ++i) deltas.push_back("piece " + std::to_string(i) + " ");
  // The events are spaced 100 ms apart, so a full stream takes about a second and a half and the
  // signal lands in the middle of it.
  FakeUpstream upstream(streamEvents(anthropicEvents(deltas), std::chrono::milliseconds(100)));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  const Clients streams = startStreams(running);
  ASSERT_FALSE(HasFailure()) << "a stream did not start";
  const Clients queued = queueProtections(running);
  // Every request is in: each exchange has begun and has its record to come.
  ASSERT_TRUE(waitUntilTaken(running.anthropic));

  daemon.signal(SIGTERM);
  for (const auto& stream : streams) {
    // readToEnd collects what is left of the stream after the signal, up to the daemon closing it.
    const std::string rest = stream->readToEnd();
    EXPECT_NE(rest.find("piece 14 "), std::string::npos) << "a stream under way was cut at the stop";
    // The zero-length chunk shows the chunked body was finished properly rather than cut off.
    EXPECT_NE(rest.find("\r\n0\r\n\r\n"), std::string::npos) << "the stream did not end well-formed";
  }
  int answered = 0;
  // Counts which queued protections still got an answer.
  for (const auto& client : queued) answered += client->receive() ? 1 : 0;
  // If all six were answered, the stop cut nothing short and the test would prove nothing about
  // cancelled work.
  ASSERT_LT(answered, 6) << "every protection ended before the stop: nothing was cut short";
  EXPECT_EQ(daemon.waitExit(), 0);

  // The metrics database is read only after the daemon has exited, so every record written at the
  // stop is in it.
  records_test::SqlProbe probe(dir.path("state/metrics.sqlite"));
  // Two streams and six queued protections make 8 rows, one for every exchange.
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns"), 8);
  // The rows not blocked are the two streams and the answered protections.
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns WHERE blocked = 0"), 2 + answered);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns WHERE output_tokens = 7"), 2 + answered);
  // Every protection left without an answer carries the shutdown reason. For example, with 2
  // answered, the counts are 4 rows not blocked and 4 cancelled.
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns WHERE degrade_reason = 'protection cancelled by shutdown'"),
            6 - answered);
}

// Records are written off the event loop, yet the control API answers
// after every exchange that ended before its request, and a clean stop
// writes out everything still queued.
TEST(Velmorad, StatisticsSeeEveryEndedExchangeAndStoppingKeepsThemAll) {
  TempDir dir;
  FakeUpstream upstream(answerEach(echoAnswer));
  Daemon daemon(dir, daemonArgs(dir, upstream.port()));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  ASSERT_NE(running.control, 0) << running.banner;
  // 300 exchanges go over one keep-alive connection.
  constexpr int kExchanges = 300;
  TestClient client(running.anthropic);
  for (int i = 1; i <= kExchanges; ++i) {
    client.send(makePost("/v1/messages", messagesBody("question " + std::to_string(i), false)));
    ASSERT_TRUE(client.receive());
    // At every 50th exchange, stats must already count all i exchanges, so a record queued off the
    // event loop is visible before the control API answers.
    if (i % 50 == 0) {
      EXPECT_EQ(controlJson(running, "/v1/stats")["requests"], i);
      // No record may have been dropped from the queue.
      EXPECT_EQ(controlJson(running, "/v1/status")["records_dropped"], 0);
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
  records_test::SqlProbe probe(dir.path("state/metrics.sqlite"));
  // All 300 rows are in the database after the stop, which shows the records still queued were
  // written out.
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM turns"), kExchanges);
}

TEST(Velmorad, StartupFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int exitStatus;
    std::string_view errorPrefix;
  };
  // Usage errors exit with status 2; failures while starting up, such as a bad upstream URL or a
  // token file that cannot be written, exit with 1.
  const Case cases[] = {
      {"unknown detector", {"--detector", "Remote"}, 2, "velmorad: --detector must be 'local' or 'remote'\n"},
      {"unknown detector in protect mode",
       {"--protect", "--detector", "patterns"},
       2,
       "velmorad: --detector must be 'local' or 'remote'\n"},
      {"upstream port", {"--openai-upstream", "http://[::1]:http"}, 1,
       "velmorad: the port of upstream URL 'http://[::1]:http' is not a number from 0 to 65535\n"},
      {"token file blocked", {}, 1, "velmorad: control: cannot write token file "},
      {"usage", {"--state-dir=x"}, 2, "velmorad: unknown argument '--state-dir=x'\nusage: velmorad "},
      {"port out of range",
       {"--anthropic-port", "99999"},
       2,
       "velmorad: --anthropic-port takes a port number from 0 to 65535, not '99999'\nusage: velmorad "},
      {"names in watch mode",
       {"--names"},
       2,
       "velmorad: --names works only with --protect: without it nothing is replaced, so the names it finds change "
       "nothing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A copy is used so that this case's argument list can be built without touching the table.
    std::vector<std::string> extra = c.extra;
    // A directory where the token file belongs makes its rename fail.
    if (std::string_view(c.name) == "token file blocked") {
      std::filesystem::create_directories(dir.path("state/control.token/x"));
    }
    // Upstream port 9 is only passed to the daemon; every case exits before any request.
    std::vector<std::string> args = daemonArgs(dir, 9, extra);
    // The usage case passes nothing but the malformed argument.
    if (std::string_view(c.name) == "usage") args = extra;
    Daemon daemon(dir, args);
    EXPECT_EQ(daemon.waitExit(), c.exitStatus);
    const std::string errors = daemon.errorText();
    // Only the start is compared, because messages go on with a file path or the usage text.
    EXPECT_TRUE(errors.starts_with(c.errorPrefix)) << errors;
    // Nothing is written to standard output on failure.
    EXPECT_EQ(daemon.readUntil("\n"), "");
    if (std::string_view(c.name) != "token file blocked") {
      // Options are judged before the state directory is touched.
      EXPECT_FALSE(std::filesystem::exists(dir.path("state")));
    }
  }
}

// Asked for, the usage text is the answer: on standard output, status 0,
// with what every option takes and its default.
TEST(Velmorad, HelpNamesEveryOptionWithWhatItTakesAndItsDefault) {
  TempDir dir;
  // --help is the only argument.
  Daemon daemon(dir, {"--help"});
  const std::string help = daemon.readUntil("\x01");  // all of it, up to its end
  EXPECT_EQ(daemon.waitExit(), 0);
  EXPECT_EQ(daemon.errorText(), "");
  // The usage text goes to standard output, and no state directory is created for it.
  EXPECT_TRUE(help.starts_with("usage: velmorad ")) << help;
  EXPECT_FALSE(std::filesystem::exists(dir.path("state")));
  struct Case {
    std::string option;  // as its description starts, with what it takes
    std::string byDefault;
  };
  const Case cases[] = {
      {"--anthropic-port N", "(default 8917)"},
      {"--openai-port N", "(default 8918)"},
      {"--control-port N", "(default 8902)"},
      {"--state-dir PATH", "else ~/.local/share/velmora)"},
      {"--quiet", "(off by default)"},
      {"--anthropic-upstream URL", "default the providers' own APIs over https"},
      {"--openai-upstream URL", "default the providers' own APIs over https"},
      {"--compat-port N", "Off by default."},
      {"--compat-upstream URL", "Off by default."},
      {"--detector local", "The default."},
      {"--velmora-url URL", "(default http://127.0.0.1:8080)"},
      {"--names", "Off by default."},
      {"--protect", "(the default)"},
      {"--intercept LIST", "Off unless asked for."},
      {"--intercept-port N", "(default 8919)"},
      {"--model DIR", "Off by default."},
      {"--model-heads LIST", "Default `auto`"},
      {"--model-threads N", "(default 4)"},
      {"--model-endpoint URL", "Off by default."},
      {"--model-endpoint-threshold F", "0.7, the engine's calibrated scale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // Its paragraph: from its line to the next empty line.
    const size_t at = help.find("\n  " + c.option + " ");
    ASSERT_NE(at, std::string::npos) << help;
    // The paragraph runs to the next blank line. If there is none, npos minus at makes substr take
    // the rest of the text.
    const std::string paragraph = help.substr(at, help.find("\n\n", at + 1) - at);
    EXPECT_NE(paragraph.find(c.byDefault), std::string::npos) << paragraph;
  }
}

// A second daemon on a state directory in use stops before it opens any
// file there; once the first has ended, the directory is free again.
TEST(Velmorad, OneDaemonPerStateDirectory) {
  TempDir dir;
  // The second and third daemons get their own TempDir for everything but the state directory,
  // which is the first's.
  TempDir secondDir;
  Daemon first(dir, daemonArgs(dir, 9));
  const Running running = readRunning(first, dir, kMonitorEnd);
  ASSERT_NE(running.control, 0) << first.errorText();
  // The state directory's file names, sorted so that two listings can be compared directly.
  const auto stateFiles = [&dir] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path("state"))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = stateFiles();

  // It points at the first daemon's state directory, which is held.
  Daemon second(secondDir, daemonArgs(dir, 9));
  EXPECT_EQ(second.waitExit(), 1);
  // The message gives the state path and the pid of the daemon that holds it.
  EXPECT_EQ(second.errorText(), "velmorad: the state directory \"" + dir.path("state") +
                                    "\" is in use by another velmorad (pid " + std::to_string(first.pid()) + ")\n");
  EXPECT_EQ(second.readUntil("\n"), "");
  // The same files exist before and after, so the second daemon created and removed nothing.
  EXPECT_EQ(stateFiles(), before);
  // The token file still holds the first daemon's token.
  EXPECT_EQ(readFile(dir.path("state/control.token")), running.token);

  EXPECT_EQ(first.terminate(), 0);
  // Once the first daemon has ended, the same state directory starts cleanly again.
  Daemon third(secondDir, daemonArgs(dir, 9));
  const Running again = readRunning(third, dir, kMonitorEnd);
  EXPECT_NE(again.control, 0) << third.errorText();
  EXPECT_EQ(third.terminate(), 0);
}

// Whichever port is taken, the message names the server and its address
// (and no library source file), and the servers started before it close.
TEST(Velmorad, PortInUseNamesTheServer) {
  struct Case {
    const char* option;
    const char* name;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"--anthropic-port", "Anthropic listener", {}},
      {"--openai-port", "OpenAI listener", {}},
      {"--compat-port", "OpenAI-compatible listener", {"--compat-upstream", "http://127.0.0.1:9"}},
      {"--intercept-port", "intercepting listener", {"--intercept", "cursor"}},
      {"--control-port", "control server", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    boost::asio::io_context io;
    // Binding to port 0 gets a free port from the system, and the acceptor keeps holding it while
    // the daemon tries to use it.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::string port = std::to_string(taken.local_endpoint().port());
    std::vector<std::string> extra = c.extra;
    // The option under test is pointed at the held port.
    extra.insert(extra.end(), {c.option, port});
    Daemon daemon(dir, daemonArgs(dir, 9, extra));
    EXPECT_EQ(daemon.waitExit(), 1);
    EXPECT_EQ(daemon.errorText(),
              "velmorad: cannot listen on 127.0.0.1:" + port + " (" + c.name + "): Address already in use\n");
    EXPECT_EQ(daemon.readUntil("\n"), "");
  }
}

TEST(Velmorad, UpstreamGivenAsIpv6Literal) {
  TempDir dir;
  // The fake upstream listens on the IPv6 loopback address without TLS.
  FakeUpstream upstream(answerEach(echoAnswer), false, "::1");
  const std::string url = "http://[::1]:" + std::to_string(upstream.port());
  Daemon daemon(dir, daemonArgs(dir, 9, {"--anthropic-upstream", url}));
  const Running running = readRunning(daemon, dir, kMonitorEnd);
  // The banner shows the bracketed IPv6 URL as the target.
  EXPECT_NE(running.banner.find("   # \xE2\x86\x92 " + url + " [PLAINTEXT UPSTREAM]\n"), std::string::npos) << running.banner;
  TestClient client(running.anthropic);
  client.send(makePost("/v1/messages", messagesBody("over IPv6", false)));
  const auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  // The Host header keeps the brackets around the IPv6 address.
  EXPECT_EQ(upstream.requests()[0][http::field::host], "[::1]:" + std::to_string(upstream.port()));
  EXPECT_EQ(daemon.terminate(), 0);
}

// The name the detection-service stubs report and the patterns do not find.
constexpr std::string_view kPerson = "Marta Kowalski";
// The token passed to the daemon in the environment and then looked for in the engine's headers,
// the banner and the status.
constexpr const char* kEngineToken = "engine-token-5b1e";

// The self-hosted engine or the remote service as a stub: it finds kPerson
// wherever the text holds it, and answers its health route.
std::string detectionServiceAnswer(const Request& request, int status) {
  // The health route answers a GET with the given status.
  if (request.method() == http::verb::get) {
    return rawResponse(status, "application/json", R"({"status":"ok","precision":"int8"})");
  }
  // With a failing status, detection requests get a plain-text error body.
  if (status != 200) return rawResponse(status, "text/plain", "engine down");
  const std::string text = json::parse(request.body())["text"].get<std::string>();
  json found = json::array();
  // kPerson is reported without offsets wherever it occurs. "Person Seven" is the replacement id
  // the remote service supplies.
  if (text.find(kPerson) != std::string::npos) {
    found.push_back({{"type", "PERSON"}, {"text", std::string(kPerson)}, {"confidence", 0.93}, {"source", "ner"},
                     {"replacementId", "Person Seven"}});
  }
  // /api/encrypt, the remote service's route, gets a flat entity list; any other route gets it
  // wrapped in a results array.
  const json answer = request.target() == "/api/encrypt" ? json{{"entities", found}}
                                                         : json{{"results", json::array({{{"entities", found}}})}};
  return rawResponse(200, "application/json", answer.dump());
}

// The engine, trusted through the test CA for https, finds a name that the
// patterns cannot; the bearer token reaches the engine and nothing else.
void expectEngineProtects(bool tls) {
  TempDir dir;
  FakeUpstream upstream(answerEach(echoAnswer));
  // The engine speaks TLS when tls is set.
  FakeUpstream engine(answerEach([](const Request& request) { return detectionServiceAnswer(request, 200); }), tls);
  const std::string engineUrl = (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(engine.port());
  ::setenv("VELMORA_ENDPOINT_TOKEN", kEngineToken, 1);
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--model-endpoint", engineUrl}));
  ::unsetenv("VELMORA_ENDPOINT_TOKEN");
  // The health check's line ends the banner.
  const Running running = readRunning(daemon, dir, "Endpoint healthy: precision=int8\n");
  ASSERT_NE(running.anthropic, 0) << running.banner;
  // The banner's last lines warn that the text goes to the endpoint and give its URL.
  EXPECT_TRUE(running.banner.ends_with("\nDetector: patterns + MODEL ENDPOINT (" + engineUrl +
                                       ").\nYour text is sent to that server to be analysed. Only the\n"
                                       "mapping stays on this machine.\nEndpoint healthy: precision=int8\n"))
      << running.banner;

  const std::string text = "Ask " + std::string(kPerson) + " to mail " + std::string(kEmail) + " today.";
  expectRoundTrip(running, text);
  ASSERT_EQ(upstream.requests().size(), 1u);
  const std::string sent = upstream.requests()[0].body();
  EXPECT_EQ(sent.find(kPerson), std::string::npos) << sent;
  EXPECT_EQ(sent.find(kEmail), std::string::npos) << sent;
  // The words around the name and the email are kept.
  EXPECT_NE(sent.find(" today."), std::string::npos) << sent;

  const auto asked = engine.requests();
  // At least two requests: the health check first, then the analysis, and possibly more after
  // that.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0].method(), http::verb::get);
  EXPECT_EQ(asked[0].target(), "/healthz");
  EXPECT_EQ(asked[1].target(), "/api/analyze");
  for (const Request& request : asked) {
    // Every request to the engine carries the bearer token.
    EXPECT_EQ(request[http::field::authorization], "Bearer " + std::string(kEngineToken));
  }

  const json status = controlJson(running, "/v1/status");
  // The detector stays "local", while model_status reports that an endpoint is in use.
  EXPECT_EQ(status["detector"], "local");
  EXPECT_EQ(status["model_status"], "endpoint");
  EXPECT_EQ(status["model_endpoint"], engineUrl);
  EXPECT_EQ(status["model_heads"], json::array({"PERSON", "CITY", "STREET"}));
  // No detection has failed, so the degraded count is zero.
  EXPECT_EQ(status["model_endpoint_degraded"], 0);

  // The token goes to the engine and nowhere else.
  EXPECT_EQ(running.banner.find(kEngineToken), std::string::npos);
  EXPECT_EQ(status.dump().find(kEngineToken), std::string::npos);
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

TEST(Velmorad, ASelfHostedEngineProtectsWhatItFinds) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https engine" : "http engine");
    expectEngineProtects(tls);
  }
}

TEST(Velmorad, AFailingEngineIsCountedWhileThePatternsStillProtect) {
  TempDir dir;
  FakeUpstream upstream(answerEach(echoAnswer));
  // Every request to this engine fails with 502, the health check included.
  FakeUpstream engine(answerEach([](const Request& request) { return detectionServiceAnswer(request, 502); }));
  const std::string engineUrl = "http://127.0.0.1:" + std::to_string(engine.port());
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--model-endpoint", engineUrl}));
  // The banner ends with a warning that the endpoint cannot be reached.
  const Running running = readRunning(daemon, dir, "on every request.\n");
  EXPECT_TRUE(running.banner.ends_with(
      "Endpoint NOT reachable (HTTP 502) -- patterns still protect; the endpoint is retried\non every request.\n"))
      << running.banner;

  const std::string text = "Ask " + std::string(kPerson) + " to mail " + std::string(kEmail) + " today.";
  expectRoundTrip(running, text);
  ASSERT_EQ(upstream.requests().size(), 1u);
  // The email is still protected by the patterns.
  EXPECT_EQ(upstream.requests()[0].body().find(kEmail), std::string::npos);

  size_t detections = 0;
  // Only POSTs are detection attempts; the GET is the health check.
  for (const Request& request : engine.requests()) detections += request.method() == http::verb::post ? 1 : 0;
  ASSERT_GT(detections, 0u);
  // Each failed detection counts once, so the degraded count equals the number of POSTs.
  EXPECT_EQ(controlJson(running, "/v1/status")["model_endpoint_degraded"], detections);
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST(Velmorad, TheRemoteServiceJoinsThePatterns) {
  TempDir dir;
  FakeUpstream upstream(answerEach(echoAnswer));
  FakeUpstream service(answerEach([](const Request& request) { return detectionServiceAnswer(request, 200); }));
  const std::string serviceUrl = "http://127.0.0.1:" + std::to_string(service.port());
  // The remote detector takes the place of the engine, and its URL is given with --velmora-url.
  Daemon daemon(dir,
                daemonArgs(dir, upstream.port(), {"--protect", "--detector", "remote", "--velmora-url", serviceUrl}));
  const Running running = readRunning(daemon, dir, "Only the mapping stays local.\n");
  EXPECT_TRUE(running.banner.ends_with("\nDetector: REMOTE (" + serviceUrl +
                                       ") + local patterns.\nYour text is sent there to be analysed, so it reaches "
                                       "two\ncompanies instead of one. Only the mapping stays local.\n"))
      << running.banner;

  const std::string text = "Ask " + std::string(kPerson) + " to mail " + std::string(kEmail) + " today.";
  expectRoundTrip(running, text);
  ASSERT_EQ(upstream.requests().size(), 1u);
  const std::string sent = upstream.requests()[0].body();
  EXPECT_EQ(sent.find(kPerson), std::string::npos) << sent;
  EXPECT_EQ(sent.find(kEmail), std::string::npos) << sent;
  // The service's replacement id is sent in place of the name.
  EXPECT_NE(sent.find("Person Seven"), std::string::npos) << sent;
  ASSERT_FALSE(service.requests().empty());
  // The first request to the service is a detection on /api/encrypt.
  EXPECT_EQ(service.requests()[0].target(), "/api/encrypt");
  EXPECT_EQ(controlJson(running, "/v1/status")["detector"], "remote");
  EXPECT_EQ(daemon.terminate(), 0);
}

// What a stub detection service reports wherever its text holds `text`.
struct ServiceFind {
  std::string text;
  std::string replacementId;  // the remote service's; empty for the engine
};

// The engine (positional, by code point; the texts are ASCII) or the remote
// service as a stub that reports the given finds as PERSON.
std::string stubServiceAnswer(const Request& request, const std::vector<ServiceFind>& finds) {
  if (request.method() == http::verb::get) {
    return rawResponse(200, "application/json", R"({"status":"ok","precision":"int8"})");
  }
  const std::string text = json::parse(request.body())["text"].get<std::string>();
  json found = json::array();
  for (const ServiceFind& find : finds) {
    const size_t at = text.find(find.text);
    if (at == std::string::npos) continue;
    json entity = {{"type", "PERSON"}, {"text", find.text}, {"confidence", 0.9}, {"source", "ner"}};
    // Only the remote service's finds carry a replacementId.
    if (!find.replacementId.empty()) entity["replacementId"] = find.replacementId;
    entity["startIndex"] = at;
    entity["endIndex"] = at + find.text.size();
    found.push_back(entity);
  }
  const json answer = request.target() == "/api/encrypt" ? json{{"entities", found}}
                                                         : json{{"results", json::array({{{"entities", found}}})}};
  return rawResponse(200, "application/json", answer.dump());
}

// An engine's span that begins before a pattern value and ends inside it (or
// the other way round) leaves no part of the value in clear, and the client
// still gets its own text back.
TEST(Velmorad, AnEngineSpanCuttingIntoAPatternValueLeavesNoPartOfIt) {
  struct Case {
    std::string text;
    std::string span;                 // what the engine reports as PERSON
    std::vector<std::string> secret;  // none of these may reach the provider
  };
  const std::vector<Case> cases = {
      {"Zahlen Sie IBAN DE89 3704 0044 0532 0130 00 bis Freitag.", "ie IBAN DE8",
       {"DE89", "3704 0044 0532 0130 00", "0440532013000"}},
      {"Kontakt Telefon +49 30 1234567 ab Montag.", "Telefon +49", {"+49 30 1234567", "30 1234567", "1234567"}},
      {"Schreib an maria.schmidt@example.org und Celina.", "an mar",
       {"maria.schmidt@example.org", "ia.schmidt@example.org", "schmidt@example"}},
      {"Call 0176 12345678 or 5551234 today", "78 or 55", {"12345678", "0176"}},
  };
  // The spans of all cases are served at once; the stub reports only those found in the text it is
  // given.
  std::vector<ServiceFind> spans;
  for (const Case& c : cases) spans.push_back({c.span, ""});
  TempDir dir;
  // A pinned secret: a drawn one can give a phone surrogate that holds
  // "0176" by chance.
  const std::string state = dir.path("state");
  std::filesystem::create_directories(state);
  // A fixed 32-byte key replaces a randomly drawn one, so the surrogates are the same on every
  // run.
  std::ofstream(state + "/surrogate.key") << std::string(32, 'k');
  // The key file is made owner-only before the daemon starts.
  ASSERT_EQ(::chmod((state + "/surrogate.key").c_str(), 0600), 0);
  FakeUpstream upstream(answerEach(echoAnswer));
  FakeUpstream engine(answerEach([&](const Request& request) { return stubServiceAnswer(request, spans); }));
  const std::string engineUrl = "http://127.0.0.1:" + std::to_string(engine.port());
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--model-endpoint", engineUrl}));
  const Running running = readRunning(daemon, dir, "Endpoint healthy: precision=int8\n");
  ASSERT_NE(running.anthropic, 0) << running.banner;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = upstream.requests().size();
    for (const bool stream : {false, true}) expectRoundTrip(running, c.text, stream);
    const auto seen = upstream.requests();
    // Each case adds exactly two upstream requests, whole and streamed.
    ASSERT_EQ(seen.size(), before + 2);
    for (size_t i = before; i < seen.size(); ++i) {
      const std::string sent = json::parse(seen[i].body())["messages"][0]["content"].get<std::string>();
      for (const std::string& secret : c.secret) EXPECT_EQ(sent.find(secret), std::string::npos) << sent;
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
}

// A service's replacement that quotes a value found in the same text is not
// sent; the value stays protected.
TEST(Velmorad, ARemoteReplacementHoldingAFoundValueIsNotUsed) {
  const std::string email = "maria.schmidt@example.org";
  // The service's replacement for the name quotes the email found in the same text.
  const std::vector<ServiceFind> finds = {{"Maria Schmidt", "Note " + email}};
  TempDir dir;
  FakeUpstream upstream(answerEach(echoAnswer));
  FakeUpstream service(answerEach([&](const Request& request) { return stubServiceAnswer(request, finds); }));
  const std::string serviceUrl = "http://127.0.0.1:" + std::to_string(service.port());
  Daemon daemon(dir,
                daemonArgs(dir, upstream.port(), {"--protect", "--detector", "remote", "--velmora-url", serviceUrl}));
  const Running running = readRunning(daemon, dir, "Only the mapping stays local.\n");
  ASSERT_NE(running.anthropic, 0) << running.banner;

  const std::string text = "Maria Schmidt wrote from " + email + " today.";
  expectRoundTrip(running, text);
  ASSERT_EQ(upstream.requests().size(), 1u);
  const std::string sent = upstream.requests()[0].body();
  EXPECT_EQ(sent.find(email), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Maria Schmidt"), std::string::npos) << sent;
  // The ordinary words between the two values are kept.
  EXPECT_NE(sent.find(" wrote from "), std::string::npos) << sent;
  EXPECT_EQ(daemon.terminate(), 0);
}

// A lone word of a full name found in the same text never goes out in clear,
// through the proxy and /v1/redact alike: it takes the matching word of the
// name's replacement (a lexicon replacement has as many words as the name),
// or, where a service's replacement is of one word, the replacement numbered
// by the word's place; with labels, the name's label.
// The client still gets its own words back.
TEST(Velmorad, LoneWordsOfAFullNameNeverLeaveInClear) {
  enum class Service { None, Remote, Engine };
  struct Case {
    std::string name;
    Service service;
    std::vector<ServiceFind> finds;  // what the stub service reports
    bool labels;                     // /v1/redact with labels only
    std::string full;                // the text is "<full> kam. Herr <lone> ging."
    std::string lone;
    // What the lone word must become, given the full name's replacement.
    std::function<std::string(const std::string&)> loneFor;
  };
  // With no second word, the result is a marker string that can never match, so the case fails
  // with the text in view.
  const auto lastWord = [](const std::string& full) {
    const size_t space = full.rfind(' ');
    return space == std::string::npos ? "(no second word in " + full + ")" : full.substr(space + 1);
  };
  // For example, the replacement "PER214338" with place "2" expects "PER214338-2" for a lone
  // surname.
  const auto numbered = [](const char* place) {
    return [place](const std::string& full) { return full + "-" + place; };
  };
  const auto whole = [](const std::string& full) { return full; };
  // A gazetteer name, one-word remote replacements for the second and the first word, a three-word
  // engine find, and labels.
  const std::vector<Case> cases = {
      {"gazetteer, same words", Service::None, {}, false, "Hans Schmidt", "Schmidt", lastWord},
      {"one-word replacement, surname", Service::Remote, {{"Hans Schmidt", "PER214338"}}, false, "Hans Schmidt",
       "Schmidt", numbered("2")},
      {"one-word replacement, given name", Service::Remote, {{"Hans Schmidt", "PER214338"}}, false,
       "Hans Schmidt", "Hans", numbered("1")},
      {"three words, three-word replacement", Service::Engine, {{"Hans Peter Schmidt", ""}}, false,
       "Hans Peter Schmidt", "Schmidt", lastWord},
      {"labels", Service::None, {}, true, "Hans Schmidt", "Schmidt", whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lone word comes after the full name, so it is found in the same text as the name.
    const std::string text = c.full + " kam. Herr " + c.lone + " ging.";
    // The text as it went out: the full name's and the lone word's
    // replacements in place, neither holding the lone word.
    const auto expectOut = [&](const std::string& out) {
      const size_t middle = out.find(" kam. Herr ");
      const size_t tail = out.rfind(" ging.");
      ASSERT_NE(middle, std::string::npos) << out;
      ASSERT_NE(tail, std::string::npos) << out;
      // Eleven is the length of " kam. Herr "; the lone word's replacement must lie between the
      // two fixed parts.
      ASSERT_LT(middle + 11, tail) << out;
      const std::string full = out.substr(0, middle);
      EXPECT_NE(full, c.full) << out;
      // The lone word's replacement is derived from whatever replaced the full name, as loneFor
      // says.
      EXPECT_EQ(out.substr(middle + 11, tail - middle - 11), c.loneFor(full)) << out;
      // The lone word appears nowhere in the output, not even inside a replacement.
      EXPECT_EQ(out.find(c.lone), std::string::npos) << out;
      if (c.labels) {
        // With labels, the full name becomes the first PERSON label.
        EXPECT_EQ(full, "[PERSON-1]");
      }
    };

    TempDir dir;
    FakeUpstream upstream(answerEach(echoAnswer));
    FakeUpstream service(answerEach([&](const Request& request) { return stubServiceAnswer(request, c.finds); }));
    const std::string serviceUrl = "http://127.0.0.1:" + std::to_string(service.port());
    std::vector<std::string> args = {"--protect"};
    std::string ready(kProtectEnd);
    // Without a service, --names supplies the gazetteer detection.
    if (c.service == Service::None) args.push_back("--names");
    if (c.service == Service::Remote) {
      // The remote service and the engine end their banners differently, so the line readRunning
      // waits for changes too.
      args.insert(args.end(), {"--detector", "remote", "--velmora-url", serviceUrl});
      ready = "Only the mapping stays local.\n";
    }
    if (c.service == Service::Engine) {
      args.insert(args.end(), {"--model-endpoint", serviceUrl});
      ready = "Endpoint healthy: precision=int8\n";
    }
    Daemon daemon(dir, daemonArgs(dir, upstream.port(), args));
    const Running running = readRunning(daemon, dir, ready);
    ASSERT_NE(running.anthropic, 0) << running.banner;

    // The labels case checks only /v1/redact; the other cases also go through the proxy, whole and
    // streamed.
    if (!c.labels) {
      for (const bool stream : {false, true}) expectRoundTrip(running, text, stream);
      ASSERT_EQ(upstream.requests().size(), 2u);
      for (const Request& sent : upstream.requests()) {
        expectOut(json::parse(sent.body())["messages"][0]["content"].get<std::string>());
      }
    }
    json body = {{"texts", json::array({text})}};
    // "label" style asks for type labels instead of replacements.
    if (c.labels) body["style"] = "label";
    const auto redacted = control(running, http::verb::post, "/v1/redact", body.dump());
    ASSERT_TRUE(redacted);
    ASSERT_EQ(redacted->result_int(), 200) << redacted->body();
    // The redact answer must hold the same replacements as the proxy's requests.
    expectOut(json::parse(redacted->body())["items"][0]["redacted_text"].get<std::string>());
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

// The model detector's test bundle (detect/tests/fixtures/make_test_model.py):
// a lookup model that labels the words Alice, Smith, Paris, Main Street, ...
const std::string kModelBundle = std::string(VELMORA_SOURCE_DIR) + "/detect/tests/fixtures/model";

TEST(Velmorad, OnDeviceModelProtectsRequestsAndShowsInStatus) {
  TempDir dir;
  FakeUpstream upstream(answerEach(echoAnswer));
  // Two inference threads instead of the default.
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--model", kModelBundle, "--model-threads", "2"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();

  const std::string text = "Alice Smith moved to Paris; write to " + std::string(kEmail) + " at Main Street.";
  expectRoundTrip(running, text);

  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The two names, the city and the street come from the model, the email from the patterns.
  for (const std::string_view value : {std::string_view("Alice Smith"), std::string_view("Paris"),
                                       std::string_view("Main Street"), kEmail}) {
    EXPECT_EQ(seen[0].body().find(value), std::string::npos) << value << " in " << seen[0].body();
  }
  EXPECT_NE(seen[0].body().find(" moved to "), std::string::npos) << seen[0].body();

  const json status = controlJson(running, "/v1/status");
  EXPECT_EQ(status["model_status"], "loaded");
  EXPECT_EQ(status["model_runtime"], true);
  EXPECT_EQ(status["model_heads"], json::array({"PERSON", "CITY", "STREET"}));
  // The street head is listed as the STREET_ADDRESS type.
  for (const char* type : {"PERSON", "CITY", "STREET_ADDRESS"}) {
    EXPECT_NE(std::find(status["detectable_types"].begin(), status["detectable_types"].end(), type),
              status["detectable_types"].end())
        << type;
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");

  // An explicit head list picks heads in the bundle's order, default-off ones too.
  TempDir other;
  // The heads are given in a different order and with a space after the comma.
  Daemon chosen(other, daemonArgs(other, upstream.port(), {"--protect", "--model", kModelBundle, "--model-heads",
                                                           "ORG, PERSON"}));
  const Running runningChosen = readRunning(chosen, other, kProtectEnd);
  // Status lists them in the bundle's order, ORG included.
  EXPECT_EQ(controlJson(runningChosen, "/v1/status")["model_heads"], json::array({"PERSON", "ORG"}));
  EXPECT_EQ(chosen.terminate(), 0);
}

// Bundles name their outputs "logits_" + the head as head_order writes it or
// lower-cased, and key calibration either way: both load, and names never
// reach the provider.
TEST(Velmorad, OnDeviceModelBundlesInBothSpellingsProtectNames) {
  struct Case {
    const char* model;
    const char* calibration;
  };
  // The bundle's own model paired with a lower-case calibration key, and a model with lower-case
  // output names paired with upper-case keys.
  for (const Case& c : {Case{"model/model.fp32.onnx", R"({"person": 1.0})"},
                        Case{"lower_outputs.onnx", R"({"PERSON": 1.0, "CITY": 1.0})"}}) {
    SCOPED_TRACE(c.model);
    TempDir dir;
    const std::string bundle = dir.path("bundle");
    std::filesystem::copy(kModelBundle, bundle);
    // The chosen model overwrites the copied fp32 model.
    std::filesystem::copy_file(std::string(VELMORA_SOURCE_DIR) + "/detect/tests/fixtures/" + c.model,
                               bundle + "/model.fp32.onnx", std::filesystem::copy_options::overwrite_existing);
    std::ofstream(bundle + "/calibration.json") << c.calibration;
    FakeUpstream upstream(answerEach(echoAnswer));
    Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--model", bundle}));
    const Running running = readRunning(daemon, dir, kProtectEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();

    const std::string text = "Alice Smith moved to Paris, to Main Street.";
    expectRoundTrip(running, text);
    ASSERT_EQ(upstream.requests().size(), 1u);
    for (const char* value : {"Alice", "Smith", "Paris", "Main Street"}) {
      EXPECT_EQ(upstream.requests()[0].body().find(value), std::string::npos) << value << " in "
                                                                              << upstream.requests()[0].body();
    }
    const json status = controlJson(running, "/v1/status");
    EXPECT_EQ(status["model_status"], "loaded");
    // Nothing was degraded while the model ran.
    EXPECT_EQ(status["model_endpoint_degraded"], 0);
    EXPECT_EQ(daemon.terminate(), 0);
    EXPECT_EQ(daemon.errorText(), "");
  }
}

// Without the runtime, or with a bundle that does not load, the daemon says
// so in one line, naming the file at fault, and protects with its patterns
// alone. Hostile files neither crash it nor hold up its start.
TEST(Velmorad, ModelThatCannotLoadLeavesTheDaemonRunningWithoutIt) {
  struct Case {
    const char* name;
    std::string status;
  };
  // A million opening brackets followed by a million closing ones, far deeper than the 512 levels
  // the tokenizer check allows.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  for (const Case& c :
       {Case{"no runtime", "not_compiled_in"},
        Case{"empty folder", "missing: no model.int8.onnx or model.fp32.onnx in BUNDLE"},
        Case{"no folder", "missing: BUNDLE does not exist"}, Case{"no tokenizer", "missing: no tokenizer.json in BUNDLE"},
        Case{"broken labels", "invalid: labels.json: not an object with \"heads\""},
        Case{"int8 model first", "invalid: model.int8.onnx: not an ONNX model"},
        Case{"deep tokenizer", "invalid: tokenizer.json: nesting deeper than 512 levels"},
        Case{"tokenizer FIFO", "invalid: tokenizer.json: not a regular file"},
        Case{"model FIFO", "invalid: model.fp32.onnx: not a regular file"},
        Case{"a head without output", "invalid: model.fp32.onnx: no output 'logits_NAME' or 'logits_name'"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string bundle = dir.path("bundle");
    const std::string_view name = c.name;
    // Every case except "no folder" has a bundle directory.
    if (name != "no folder") std::filesystem::create_directories(bundle);
    // Cases whose status starts with "missing" get no copy, except "no tokenizer", which copies
    // the bundle and then deletes its tokenizer.
    if (!c.status.starts_with("missing") || name == "no tokenizer") {
      std::filesystem::copy(kModelBundle, bundle, std::filesystem::copy_options::recursive);
    }
    if (name == "no tokenizer") std::filesystem::remove(dir.path("bundle/tokenizer.json"));
    // The folder at fault is named as the daemon was given it.
    std::string said = c.status;
    // BUNDLE in the expected status becomes the bundle path in quotes, as the daemon prints it.
    if (const size_t at = said.find("BUNDLE"); at != std::string::npos) said.replace(at, 6, "\"" + bundle + "\"");
    // A JSON array is valid JSON but not the object with "heads" that is expected.
    if (name == "broken labels") std::ofstream(dir.path("bundle/labels.json")) << "[]";
    // The int8 model is taken whenever it exists, here a file that is no model.
    if (name == "int8 model first") std::ofstream(dir.path("bundle/model.int8.onnx")) << "x";
    if (name == "deep tokenizer") {
      // The deep nesting is placed inside an otherwise plausible tokenizer.
      std::ofstream(dir.path("bundle/tokenizer.json")) << R"({"model":{"type":"BPE","vocab":)" << deep << "}}";
    }
    for (const char* file : {"tokenizer.json", "model.fp32.onnx"}) {
      // A FIFO case is matched to its file by the first five letters: "tokenizer FIFO" starts with
      // "token" and "model FIFO" with "model".
      if (name.ends_with("FIFO") && name.starts_with(std::string_view(file).substr(0, 5))) {
        std::filesystem::remove(dir.path("bundle/") + file);
        // The file is replaced by a named pipe, which the daemon must refuse without opening it
        // and blocking.
        ASSERT_EQ(::mkfifo((dir.path("bundle/") + file).c_str(), 0600), 0);
      }
    }
    if (name == "a head without output") {
      // The NAME head has labels but the model has no output for it.
      std::ofstream(dir.path("bundle/labels.json"))
          << R"({"head_order":["PERSON","NAME"],"heads":{"PERSON":["O","B-PERSON-x"],"NAME":["O","B-NAME-x"]}})";
    }
    FakeUpstream upstream(answerEach(echoAnswer));
    // Pointing the runtime variable at a library that does not exist makes the runtime
    // unavailable.
    if (c.status == "not_compiled_in") ::setenv("VELMORA_ONNXRUNTIME", dir.path("no-such-library.so").c_str(), 1);
    Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--model", bundle}));
    ::unsetenv("VELMORA_ONNXRUNTIME");
    // Whatever went wrong with the model, the daemon reaches the end of its protect-mode banner.
    const Running running = readRunning(daemon, dir, kProtectEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();

    const std::string text = "Alice Smith: " + std::string(kEmail);
    TestClient client(running.anthropic);
    client.send(makePost("/v1/messages", messagesBody(text, false)));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0].body().find(kEmail), std::string::npos);
    // Without the model the name goes out in clear, while the patterns still protect the email.
    EXPECT_NE(upstream.requests()[0].body().find("Alice Smith"), std::string::npos);

    const json status = controlJson(running, "/v1/status");
    // The part before the colon, such as "missing" or "invalid"; "not_compiled_in" has no colon
    // and is kept whole.
    const std::string shortStatus = c.status.substr(0, c.status.find(':'));
    EXPECT_EQ(status["model_status"], shortStatus);
    // Only the case with no runtime reports model_runtime as false.
    EXPECT_EQ(status["model_runtime"], c.status != "not_compiled_in");
    EXPECT_EQ(status["model_heads"], json::array());
    EXPECT_EQ(daemon.terminate(), 0);
    // Standard error holds exactly one line, with the full reason and the quoted path.
    EXPECT_EQ(daemon.errorText(), "velmorad: on-device model not loaded (" + said + "); running without it\n");
  }
}

}  // namespace
}  // namespace velmora
