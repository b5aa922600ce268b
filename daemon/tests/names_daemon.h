#pragma once

// The real velmorad protecting with the name lists (--protect --names) in
// front of a provider that echoes the last user message, and conversations
// played through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "detect/text_split.h"

namespace velmora::daemon_test {

using nlohmann::json;

// The last user message's text as the provider received it.
inline std::string lastUserText(const Request& request) {
  const json body = json::parse(request.body());
  return body["messages"].back()["content"].get<std::string>();
}

// Answers with the last user message as it arrived, so that the client gets
// it back restored: whole, or as an event stream in pieces of up to 5 bytes,
// so that pseudonyms reach the client split across events.
inline std::string echoAnswer(const Request& request) {
  const std::string text = lastUserText(request);
  if (json::parse(request.body()).value("stream", false)) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string& event : anthropicEvents(textPieces(text, 5))) out += chunk(event);
    return out + "0\r\n\r\n";
  }
  const json answer = {{"id", "msg_1"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", "claude-sonnet-4-5"},
                       {"content", json::array({{{"type", "text"}, {"text", text}}})},
                       {"stop_reason", "end_turn"},
                       {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  return rawResponse(200, "application/json", answer.dump());
}

// A daemon protecting with the name lists, in front of an echoing provider;
// it can be stopped and started again on the same state.
struct NamesDaemon {
  NamesDaemon() { start(); }

  void start() {
    daemon.emplace(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
    running = readRunning(*daemon, dir, kProtectEnd);
  }
  void restart() {
    ASSERT_EQ(daemon->terminate(), 0);
    daemon.reset();
    start();
  }

  // Sends the messages (user and assistant alternating) and returns the
  // answer's text, asked for whole or streamed; the request as the provider
  // read it is the upstream's last.
  std::string send(const std::vector<std::string>& texts, bool stream = false) {
    json messages = json::array();
    for (size_t k = 0; k < texts.size(); ++k) {
      messages.push_back({{"role", k % 2 == 0 ? "user" : "assistant"}, {"content", texts[k]}});
    }
    json body = {{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", messages}};
    if (stream) body["stream"] = true;
    TestClient client(running.anthropic);
    client.send(makePost("/v1/messages", body.dump()));
    const auto answer = client.receive();
    if (!answer || answer->result_int() != 200) {
      ADD_FAILURE() << (answer ? answer->body() : std::string("no answer"));
      return {};
    }
    return stream ? assembledText(answer->body()) : messageText(answer->body());
  }

  // Every message's text of the provider's last request.
  std::vector<std::string> sentMessages() const {
    std::vector<std::string> out;
    if (upstream.requests().empty()) return {""};
    const json body = json::parse(upstream.requests().back().body());
    for (const json& m : body["messages"]) out.push_back(m["content"]);
    return out;
  }

  TempDir dir;
  FakeUpstream upstream{answerEach(echoAnswer)};
  std::optional<Daemon> daemon;
  Running running;
};

// Whether `word` stands in `text` as a word of its own.
inline bool holdsWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const auto letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80) != 0; };
    const bool before = at > 0 && letter(text[at - 1]);
    const bool after = at + word.size() < text.size() && letter(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// The words of a pseudonym, split at spaces.
inline std::vector<std::string> wordsOf(const std::string& text) {
  const std::vector<std::string_view> words = splitAt(text, ' ');
  return {words.begin(), words.end()};
}

// Plays the turns as one conversation, each answer (the echo of its turn)
// joining it; an empty turn restarts the daemon. Every message sent again
// goes out byte for byte as it went the first time, every answer gives its
// turn back as written (asked for streamed too where `stream`), and no word
// of `gone` met so far nor a numbered token goes out. Returns every message
// as it went out first.
inline std::vector<std::string> playConversation(NamesDaemon& setup, const std::vector<std::string>& turns,
                                          const std::vector<std::string>& gone, bool stream = false) {
  std::vector<std::string> texts;  // the conversation as the client holds it
  std::vector<std::string> first;  // each message as it went out first
  for (const std::string& turn : turns) {
    if (turn.empty()) {
      setup.restart();
      if (setup.running.anthropic == 0) ADD_FAILURE() << setup.running.banner;
      continue;
    }
    SCOPED_TRACE(turn);
    texts.push_back(turn);
    for (const bool streamed : {false, true}) {
      if (streamed && !stream) break;
      SCOPED_TRACE(streamed ? "streamed" : "whole");
      EXPECT_EQ(setup.send(texts, streamed), turn);
      const std::vector<std::string> sent = setup.sentMessages();
      if (sent.size() != texts.size()) {
        ADD_FAILURE() << sent.size() << " messages went out for " << texts.size();
        return first;
      }
      for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(sent[k], first[k]) << "message " << k;
      if (streamed) {
        EXPECT_EQ(sent.back(), first.back());
        continue;
      }
      // A pseudonym chosen before a name was met may happen to be a word
      // of it; only the names met so far are kept from the provider.
      for (const std::string& word : gone) {
        const bool met =
            std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return holdsWord(t, word); });
        if (met) {
          EXPECT_FALSE(holdsWord(sent.back(), word)) << sent.back();
        }
      }
      EXPECT_FALSE(std::regex_search(sent.back(), std::regex("-[0-9]"))) << sent.back();
      first.push_back(sent.back());
    }
    texts.push_back(turn);
    first.push_back(first.back());  // the answer is the echo of the last message
  }
  return first;
}

}  // namespace velmora::daemon_test
