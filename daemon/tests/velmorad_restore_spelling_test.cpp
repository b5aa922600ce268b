// An agent reads a JSON file written with \u escapes and then edits it,
// quoting a line of the file in the tool call. Against the real velmorad
// --protect --names and a fake provider on 127.0.0.1, in all three
// protocols, whole and streamed: the line the provider quotes with
// pseudonyms reaches the client as the file has it, escapes and all, so
// that the edit finds its line; and the history the client re-sends
// holding that restored line goes out as it went the first time, never
// refused, across a restart too.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon/tests/tool_json_exchange.h"
#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_restore_spelling_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::tool_json_exchange;
using nlohmann::json;
using records_test::TempDir;

const std::string kReadArguments = R"({"file_path": "/srv/crm/kunden.json"})";

// The contact's value as files write it: escaped by a JSON writer that
// keeps to ASCII and escapes markup, in either hex case, or a URL with
// percent escapes.
struct Writing {
  const char* name;
  std::string value;
};

const Writing kWritings[] = {
    {"lower hex", "Stefan Kr\\u00fcger \\u003cstefan.krueger@crm-nordlicht.de\\u003e"},
    {"upper hex", "Stefan Kr\\u00FCger \\u003Cstefan.krueger@crm-nordlicht.de\\u003E"},
    {"percent", "https://crm-nordlicht.de/kunden?name=Stefan%20Kr%C3%BCger&mail=stefan.krueger%40crm-nordlicht.de"},
};

std::string contactLine(const std::string& key, const std::string& value) {
  return "\"" + key + "\": \"" + value + "\"";
}

std::string fileWith(const std::string& line) {
  return "{\n  \"kunde\": \"CRM-4711\",\n  " + line + ",\n  \"status\": \"aktiv\"\n}\n";
}

// The line of `text` that starts with `"contact`, less its indent and
// trailing comma; empty when there is none.
std::string contactLineIn(const std::string& text) {
  const size_t at = text.find("\"contact");
  if (at == std::string::npos) return {};
  const size_t end = text.find(",\n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The Edit a provider sends for a line it read: the same line under the
// next key.
std::string editArguments(const std::string& seenLine, const std::string& nextKey) {
  const size_t keyEnd = seenLine.find("\":");
  const std::string renamed = "\"" + nextKey + seenLine.substr(keyEnd);
  return json{{"file_path", "/srv/crm/kunden.json"}, {"old_string", seenLine}, {"new_string", renamed}}.dump();
}

const std::string& toolResultIn(const WireProtocol& protocol, const json& body) {
  if (protocol.name == std::string("anthropic")) {
    return body["messages"][2]["content"][0]["content"].get_ref<const std::string&>();
  }
  if (protocol.name == std::string("chat")) return body["messages"][2]["content"].get_ref<const std::string&>();
  return body["input"][2]["output"].get_ref<const std::string&>();
}

// The old_string of the earlier call in a request built by the protocol.
std::string sentOldString(const WireProtocol& protocol, const json& body) {
  if (protocol.name == std::string("anthropic")) return body["messages"][1]["content"][0]["input"]["old_string"];
  if (protocol.name == std::string("chat")) {
    return json::parse(body["messages"][1]["tool_calls"][0]["function"]["arguments"].get<std::string>())["old_string"];
  }
  return json::parse(body["input"][1]["arguments"].get<std::string>())["old_string"];
}

// The provider edits the contact line of the file it was shown; shown no
// file, it sends the same Edit again.
struct EditingProvider {
  const WireProtocol* protocol = nullptr;
  bool stream = false;
  std::string seenLine;

  std::string answer(const Request& request) {
    const std::string line = contactLineIn(toolResultIn(*protocol, json::parse(request.body())));
    if (!line.empty()) seenLine = line;
    return toolCallAnswer(*protocol, editArguments(seenLine, "contact2"), stream);
  }
};

TEST(VelmoradRestoreSpelling, QuotedEscapedLineComesBackAsTheFileHasItAndGoesOutAgainUnrefused) {
  TempDir dir;
  EditingProvider provider;
  FakeUpstream upstream(answerEach([&](const Request& request) { return provider.answer(request); }));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  const WireProtocol protocols[] = {anthropic(), chat(), responses()};
  for (const WireProtocol& protocol : protocols) {
    for (const Writing& writing : kWritings) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::string(protocol.name) + ", " + writing.name + (stream ? ", streamed" : ", whole"));
        provider.protocol = &protocol;
        provider.stream = stream;
        const std::string line = contactLine("contact", writing.value);
        const auto answer = sendThrough(running, upstream, protocol,
                                        protocol.request(kReadArguments, fileWith(line), stream));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->result_int(), 200) << answer->body();
        // The provider saw the line pseudonymised, in the file's escapes.
        EXPECT_EQ(provider.seenLine.find("Stefan"), std::string::npos) << provider.seenLine;
        EXPECT_EQ(provider.seenLine.find("stefan.krueger"), std::string::npos) << provider.seenLine;

        std::string restored;
        for (const std::string& got : protocol.arguments(answer->body(), stream)) {
          const json arguments = json::parse(got, nullptr, false);
          ASSERT_TRUE(arguments.is_object()) << got;
          EXPECT_EQ(arguments["old_string"], line) << got;
          EXPECT_EQ(arguments["new_string"], contactLine("contact2", writing.value)) << got;
          restored = got;
        }

        // The next turn holds the Edit as restored and its result: it goes
        // out with the line as the provider wrote it.
        const auto next = sendThrough(running, upstream, protocol,
                                      protocol.request(restored, "The file has been updated.", stream));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->result_int(), 200) << next->body();
        EXPECT_EQ(sentOldString(protocol, json::parse(upstream.requests().back().body())), provider.seenLine);
      }
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

// An agent's session in the Anthropic protocol: it reads the escaped file,
// edits the contact line, reads again, edits again, each turn sending the
// whole history with the tool calls as it got them back, the daemon
// restarting halfway.
struct AgentSession {
  TempDir dir;
  std::string seenLine;  // the contact line of the last file the provider read
  int edits = 0;
  FakeUpstream upstream{answerEach([this](const Request& request) { return answer(request); })};
  std::optional<Daemon> daemon;
  Running running;

  void start() {
    daemon.emplace(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
    running = readRunning(*daemon, dir, kProtectEnd);
  }

  // After a file's content the provider edits its contact line; after an
  // edit's result it reads the file again.
  std::string answer(const Request& request) {
    const json body = json::parse(request.body());
    const json& last = body["messages"].back()["content"];
    const std::string result = last.is_array() ? last[0].value("content", "") : std::string();
    const bool stream = body.value("stream", false);
    const std::string line = contactLineIn(result);
    if (line.empty()) return toolCallAnswer(anthropic(), kReadArguments, stream);
    seenLine = line;
    ++edits;
    return toolCallAnswer(anthropic(), editArguments(line, "contact" + std::to_string(edits + 1)), stream);
  }
};

TEST(VelmoradRestoreSpelling, AgentEditingAnEscapedFileGoesOnTurnAfterTurnAcrossARestart) {
  AgentSession session;
  session.start();
  ASSERT_NE(session.running.anthropic, 0) << session.running.banner;

  std::string file = fileWith(contactLine("contact1", kWritings[0].value));
  json messages = json::array({{{"role", "user"}, {"content", "Bitte korrigiere den Kontakt in /srv/crm/kunden.json."}}});
  std::vector<std::string> firstOut;  // each message as it first went to the provider
  constexpr int kTurns = 12;
  for (int turn = 0; turn < kTurns; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    if (turn == kTurns / 2) {
      ASSERT_EQ(session.daemon->terminate(), 0);
      session.start();
      ASSERT_NE(session.running.anthropic, 0) << session.running.banner;
    }
    // Reads and edits alternate, so each comes whole and streamed.
    const bool stream = turn / 2 % 2 == 1;
    json request = {{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"stream", stream}, {"messages", messages}};
    const auto answer = sendThrough(session.running, session.upstream, anthropic(), request.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->result_int(), 200) << answer->body();

    // Every message sent before goes out as it did the first time.
    const json sent = json::parse(session.upstream.requests().back().body())["messages"];
    ASSERT_EQ(sent.size(), messages.size());
    for (size_t k = 0; k < sent.size(); ++k) {
      if (k < firstOut.size()) {
        EXPECT_EQ(sent[k].dump(), firstOut[k]) << "message " << k;
      } else {
        firstOut.push_back(sent[k].dump());
      }
    }
    EXPECT_EQ(sent.dump().find("Stefan"), std::string::npos);
    EXPECT_EQ(sent.dump().find("stefan.krueger"), std::string::npos);

    // The agent runs the tool call it got and answers with its result.
    const json input = json::parse(anthropic().arguments(answer->body(), stream)[0]);
    std::string result;
    if (input.contains("old_string")) {
      const std::string old = input["old_string"];
      const size_t at = file.find(old);
      ASSERT_NE(at, std::string::npos) << old << "\nnot in\n" << file;
      file.replace(at, old.size(), input["new_string"].get<std::string>());
      result = "The file /srv/crm/kunden.json has been updated.";
    } else {
      result = file;
    }
    const std::string id = "toolu_" + std::to_string(turn);
    messages.push_back({{"role", "assistant"},
                        {"content", json::array({{{"type", "tool_use"},
                                                  {"id", id},
                                                  {"name", input.contains("old_string") ? "Edit" : "Read"},
                                                  {"input", input}}})}});
    messages.push_back(
        {{"role", "user"},
         {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}})}});
  }
  EXPECT_EQ(session.edits, kTurns / 2);
  EXPECT_EQ(file, fileWith(contactLine("contact" + std::to_string(session.edits + 1), kWritings[0].value)));
  EXPECT_EQ(session.daemon->terminate(), 0);
}

}  // namespace velmorad_restore_spelling_test
}  // namespace velmora
