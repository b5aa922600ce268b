// Coded values (an address, a phone number, an IBAN, an IP address) as a
// model writes them back, against the real velmorad --protect --names and a
// fake provider on 127.0.0.1, whole and streamed, in all three protocols:
// the client reads the real values in the writings models use, the
// provider's own text stays where a pseudonym only makes up part of a
// longer token, and an error answer or error event that quotes the request
// shows the user the real values, after any text held before it.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "observe/sse_codec.h"
#include "protect/tests/provider_stream_shapes.h"

namespace velmora {
namespace velmorad_coded_restore_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::provider_stream_test;
using nlohmann::json;
using records_test::TempDir;

const std::string kMail = "hans.mueller@firma.de";
const std::string kPhone = "+49 30 1234567";
const std::string kIban = "DE89370400440532013000";
const std::string kIp = "85.214.132.117";
const std::string kCard = "4111 1111 1111 1111";
const std::string kAsk =
    "Mail " + kMail + ", Telefon " + kPhone + ", IBAN " + kIban + ", Server " + kIp + ", Karte " + kCard + ".";

// The pseudonyms the provider was sent, or the originals.
struct Values {
  std::string mail;
  std::string phone;
  std::string iban;
  std::string ip;
  std::string card;
};
const Values kOriginals{kMail, kPhone, kIban, kIp, kCard};

std::string firstMatch(const std::string& text, const char* pattern) {
  std::smatch found;
  return std::regex_search(text, found, std::regex(pattern)) ? found.str() : std::string();
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string capitalFirst(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// The address with its domain in capitals, or with a capital first there.
std::string domainInCapitals(const std::string& mail) {
  const size_t at = mail.find('@');
  return mail.substr(0, at + 1) + upper(mail.substr(at + 1));
}
std::string domainWithACapital(const std::string& mail) {
  const size_t at = mail.find('@');
  return mail.substr(0, at + 1) + capitalFirst(mail.substr(at + 1));
}

std::string spacesAs(const std::string& text, const std::string& separator) {
  std::string out;
  for (const char c : text) out += c == ' ' ? separator : std::string(1, c);
  return out;
}

std::string groupedInFours(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += 4) out += (at > 0 ? " " : "") + text.substr(at, 4);
  return out;
}

// What a client sends and where, per protocol.
struct Client {
  std::string target;
  std::function<std::string(bool stream)> request;
  std::function<std::string(const json& body)> userText;
  // A whole answer with this text, and the text a client reads from one.
  std::function<std::string(const std::string& text)> whole;
  std::function<std::string(const json& body)> wholeText;
  // The provider's error body quoting the request, and its error event.
  std::function<std::string(const std::string& message)> errorBody;
  std::function<std::string(const std::string& message)> errorEvent;
};

Client clientFor(Protocol protocol) {
  switch (protocol) {
    case Protocol::AnthropicMessages:
      return {"/v1/messages",
              [](bool stream) {
                return json{{"model", "claude-sonnet-4-5"},
                            {"max_tokens", 64},
                            {"stream", stream},
                            {"messages", {{{"role", "user"}, {"content", kAsk}}}}}
                    .dump();
              },
              [](const json& body) { return body["messages"][0]["content"].get<std::string>(); },
              [](const std::string& text) {
                return json{{"id", "msg_1"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"model", "claude-sonnet-4-5"},
                            {"content", {{{"type", "text"}, {"text", text}}}},
                            {"stop_reason", "end_turn"},
                            {"usage", {{"input_tokens", 9}, {"output_tokens", 9}}}}
                    .dump();
              },
              [](const json& body) { return body["content"][0]["text"].get<std::string>(); },
              [](const std::string& message) {
                return json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}}
                    .dump();
              },
              [](const std::string& message) {
                return "event: error\ndata: " +
                       json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", message}}}}.dump() +
                       "\n\n";
              }};
    case Protocol::OpenAiChat:
      return {"/v1/chat/completions",
              [](bool stream) {
                return json{
                    {"model", "gpt-4o"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", kAsk}}}}}
                    .dump();
              },
              [](const json& body) { return body["messages"][0]["content"].get<std::string>(); },
              [](const std::string& text) {
                return json{{"id", "chatcmpl-1"},
                            {"object", "chat.completion"},
                            {"model", "gpt-4o"},
                            {"choices",
                             {{{"index", 0},
                               {"message", {{"role", "assistant"}, {"content", text}}},
                               {"finish_reason", "stop"}}}},
                            {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 9}, {"total_tokens", 18}}}}
                    .dump();
              },
              [](const json& body) { return body["choices"][0]["message"]["content"].get<std::string>(); },
              [](const std::string& message) {
                return json{{"error",
                             {{"message", message},
                              {"type", "invalid_request_error"},
                              {"param", nullptr},
                              {"code", nullptr}}}}
                    .dump();
              },
              [](const std::string& message) {
                return "data: " + json{{"error", {{"message", message}, {"type", "server_error"}}}}.dump() + "\n\n";
              }};
    default:
      return {"/v1/responses",
              [](bool stream) {
                return json{{"model", "gpt-4o"}, {"stream", stream}, {"input", {{{"role", "user"}, {"content", kAsk}}}}}
                    .dump();
              },
              [](const json& body) { return body["input"][0]["content"].get<std::string>(); },
              [](const std::string& text) {
                return json{{"id", "resp_1"},
                            {"object", "response"},
                            {"status", "completed"},
                            {"model", "gpt-4o"},
                            {"output",
                             {{{"type", "message"},
                               {"id", "msg_1"},
                               {"role", "assistant"},
                               {"content", {{{"type", "output_text"}, {"text", text}}}}}}},
                            {"usage", {{"input_tokens", 9}, {"output_tokens", 9}, {"total_tokens", 18}}}}
                    .dump();
              },
              [](const json& body) { return body["output"][0]["content"][0]["text"].get<std::string>(); },
              [](const std::string& message) {
                return json{{"error",
                             {{"message", message},
                              {"type", "invalid_request_error"},
                              {"param", nullptr},
                              {"code", nullptr}}}}
                    .dump();
              },
              [](const std::string& message) {
                return "event: error\ndata: " +
                       json{{"type", "error"}, {"code", "server_error"}, {"message", message}, {"sequence_number", 7}}
                           .dump() +
                       "\n\n";
              }};
  }
}

// The error message a client reads from a stream's error event.
std::string streamedError(std::string_view stream) {
  SseParser parser;
  std::vector<SseBlock> blocks = parser.feed(stream);
  if (auto last = parser.finish()) blocks.push_back(std::move(*last));
  for (const SseBlock& block : blocks) {
    const SseEvent event = parseSseBlock(block);
    if (event.data.empty()) continue;
    const json data = json::parse(event.data.front(), nullptr, false);
    if (!data.is_object()) continue;
    if (data.contains("error") && data["error"].is_object()) return data["error"].value("message", "");
    if (data.value("type", "") == "error") return data.value("message", "");
  }
  return {};
}

// The provider: reads the pseudonyms it was sent, then answers as told.
struct Provider {
  const Shape* shape = nullptr;
  const Client* client = nullptr;
  std::function<std::string(const Values& pseudonyms)> text;
  size_t pieceSize = 5;  // bytes of text per streamed event
  bool dataOverLines = false;  // each event's JSON broken over several data lines
  enum class Answer { Text, ErrorStatus, ErrorEvent } answer = Answer::Text;
  Values seen;

  std::string respond(const Request& request) {
    const json body = json::parse(request.body());
    const std::string user = client->userText(body);
    seen = {firstMatch(user, R"(user\d{6}@example\.com)"), firstMatch(user, R"(\+1 555 01\d\d)"),
            firstMatch(user, R"(XX00VELM\d{12})"), firstMatch(user, R"(192\.0\.2\.\d+)"),
            firstMatch(user, R"(4000 0000 0000 \d{4})")};
    const std::string said = text(seen);
    if (answer == Answer::ErrorStatus) return rawResponse(400, "application/json", client->errorBody(said));
    if (!body.value("stream", false)) return rawResponse(200, "application/json", client->whole(said));
    std::string stream;
    if (answer == Answer::ErrorEvent) {
      // Text streams until the provider fails, the last piece perhaps held.
      // The opening events: Anthropic's message and block starts, the
      // Responses creation; a chat stream has none.
      const std::string skeleton = shape->answer({}, "", {}, "");
      const size_t openings = shape->protocol == Protocol::AnthropicMessages ? 2
                              : shape->protocol == Protocol::OpenAiChat    ? 0
                                                                           : 1;
      size_t opening = 0;
      for (size_t k = 0; k < openings; ++k) opening = skeleton.find("\n\n", opening) + 2;
      stream = skeleton.substr(0, opening);
      for (const std::string& piece : piecesOf(said, pieceSize)) stream += shape->text(piece);
      stream += client->errorEvent(said);
    } else {
      stream = answerOf(*shape, piecesOf(said, pieceSize), {});
    }
    if (dataOverLines) stream = dataOverSeveralLines(stream);
    return rawResponse(200, "text/event-stream", stream);
  }
};

struct ProtectingDaemon {
  TempDir dir;
  Provider provider;
  FakeUpstream upstream{answerEach([this](const Request& request) { return provider.respond(request); })};
  Daemon process{dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"})};
  Running running = readRunning(process, dir, kProtectEnd);

  std::optional<Response> ask(const Shape& shape, const Client& client, bool stream) {
    provider.shape = &shape;
    provider.client = &client;
    TestClient test(shape.protocol == Protocol::AnthropicMessages ? running.anthropic : running.openai);
    test.send(makePost(client.target, client.request(stream)));
    return test.receive();
  }

  // The text the client reads, whole or streamed.
  std::string text(const Shape& shape, const Client& client, bool stream) {
    const auto answer = ask(shape, client, stream);
    if (!answer || answer->result_int() != 200) {
      ADD_FAILURE() << (answer ? answer->body() : "no answer");
      return {};
    }
    if (stream) return assemble(answer->body()).text;
    return client.wholeText(json::parse(answer->body()));
  }

  // Every pseudonym was one of the shapes the provider looks for.
  void expectSeen() const {
    EXPECT_FALSE(provider.seen.mail.empty());
    EXPECT_FALSE(provider.seen.phone.empty());
    EXPECT_FALSE(provider.seen.iban.empty());
    EXPECT_FALSE(provider.seen.ip.empty());
    EXPECT_FALSE(provider.seen.card.empty());
  }
};

struct Writing {
  const char* name;
  // The text the provider writes from the pseudonyms it saw, and the text
  // the client must read.
  std::function<std::string(const Values& seen)> text;
  std::function<std::string(const Values& seen)> expected;
};

void expectTable(ProtectingDaemon& velmorad, const std::vector<Writing>& table) {
  for (const Shape& shape : shapes()) {
    const Client client = clientFor(shape.protocol);
    for (const bool stream : {false, true}) {
      for (const Writing& row : table) {
        SCOPED_TRACE(std::string(shape.name) + (stream ? ", streamed, " : ", whole, ") + row.name);
        velmorad.provider.text = row.text;
        const std::string got = velmorad.text(shape, client, stream);
        velmorad.expectSeen();
        EXPECT_EQ(got, row.expected(velmorad.provider.seen));
      }
    }
  }
}

// The writings models give coded values: the real value comes back in the
// same writing where its own allows that, else as the user wrote it.
TEST(VelmoradCodedRestore, CodedValuesComeBackInTheWritingsModelsGiveThem) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  // The same writing of the pseudonyms and of the originals.
  const auto same = [](const char* name, std::function<std::string(const Values& v)> text) {
    return Writing{name, text, [text](const Values&) { return text(kOriginals); }};
  };
  const auto call = [](const std::string& number) { return "Call " + number + " today."; };
  const std::vector<Writing> table = {
      same("as sent", [](const Values& v) { return "Mail " + v.mail + ", IBAN " + v.iban + ", IP " + v.ip + "."; }),
      same("IBAN in groups of four", [](const Values& v) { return "Die IBAN lautet " + groupedInFours(v.iban) + "."; }),
      same("address in capitals", [](const Values& v) { return "MAIL: " + upper(v.mail) + "!"; }),
      same("address with a capital first", [](const Values& v) { return capitalFirst(v.mail) + " is the address."; }),
      same("phone without spaces", [&](const Values& v) { return call(spacesAs(v.phone, "")); }),
      same("phone with hyphens", [&](const Values& v) { return call(spacesAs(v.phone, "-")); }),
      same("phone with dots", [&](const Values& v) { return call(spacesAs(v.phone, ".")); }),
      same("card without spaces", [](const Values& v) { return "Card " + spacesAs(v.card, "") + "."; }),
      same("card with hyphens", [](const Values& v) { return "Card " + spacesAs(v.card, "-") + "."; }),
      same("card with dots", [](const Values& v) { return "Card " + spacesAs(v.card, ".") + "."; }),
      {"IBAN in small letters", [](const Values& v) { return "IBAN " + lower(v.iban) + "."; },
       [](const Values&) { return "IBAN " + kIban + "."; }},
      {"IBAN in small letters grouped in fours", [](const Values& v) { return "IBAN " + lower(groupedInFours(v.iban)); },
       [](const Values&) { return "IBAN " + groupedInFours(kIban); }},
      // The original has no writing like these: it comes back as written.
      {"phone with the area code in brackets",
       [&](const Values& v) {
         return call(v.phone.substr(0, 2) + " (" + v.phone.substr(3, 3) + ")" + v.phone.substr(6));
       },
       [&](const Values&) { return call(kPhone); }},
      {"address with a capital first in both parts",
       [](const Values& v) { return "Write to " + capitalFirst(domainWithACapital(v.mail)) + "."; },
       [](const Values&) { return "Write to " + kMail + "."; }},
      {"address with its domain in capitals",
       [](const Values& v) { return "<" + domainInCapitals(v.mail) + ">"; },
       [](const Values&) { return "<" + kMail + ">"; }},
      {"phone with a hyphen before the last group",
       [&](const Values& v) { return call(v.phone.substr(0, 6) + "-" + v.phone.substr(7)); },
       [&](const Values&) { return call(kPhone); }},
  };
  expectTable(velmorad, table);
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

// An event whose JSON stands on several data lines is one event: the client
// reads the real values in it, and the exchange is metered and complete.
TEST(VelmoradCodedRestore, EventDataOverSeveralLinesIsRestoredAndMetered) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  velmorad.provider.dataOverLines = true;
  velmorad.provider.text = [](const Values& v) { return "Mail " + v.mail + ", IBAN " + v.iban + ", IP " + v.ip + "."; };
  const std::string expected = "Mail " + kMail + ", IBAN " + kIban + ", IP " + kIp + ".";
  for (const Shape& shape : shapes()) {
    const Client client = clientFor(shape.protocol);
    for (const size_t pieceSize : {size_t{5}, size_t{1000}}) {
      SCOPED_TRACE(std::string(shape.name) + ", pieces of " + std::to_string(pieceSize));
      velmorad.provider.pieceSize = pieceSize;
      const auto answer = velmorad.ask(shape, client, true);
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->result_int(), 200u);
      const Assembled read = assemble(answer->body());
      EXPECT_EQ(read.text, expected) << answer->body();
      EXPECT_TRUE(read.allUtf8);
      velmorad.expectSeen();
      const json turns = controlJson(velmorad.running, "/v1/turns?limit=1")["turns"];
      ASSERT_EQ(turns.size(), 1u);
      EXPECT_TRUE(turns[0]["reason"].is_null()) << turns[0];
      EXPECT_TRUE(turns[0]["error_message"].is_null()) << turns[0];
      // The Anthropic shape opens a tool block in an event read only whole.
      EXPECT_EQ(turns[0]["tool_calls"], shape.protocol == Protocol::AnthropicMessages ? 1 : 0) << turns[0];
    }
  }
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

// A pseudonym that only makes up part of a longer token is the provider's
// own text: a digit, a letter or an address's own characters continue it.
// The whole IP address beside it comes back.
TEST(VelmoradCodedRestore, APseudonymInsideALongerTokenStaysAsTheProviderWroteIt) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  const auto kept = [](const char* name, std::function<std::string(const Values& seen)> token) {
    return Writing{name, [token](const Values& v) { return token(v) + " / " + v.ip; },
                   [token](const Values& v) { return token(v) + " / " + kIp; }};
  };
  const std::vector<Writing> table = {
      kept("IP followed by a digit", [](const Values& p) { return p.ip + "0"; }),
      kept("IP after a digit", [](const Values& p) { return "1" + p.ip; }),
      kept("IP followed by a dot and more", [](const Values& p) { return p.ip + ".5"; }),
      kept("address after a letter", [](const Values& p) { return "x" + p.mail; }),
      kept("address after a dot", [](const Values& p) { return "a." + p.mail; }),
      kept("address with a longer domain", [](const Values& p) { return p.mail + ".org"; }),
      kept("address in mixed case after a letter", [](const Values& p) { return "x" + domainInCapitals(p.mail); }),
      kept("address in mixed case with a longer domain",
           [](const Values& p) { return capitalFirst(domainWithACapital(p.mail)) + ".org"; }),
      kept("IBAN followed by digits", [](const Values& p) { return p.iban + "12"; }),
      kept("IBAN followed by a letter", [](const Values& p) { return p.iban + "X"; }),
      kept("phone followed by a digit", [](const Values& p) { return p.phone + "9"; }),
  };
  expectTable(velmorad, table);
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

// A provider's error that quotes the request shows the user the real
// values: an error answer of any status, and an error event in a stream,
// which comes after the text held before it.
TEST(VelmoradCodedRestore, ErrorsThatQuoteTheRequestShowTheRealValues) {
  ProtectingDaemon velmorad;
  ASSERT_NE(velmorad.running.anthropic, 0) << velmorad.running.banner;
  const auto quote = [](const Values& v) {
    return "Could not process: Please write to " + v.mail + ", phone " + v.phone + ", IBAN " + v.iban;
  };
  velmorad.provider.text = quote;
  for (const Shape& shape : shapes()) {
    const Client client = clientFor(shape.protocol);
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (stream ? ", streamed request" : ", whole request") + ", status 400");
      velmorad.provider.answer = Provider::Answer::ErrorStatus;
      const auto answer = velmorad.ask(shape, client, stream);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), 400u);
      const json body = json::parse(answer->body(), nullptr, false);
      ASSERT_TRUE(body.is_object()) << answer->body();
      EXPECT_EQ(body["error"]["message"], quote(kOriginals));
      velmorad.expectSeen();
    }
    // The event arrives while the stream holds the start of a pseudonym:
    // the text goes out whole before the error.
    for (const size_t pieceSize : {size_t{4}, size_t{1000}}) {
      SCOPED_TRACE(std::string(shape.name) + ", error event after pieces of " + std::to_string(pieceSize));
      velmorad.provider.answer = Provider::Answer::ErrorEvent;
      velmorad.provider.pieceSize = pieceSize;
      velmorad.provider.text = [&](const Values& v) { return "Hi " + quote(v) + " " + v.mail.substr(0, 6); };
      const auto answer = velmorad.ask(shape, client, true);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), 200u);
      const std::string& out = answer->body();
      const std::string said = "Hi " + quote(kOriginals) + " " + velmorad.provider.seen.mail.substr(0, 6);
      EXPECT_EQ(streamedError(out), said);
      // Everything before the error event is the text, in order.
      const size_t error = out.find("rror");
      ASSERT_NE(error, std::string::npos) << out;
      EXPECT_EQ(assemble(out.substr(0, out.rfind("\n\n", error) + 2)).text, said) << out;
      velmorad.provider.text = quote;
    }
    velmorad.provider.pieceSize = 5;
  }
  velmorad.provider.answer = Provider::Answer::Text;
  EXPECT_EQ(velmorad.process.terminate(), 0);
  EXPECT_EQ(velmorad.process.errorText(), "");
}

}  // namespace velmorad_coded_restore_test
}  // namespace velmora
