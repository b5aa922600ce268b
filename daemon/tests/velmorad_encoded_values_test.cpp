// Tools hand back values in the encodings of the files they read: JSON
// written with \u escapes shown with line numbers, after a fence or a log
// prefix, in JSON Lines; URLs and .env files with percent escapes; e-mail
// files in quoted-printable with encoded words in their headers. Against
// the real velmorad --protect --names and a fake provider on 127.0.0.1, in
// all three protocols: such a value leaves pseudonymised, written in the
// encoding it stood in, and what surrounds it keeps its spelling. Where the
// rewrite cannot reach a known value's escaped spelling, the request is
// refused rather than sent.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/tests/tool_json_exchange.h"
#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_encoded_values_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::tool_json_exchange;
using nlohmann::json;
using records_test::TempDir;

// The user names the people, so their names are known before the tool
// result is read.
const std::string kUserText =
    "Bitte schreib an J\xC3\xBCrgen Wei\xC3\x9F und J\xC3\xBCrgen M\xC3\xBCller, "
    "Karl-Heinz M\xC3\xBCller liest mit.";

json& userMessageIn(const WireProtocol& protocol, json& body) {
  if (protocol.name == std::string("responses")) return body["input"][0]["content"];
  return body["messages"][0]["content"];
}

json& toolResultIn(const WireProtocol& protocol, json& body) {
  if (protocol.name == std::string("anthropic")) return body["messages"][2]["content"][0]["content"];
  if (protocol.name == std::string("chat")) return body["messages"][2]["content"];
  return body["input"][2]["output"];
}

// A request whose tool result is `result`, as the tool wrote it.
std::string requestWith(const WireProtocol& protocol, const std::string& result) {
  json body = json::parse(protocol.request("{\"path\": \"kunden.json\"}", "", false));
  userMessageIn(protocol, body) = kUserText;
  toolResultIn(protocol, body) = result;
  return body.dump();
}

struct Case {
  const char* name;
  std::string result;                  // the tool's output
  std::vector<std::string> forbidden;  // spellings of originals
  std::vector<std::string> kept;       // spellings around them, unchanged
  std::string jsonAfter;               // a line after this prefix must still be JSON
};

// The lines of `text` that hold `prefix`, each from the end of it on.
std::vector<std::string> linesAfter(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t from = at + prefix.size();
    const size_t end = text.find('\n', from);
    out.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
  }
  return out;
}

const std::string kEscapedRecord =
    "{\"name\": \"J\\u00fcrgen Wei\\u00df\", \"boss\": \"Karl-Heinz M\\u00fcller\"}";
const std::vector<std::string> kEscapedOriginals = {"J\\u00fcrgen", "Wei\\u00df", "M\\u00fcller"};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"line-numbered file read",
       "     1\t" + kEscapedRecord +
           "\n     2\t{\"contact\": \"Kr\\u00fcger \\u003cstefan.krueger@crm-nordlicht.de\\u003e\"}\n",
       {"J\\u00fcrgen", "Wei\\u00df", "M\\u00fcller", "stefan.krueger", "crm-nordlicht"},
       {"     1\t{\"name\": \"", "\", \"boss\": \"", "Kr\\u00fcger \\u003c", "\\u003e\"}"},
       "\t"},
      {"after a markdown fence",
       "```json\n" + kEscapedRecord + "\n```\n",
       kEscapedOriginals,
       {"```json\n{\"name\": \"", "\n```\n"},
       "```json\n"},
      {"after a log prefix",
       "2026-12-14 10:00:01 INFO crm: payload=" + kEscapedRecord,
       kEscapedOriginals,
       {"2026-12-14 10:00:01 INFO crm: payload={\"name\": \""},
       "payload="},
      {"after a byte-order mark",
       "\xEF\xBB\xBF" + kEscapedRecord,
       kEscapedOriginals,
       {"\xEF\xBB\xBF{\"name\": \""},
       "\xEF\xBB\xBF"},
      {"JSON Lines",
       "{\"id\": 1, \"name\": \"J\\u00fcrgen Wei\\u00df\"}\n{\"id\": 2, \"name\": \"J\\u00fcrgen M\\u00fcller\"}\n",
       kEscapedOriginals,
       {"{\"id\": 1, \"name\": \"", "{\"id\": 2, \"name\": \""},
       "\n"},
      {"query string in a log line",
       "10.0.0.7 - - \"GET /crm/find?email=juergen.mueller%40gmx.de&name=J%C3%BCrgen%20M%C3%BCller HTTP/1.1\" 200",
       {"juergen.mueller", "J%C3%BCrgen", "M%C3%BCller"},
       {"\"GET /crm/find?email=", "%40", "&name=", " HTTP/1.1\" 200"},
       ""},
      {".env file",
       "CRM_USER=J%C3%BCrgen%20M%C3%BCller\nCRM_MAIL=juergen.mueller%40gmx.de\nCRM_HOST=crm.internal\n",
       {"juergen.mueller", "J%C3%BCrgen", "M%C3%BCller"},
       {"CRM_USER=", "\nCRM_MAIL=", "\nCRM_HOST=crm.internal\n"},
       ""},
      {"quoted-printable e-mail",
       "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen.mueller@gmx.de>\n"
       "Subject: =?UTF-8?B?QW46IErDvHJnZW4gV2Vpw58=?=\n"
       "Content-Type: text/plain; charset=UTF-8\n"
       "Content-Transfer-Encoding: quoted-printable\n\n"
       "Hallo,\n\nviele Gr=C3=BC=C3=9Fe\nJ=C3=BCrgen M=C3=BCller\nTel. +49 30 1234=\n5678\n",
       {"J=C3=BCrgen", "M=C3=BCller", "juergen.mueller", "QW46IErDvHJnZW4gV2Vpw58=", "1234=\n5678", "12345678"},
       {"From: =?UTF-8?Q?", "?= <", "Subject: =?UTF-8?B?", "Content-Transfer-Encoding: quoted-printable\n\n",
        "viele Gr=C3=BC=C3=9Fe\n", "\nTel. +"},
       ""},
      {"quoted-printable e-mail in Latin-1",
       "From: =?ISO-8859-1?Q?J=FCrgen_M=FCller?= <juergen.mueller@gmx.de>\n"
       "Content-Type: text/plain; charset=ISO-8859-1\n"
       "Content-Transfer-Encoding: quoted-printable\n\n"
       "Viele Gr=FC=DFe\nJ=FCrgen M=FCller\n",
       {"J=FCrgen", "M=FCller", "juergen.mueller"},
       {"From: =?ISO-8859-1?Q?", "?= <", "Viele Gr=FC=DFe\n"},
       ""},
  };
  return all;
}

// Every case's tool result leaves without the original spellings, in the
// encoding it came in, in all three protocols; the user's message too.
TEST(VelmoradEncodedValues, ValuesInEncodedRunsOfToolResultsLeavePseudonymised) {
  TempDir dir;
  const WireProtocol* current = nullptr;
  FakeUpstream upstream(answerEach([&](const Request&) { return toolCallAnswer(*current, "{}", false); }));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  const WireProtocol protocols[] = {anthropic(), chat(), responses()};
  for (const WireProtocol& protocol : protocols) {
    current = &protocol;
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(protocol.name) + ", " + c.name);
      const auto answer = sendThrough(running, upstream, protocol, requestWith(protocol, c.result));
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->result_int(), 200) << answer->body();
      json body = json::parse(upstream.requests().back().body());
      const std::string sent = toolResultIn(protocol, body);
      const std::string user = userMessageIn(protocol, body);
      EXPECT_EQ(user.find("J\xC3\xBCrgen"), std::string::npos) << user;
      for (const std::string& original : c.forbidden) {
        EXPECT_EQ(sent.find(original), std::string::npos) << original << " left in\n" << sent;
      }
      for (const std::string& spelling : c.kept) {
        EXPECT_NE(sent.find(spelling), std::string::npos) << spelling << " lost in\n" << sent;
      }
      if (!c.jsonAfter.empty()) {
        for (const std::string& line : linesAfter(sent, c.jsonAfter)) {
          if (line.empty() || (line[0] != '{' && line[0] != '[')) continue;
          EXPECT_TRUE(json::accept(line)) << line;
          // Written as the line writes its text: ASCII only.
          EXPECT_TRUE(isAscii(line)) << line;
        }
      }
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// A tool result that is a JSON document whose string holds escaped JSON
// after a line number, one JSON text deep or two: the names the user gave
// in clear are known, and their escaped spellings never reach the
// provider. One level deep the string is rewritten; deeper, where the
// rewrite does not read, the egress guard refuses the request.
TEST(VelmoradEncodedValues, AKnownValueEscapedInsideAJsonTextNeverLeavesInClear) {
  TempDir dir;
  const WireProtocol* current = nullptr;
  FakeUpstream upstream(answerEach([&](const Request&) { return toolCallAnswer(*current, "{}", false); }));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  const json oneLevel = {{"path", "kunden.json"}, {"stdout", "     1\t" + kEscapedRecord + "\n"}};
  struct Nesting {
    const char* name;
    std::string result;
    bool forwarded;
  };
  const Nesting nestings[] = {
      {"one level", oneLevel.dump(), true},
      {"two levels", json{{"tool", "read"}, {"result", oneLevel.dump()}}.dump(), false},
  };
  const WireProtocol protocols[] = {anthropic(), chat(), responses()};
  for (const WireProtocol& protocol : protocols) {
    current = &protocol;
    for (const Nesting& nesting : nestings) {
      SCOPED_TRACE(std::string(protocol.name) + ", " + nesting.name);
      const size_t before = upstream.requests().size();
      TestClient client(protocol.target == std::string("/v1/messages") ? running.anthropic : running.openai);
      client.send(makePost(protocol.target, requestWith(protocol, nesting.result)));
      const auto answer = client.receive();
      ASSERT_TRUE(answer);
      if (!nesting.forwarded) {
        EXPECT_EQ(upstream.requests().size(), before);
        EXPECT_NE(answer->body().find("egress guard"), std::string::npos) << answer->body();
        continue;
      }
      ASSERT_EQ(answer->result_int(), 200) << answer->body();
      ASSERT_EQ(upstream.requests().size(), before + 1);
      json body = json::parse(upstream.requests().back().body());
      const json sent = json::parse(toolResultIn(protocol, body).get<std::string>());
      const std::string stdoutText = sent["stdout"];
      for (const std::string& original : kEscapedOriginals) {
        EXPECT_EQ(stdoutText.find(original), std::string::npos) << original << " left in\n" << stdoutText;
      }
      EXPECT_TRUE(stdoutText.starts_with("     1\t{\"name\": \"")) << stdoutText;
      EXPECT_TRUE(json::accept(stdoutText.substr(7))) << stdoutText;
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

}  // namespace velmorad_encoded_values_test
}  // namespace velmora
