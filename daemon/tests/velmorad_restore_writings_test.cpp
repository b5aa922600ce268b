// The writings a model gives the pseudonyms it was sent, against the real
// velmorad --protect --names and a fake provider on 127.0.0.1, in all three
// protocols, whole and streamed: an IBAN the user grouped in fours leaves
// grouped and comes back compact where the model writes it compact; an
// address in a URL and a name in a mail header's encoded word come back
// in their encoding; a pseudonym glued to a file name's rest comes back.
// A stream the provider cuts inside a pseudonym never hands the client a
// piece of it, and a quoted-printable mail read with line numbers keeps
// its lines when the value a soft break splits is replaced.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/protocol_exchange.h"
#include "daemon/tests/tool_json_exchange.h"
#include "daemon/tests/velmorad_process.h"
#include "protect/tests/provider_stream_shapes.h"

namespace velmora {
namespace velmorad_restore_writings_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;
namespace shapes = velmora::provider_stream_test;
namespace tools = velmora::tool_json_exchange;

const std::string kMail = "hans.mueller@firma.de";
const std::string kIban = "DE89 3704 0044 0532 0130 00";
const std::string kIbanCompact = "DE89370400440532013000";
const std::string kWord = "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?=";
const std::string kAsk = "Mail " + kMail + ", IBAN " + kIban + ".\nFrom: " + kWord + " <post@firma.de>\n";

// The pseudonyms the provider was sent.
struct Seen {
  std::string mail;
  std::string iban;
  std::string word;
};

std::string fromMarker(const std::string& text, const std::string& marker, size_t back, size_t length) {
  const size_t at = text.find(marker);
  if (at == std::string::npos || at < back) return {};
  return text.substr(at - back, length);
}

Seen seenIn(const std::string& text) {
  Seen seen;
  seen.mail = fromMarker(text, "@example.com", 10, 22);
  seen.iban = fromMarker(text, "XX00", 0, 24);
  const size_t word = text.find("=?UTF-8?Q?");
  const size_t end = word == std::string::npos ? word : text.find("?=", word + 10);
  if (end != std::string::npos) seen.word = text.substr(word, end + 2 - word);
  return seen;
}

std::string withoutSpaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

std::string percentAt(std::string text) {
  const size_t at = text.find('@');
  return at == std::string::npos ? text : text.replace(at, 1, "%40");
}

// Answers with the text `write` makes of the pseudonyms in the user's
// message, whole or streamed in pieces of five bytes.
struct WritingProvider {
  std::function<std::string(const Seen&)> write;
  Seen seen;

  std::string respond(const Request& request) {
    const json body = json::parse(request.body());
    const Protocol protocol = body.contains("input")              ? Protocol::OpenAiResponses
                              : body.contains("max_tokens")       ? Protocol::AnthropicMessages
                                                                  : Protocol::OpenAiChat;
    seen = seenIn(userTextOf(protocol, body));
    const std::string text = write(seen);
    if (!body.value("stream", false)) return rawResponse(200, "application/json", wholeAnswer(protocol, text));
    for (const shapes::Shape& shape : shapes::shapes()) {
      if (shape.protocol != protocol) continue;
      return rawResponse(200, "text/event-stream", shapes::answerOf(shape, shapes::piecesOf(text, 5), {}));
    }
    return rawResponse(500, "text/plain", "no shape");
  }
};

// Each row: what the model writes of the pseudonyms, and what the client
// must read.
TEST(VelmoradRestoreWritings, ValuesComeBackInTheWritingTheModelGivesTheirPseudonyms) {
  struct Row {
    const char* name;
    std::function<std::string(const Seen&)> written;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"IBAN in fours as sent", [](const Seen& s) { return "IBAN " + s.iban + "."; }, "IBAN " + kIban + "."},
      {"IBAN compact in a search of a dump",
       [](const Seen& s) { return "grep -n '" + withoutSpaces(s.iban) + "' backup/dump.sql"; },
       "grep -n '" + kIbanCompact + "' backup/dump.sql"},
      {"address in a URL's query",
       [](const Seen& s) { return "https://crm.firma.de/find?mail=" + percentAt(s.mail) + "&all=1"; },
       "https://crm.firma.de/find?mail=" + percentAt(kMail) + "&all=1"},
      {"address before _invoice.pdf", [](const Seen& s) { return "Open " + s.mail + "_invoice.pdf now"; },
       "Open " + kMail + "_invoice.pdf now"},
      {"address before -backup", [](const Seen& s) { return "cp " + s.mail + "-backup /tmp"; },
       "cp " + kMail + "-backup /tmp"},
      {"address before a digit", [](const Seen& s) { return "Folder " + s.mail + "2 holds it"; },
       "Folder " + kMail + "2 holds it"},
      {"compact IBAN before -backup.sql", [](const Seen& s) { return withoutSpaces(s.iban) + "-backup.sql"; },
       kIbanCompact + "-backup.sql"},
      {"name in a header's encoded word", [](const Seen& s) { return "From: " + s.word + " <post@firma.de>"; },
       "From: " + kWord + " <post@firma.de>"},
  };

  TempDir dir;
  WritingProvider provider;
  FakeUpstream upstream(answerEach([&](const Request& request) { return provider.respond(request); }));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  for (const Protocol protocol : {Protocol::AnthropicMessages, Protocol::OpenAiChat, Protocol::OpenAiResponses}) {
    for (const bool stream : {false, true}) {
      for (const Row& row : rows) {
        SCOPED_TRACE(targetOf(protocol) + (stream ? ", streamed, " : ", whole, ") + row.name);
        provider.write = row.written;
        TestClient client(protocol == Protocol::AnthropicMessages ? running.anthropic : running.openai);
        client.send(makePost(targetOf(protocol), requestOf(protocol, kAsk, stream)));
        const auto answer = client.receive();
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->result_int(), 200) << answer->body();
        // The IBAN left in fours, like the user's.
        EXPECT_EQ(provider.seen.iban.substr(0, 10), "XX00 VELM ") << provider.seen.iban;
        EXPECT_FALSE(provider.seen.mail.empty());
        EXPECT_FALSE(provider.seen.word.empty());
        EXPECT_EQ(provider.seen.word.find("J=C3=BCrgen"), std::string::npos) << provider.seen.word;
        const std::string got = stream ? shapes::assemble(answer->body()).text
                                       : wholeTextOf(protocol, json::parse(answer->body()));
        EXPECT_EQ(got, row.expected);
      }
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// A provider that streams the text `write` makes of the pseudonyms it was
// sent and then closes the connection without ending the stream.
struct CuttingProvider {
  const shapes::Shape* shape = nullptr;
  std::function<std::string(const Seen&)> write;

  std::string bytes(const Request& request) {
    const json body = json::parse(request.body());
    const std::string text = write(seenIn(userTextOf(shape->protocol, body)));
    // The opening events: Anthropic's message and block starts, the
    // Responses creation; a chat stream has none.
    const std::string skeleton = shape->answer({}, "", {}, "");
    const size_t openings = shape->protocol == Protocol::AnthropicMessages ? 2
                            : shape->protocol == Protocol::OpenAiChat    ? 0
                                                                         : 1;
    size_t opening = 0;
    for (size_t k = 0; k < openings; ++k) opening = skeleton.find("\n\n", opening) + 2;
    std::string events = skeleton.substr(0, opening);
    for (const std::string& piece : shapes::piecesOf(text, 5)) events += shape->text(piece);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk(events);
  }
};

// The client reads what came before the cut, a pseudonym whole at the cut
// restored, and never the piece of one the cut fell in.
TEST(VelmoradRestoreWritings, AStreamCutInsideAPseudonymHandsTheClientNoPieceOfIt) {
  struct Row {
    const char* name;
    std::function<std::string(const Seen&)> written;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"cut inside an address", [](const Seen& s) { return "Mail an " + s.mail.substr(0, 15); }, "Mail an "},
      {"cut inside a grouped IBAN", [](const Seen& s) { return "IBAN: " + s.iban.substr(0, 12); }, "IBAN: "},
      {"cut right after an address", [](const Seen& s) { return "Mail an " + s.mail; }, "Mail an " + kMail},
  };
  CuttingProvider provider;
  FakeUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
    if (std::optional<Request> request = co_await conn.readRequest()) co_await conn.write(provider.bytes(*request));
  });
  TempDir dir;
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  for (const shapes::Shape& shape : shapes::shapes()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(shape.name) + ", " + row.name);
      provider.shape = &shape;
      provider.write = row.written;
      TestClient client(shape.protocol == Protocol::AnthropicMessages ? running.anthropic : running.openai);
      client.send(makePost(targetOf(shape.protocol), requestOf(shape.protocol, kAsk, true)));
      const auto answer = client.receive();
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->result_int(), 200) << answer->body();
      EXPECT_EQ(shapes::assemble(answer->body()).text, row.expected) << answer->body();
      EXPECT_NE(answer->body().find("cut short"), std::string::npos) << answer->body();
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// A mail file read with line numbers, in quoted-printable: the phone number
// a soft line break splits leaves pseudonymised whole, and the break and
// the next line's number stay where they were.
TEST(VelmoradRestoreWritings, AValueSplitBySoftLineBreakInANumberedMailKeepsTheLines) {
  const std::string mail =
      "     1\tFrom: Lena Hoffmann <lena.hoffmann@firma.de>\n"
      "     2\tContent-Type: text/plain; charset=UTF-8\n"
      "     3\tContent-Transfer-Encoding: quoted-printable\n"
      "     4\t\n"
      "     5\tGr=C3=BC=C3=9Fe, bitte ruf mich zur=C3=BCck unter +49 89 54=\n"
      "     6\t 32 10 98.\n"
      "     7\tDanke!\n";
  TempDir dir;
  const tools::WireProtocol* current = nullptr;
  FakeUpstream upstream(answerEach([&](const Request&) { return tools::toolCallAnswer(*current, "{}", false); }));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  const tools::WireProtocol protocols[] = {tools::anthropic(), tools::chat(), tools::responses()};
  for (const tools::WireProtocol& protocol : protocols) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(protocol.name) + (stream ? ", streamed" : ", whole"));
      current = &protocol;
      const auto answer = tools::sendThrough(running, upstream, protocol,
                                             protocol.request("{\"file_path\": \"inbox/42.eml\"}", mail, stream));
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->result_int(), 200) << answer->body();
      const json body = json::parse(upstream.requests().back().body());
      const std::string sent = protocol.name == std::string("anthropic")
                                   ? body["messages"][2]["content"][0]["content"].get<std::string>()
                               : protocol.name == std::string("chat") ? body["messages"][2]["content"].get<std::string>()
                                                                      : body["input"][2]["output"].get<std::string>();
      for (const std::string original : {"+49 89 54", "32 10 98", "Lena Hoffmann", "lena.hoffmann"}) {
        EXPECT_EQ(sent.find(original), std::string::npos) << original << " left in\n" << sent;
      }
      // Every line keeps its number, and the soft break its place at the
      // end of line 5.
      for (const std::string line : {"     1\tFrom: ", "\n     2\t", "\n     3\t", "\n     4\t\n     5\tGr=C3=BC=C3=9Fe",
                                      "=\n     6\t", "\n     7\tDanke!\n"}) {
        EXPECT_NE(sent.find(line), std::string::npos) << line << " lost in\n" << sent;
      }
      EXPECT_EQ(sent.find("=\n     6\t"), sent.find("\n     6\t") - 1) << sent;
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

}  // namespace velmorad_restore_writings_test
}  // namespace velmora
