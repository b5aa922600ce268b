// The real velmorad in front of a provider that codes its answers although
// it was asked not to, as gateways and self-hosted servers do: gzip and
// deflate answers are metered and restored; one that cannot be decoded never
// reaches the client unrestored.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "proxy/tests/zlib_compress.h"

namespace velmora {
namespace velmorad_content_coding_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

constexpr std::string_view kEmail = "jane.doe@example.com";

using zlib_test::compressed;
using zlib_test::kGzip;
using zlib_test::kRawDeflate;
using zlib_test::kZlib;

// Gzip of the first half of `data`, ended at a block boundary, then bytes
// that start a block of a type deflate does not have: a decoder gives the
// first half and then fails.
std::string brokenGzip(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, kGzip, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size() / 2);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out + std::string(64, '\xff');
}

std::string decompressed(std::string_view data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, windowBits), Z_OK);
  std::string out;
  char piece[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(piece, sizeof piece - z.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// How the provider codes its answer, as the request's X-Test-Coding says.
struct Coding {
  const char* name;
  const char* header;  // the Content-Encoding it names
  int windowBits;      // 0: not a coding zlib knows
};

const Coding kCodings[] = {
    {"gzip", "gzip", kGzip},
    {"x-gzip", "x-gzip", kGzip},
    {"zlib deflate", "deflate", kZlib},
    {"bare deflate", "deflate", kRawDeflate},
};

// Prose of about `size` bytes that compresses about as well as an agent's
// text, with the address in three places.
std::string agentText(size_t size) {
  std::string text;
  for (uint32_t i = 0; text.size() < size; ++i) {
    text += "Step " + std::to_string(i * 2654435761u % 100000) + " of the plan: check file src/module_" +
            std::to_string(i * 40503u % 997) + ".cpp. ";
    if (i == 3 || i == 700 || i == 1400) text += "Then mail " + std::string(kEmail) + " the result. ";
  }
  return text;
}

// The answer's body as the provider builds it before coding: the user's text
// echoed whole, or as a stream of text deltas; usage 12 in and 7 out.
std::string answerBody(const std::string& text, bool stream) {
  if (stream) {
    std::string events;
    for (const std::string& event : anthropicEvents(textPieces(text, 1000))) events += event;
    return events;
  }
  const json answer = {{"id", "msg_1"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", "claude-sonnet-4-5"},
                       {"content", json::array({{{"type", "text"}, {"text", text}}})},
                       {"stop_reason", "end_turn"},
                       {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  return answer.dump();
}

// X-Test-Coding: a coding's name, "br" (bytes no relay decodes), "broken
// gzip" (gzip of the first half, then what is not deflate data) or "cut
// gzip" (gzip without its last 100 bytes). A stream's coded bytes go in chunks of 1000 bytes.
std::string codedAnswer(const Request& request) {
  const json body = json::parse(request.body());
  const bool stream = body.value("stream", false);
  const std::string plain = answerBody(body["messages"].back()["content"].get<std::string>(), stream);
  const std::string name(request["X-Test-Coding"]);
  std::string header = "gzip";
  std::string coded;
  if (name == "br") {
    header = "br";
    coded = "\x1b\x4a\x00\xf8" + plain.substr(0, 100);
  } else if (name == "broken gzip" || name == "cut gzip") {
    coded = name == "broken gzip" ? brokenGzip(plain) : compressed(plain, kGzip);
    if (name == "cut gzip") coded.resize(coded.size() - 100);
  } else {
    for (const Coding& coding : kCodings) {
      if (name != coding.name) continue;
      header = coding.header;
      coded = compressed(plain, coding.windowBits);
    }
  }
  const std::string type = stream ? "text/event-stream" : "application/json";
  if (!stream) return rawResponse(200, type, coded, "Content-Encoding: " + header + "\r\n");
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Encoding: " + header +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < coded.size(); at += 1000) out += chunk(coded.substr(at, 1000));
  return out + "0\r\n\r\n";
}

struct Answer {
  unsigned status = 0;
  std::string contentEncoding;
  std::string body;
  json turn;
};

Answer post(const Running& running, const std::string& text, bool stream, const std::string& coding,
            size_t turnsBefore) {
  json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 64},
               {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
  if (stream) body["stream"] = true;
  TestClient client(running.anthropic, std::chrono::seconds(30));
  Request request = makePost("/v1/messages", body.dump());
  request.set("X-Test-Coding", coding);
  // What a client's HTTP library says it takes: the provider must not be
  // told so.
  request.set(http::field::accept_encoding, "gzip, deflate, br");
  client.send(std::move(request));
  Answer answer;
  const auto response = client.receive();
  EXPECT_TRUE(response);
  if (!response) return answer;
  answer.status = response->result_int();
  answer.contentEncoding = std::string((*response)[http::field::content_encoding]);
  answer.body = response->body();
  const json turns = turnsWhen(running, turnsBefore + 1);
  EXPECT_EQ(turns.size(), turnsBefore + 1) << turns.dump();
  if (!turns.empty()) answer.turn = turns[0];
  return answer;
}

std::vector<std::string> argsFor(const TempDir& dir, const FakeUpstream& upstream, bool tls, bool protect) {
  std::vector<std::string> args = daemonArgs(dir, upstream.port(), protect ? std::vector<std::string>{"--protect"}
                                                                           : std::vector<std::string>{});
  if (tls) {
    const std::string plain = "http://127.0.0.1:" + std::to_string(upstream.port());
    std::replace(args.begin(), args.end(), plain, "https://localhost:" + std::to_string(upstream.port()));
  }
  return args;
}

// Whole and streamed, over plain and TLS upstreams, in both modes: the
// provider was asked for no coding, the usage is read from the decoded
// answer, and the client reads the text as it was written, addresses
// restored. A whole answer that needs no restoring goes out as it came; one
// restored, and every stream, goes out decoded, without Content-Encoding.
TEST(VelmoradContentCoding, GzipAndDeflateAnswersAreMeteredAndRestored) {
  const std::string text = agentText(120000);
  for (const bool tls : {false, true}) {
    FakeUpstream upstream(answerEach(codedAnswer), tls);
    for (const bool protect : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "tls" : "plain") + (protect ? ", protect" : ", monitor"));
      TempDir dir;
      Daemon daemon(dir, argsFor(dir, upstream, tls, protect));
      const Running running = readRunning(daemon, dir, protect ? kProtectEnd : kMonitorEnd);
      ASSERT_NE(running.anthropic, 0) << running.banner << daemon.errorText();
      const size_t requestsBefore = upstream.requests().size();
      size_t turns = 0;
      for (const Coding& coding : kCodings) {
        for (const bool stream : {false, true}) {
          SCOPED_TRACE(std::string(coding.name) + (stream ? ", streamed" : ", whole"));
          const Answer answer = post(running, text, stream, coding.name, turns++);
          ASSERT_EQ(answer.status, 200u) << answer.body.substr(0, 300);
          std::string body = answer.body;
          if (!stream && !protect) {
            EXPECT_EQ(answer.contentEncoding, coding.header);
            body = decompressed(body, coding.windowBits);
          } else {
            EXPECT_EQ(answer.contentEncoding, "");
          }
          EXPECT_EQ(stream ? assembledText(body) : messageText(body), text);
          EXPECT_EQ(answer.turn["input_fresh"], 12) << answer.turn.dump();
          EXPECT_EQ(answer.turn["output"], 7);
          EXPECT_EQ(answer.turn["status"], 200);
          EXPECT_EQ(answer.turn["reason"], nullptr);
        }
      }
      const std::vector<Request> requests = upstream.requests();
      ASSERT_EQ(requests.size(), requestsBefore + 2 * std::size(kCodings));
      for (size_t i = requestsBefore; i < requests.size(); ++i) {
        const Request& request = requests[i];
        EXPECT_EQ(request[http::field::accept_encoding], "identity");
        EXPECT_EQ(request.body().find(kEmail) == std::string::npos, protect);
      }
      EXPECT_EQ(daemon.terminate(), 0);
    }
  }
}

// In protect mode an answer in a coding that is not undone here, or whose
// gzip data is broken, is refused with a 502 in the provider's shape: its
// pseudonyms would otherwise reach the client. A stream whose gzip data
// breaks after its start ends with an error event after what was restored.
// In monitor mode such a whole answer goes out as it came, and its turn
// says it was not read.
TEST(VelmoradContentCoding, AnswersThatCannotBeDecodedAreNeverRelayedUnrestored) {
  const std::string text = agentText(120000);
  FakeUpstream upstream(answerEach(codedAnswer));
  {
    TempDir dir;
    Daemon daemon(dir, argsFor(dir, upstream, false, true));
    const Running running = readRunning(daemon, dir, kProtectEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;
    struct Case {
      const char* coding;
      bool stream;
      std::string message;  // starts so
    };
    const Case cases[] = {
        {"br", false, "velmora: answer in a content coding velmora does not decode: br"},
        {"br", true, "velmora: answer in a content coding velmora does not decode: br"},
        {"broken gzip", false, "velmora: answer could not be decoded: broken gzip data (invalid block type)"},
        {"cut gzip", false, "velmora: answer could not be decoded: gzip data ended early"},
    };
    size_t turns = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.coding) + (c.stream ? ", streamed" : ", whole"));
      const Answer answer = post(running, text, c.stream, c.coding, turns++);
      EXPECT_EQ(answer.status, 502u);
      const json error = json::parse(answer.body, nullptr, false);
      ASSERT_TRUE(error.is_object()) << answer.body;
      EXPECT_EQ(error["type"], "error");
      EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with(c.message)) << answer.body;
      EXPECT_EQ(answer.turn["status"], 502);
      EXPECT_TRUE(answer.turn["error_message"].get<std::string>().starts_with(c.message)) << answer.turn.dump();
    }
    for (const char* coding : {"broken gzip", "cut gzip"}) {
      SCOPED_TRACE(std::string(coding) + ", streamed");
      const Answer answer = post(running, text, true, coding, turns++);
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(answer.contentEncoding, "");
      // What came before the break is restored, and the end says why.
      const std::string came = assembledText(answer.body);
      EXPECT_GT(came.size(), 10000u);
      EXPECT_EQ(came, text.substr(0, came.size()));
      EXPECT_NE(answer.body.find("event: error"), std::string::npos);
      EXPECT_NE(answer.body.find("velmora: answer cut short after"), std::string::npos) << answer.body;
      EXPECT_EQ(answer.turn["reason"].is_string(), true) << answer.turn.dump();
    }
    EXPECT_EQ(daemon.terminate(), 0);
  }
  {
    TempDir dir;
    Daemon daemon(dir, argsFor(dir, upstream, false, false));
    const Running running = readRunning(daemon, dir, kMonitorEnd);
    const Answer answer = post(running, text, false, "br", 0);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.contentEncoding, "br");
    EXPECT_TRUE(answer.body.starts_with("\x1b\x4a")) << answer.body.substr(0, 20);
    EXPECT_NE(answer.turn["reason"].get<std::string>().find("content coding velmora does not decode: br"),
              std::string::npos)
        << answer.turn.dump();
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

// X-Test-Transfer-Coding names the transfer coding put under the chunks:
// "gzip", "deflate" or "br" (bytes no relay decodes). The answer has no
// content coding.
std::string transferCodedAnswer(const Request& request) {
  const json body = json::parse(request.body());
  const bool stream = body.value("stream", false);
  const std::string plain = answerBody(body["messages"].back()["content"].get<std::string>(), stream);
  const std::string name(request["X-Test-Transfer-Coding"]);
  const std::string coded = name == "br"        ? "\x1b\x4a\x00\xf8" + plain.substr(0, 100)
                            : name == "deflate" ? compressed(plain, kZlib)
                                                : compressed(plain, kGzip);
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " +
                    std::string(stream ? "text/event-stream" : "application/json") +
                    "\r\nTransfer-Encoding: " + name + ", chunked\r\n\r\n";
  for (size_t at = 0; at < coded.size(); at += 1000) out += chunk(coded.substr(at, 1000));
  return out + "0\r\n\r\n";
}

// A transfer coding under the chunks belongs to the connection: the client
// is sent the answer with it undone, read, metered and restored, or, in a
// coding not undone here, a refusal that says so, in either mode, since the
// client could not read such bytes either.
TEST(VelmoradContentCoding, TransferCodingsAreUndoneOrTheAnswerRefused) {
  const std::string text = agentText(120000);
  FakeUpstream upstream(answerEach(transferCodedAnswer));
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protect" : "monitor");
    TempDir dir;
    Daemon daemon(dir, argsFor(dir, upstream, false, protect));
    const Running running = readRunning(daemon, dir, protect ? kProtectEnd : kMonitorEnd);
    ASSERT_NE(running.anthropic, 0) << running.banner;
    size_t turns = 0;
    for (const bool stream : {false, true}) {
      for (const char* coding : {"gzip", "deflate", "br"}) {
        SCOPED_TRACE(std::string(coding) + (stream ? ", streamed" : ", whole"));
        json body = {{"model", "claude-sonnet-4-5"},
                     {"max_tokens", 64},
                     {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
        if (stream) body["stream"] = true;
        const std::string name(coding);
        const Answer answer = [&] {
          TestClient client(running.anthropic, std::chrono::seconds(30));
          Request coded = makePost("/v1/messages", body.dump());
          coded.set("X-Test-Transfer-Coding", name);
          client.send(std::move(coded));
          Answer got;
          const auto response = client.receive();
          if (!response) return got;
          got.status = response->result_int();
          got.contentEncoding = std::string((*response)[http::field::content_encoding]);
          got.body = response->body();
          return got;
        }();
        const json turn = [&] {
          const json list = turnsWhen(running, turns + 1);
          return list.empty() ? json() : list[0];
        }();
        ++turns;
        if (name == "br") {
          EXPECT_EQ(answer.status, 502u);
          const std::string said = "velmora: answer in a transfer coding velmora does not decode: br";
          const json error = json::parse(answer.body, nullptr, false);
          ASSERT_TRUE(error.is_object()) << answer.body.substr(0, 300);
          EXPECT_EQ(error["error"]["message"], said) << answer.body;
          EXPECT_EQ(turn["status"], 502) << turn.dump();
          EXPECT_EQ(turn["error_message"], said) << turn.dump();
          continue;
        }
        ASSERT_EQ(answer.status, 200u) << answer.body.substr(0, 300);
        EXPECT_EQ(answer.contentEncoding, "");
        // Compared whole, not printed: it is 120 KB.
        EXPECT_TRUE((stream ? assembledText(answer.body) : messageText(answer.body)) == text)
            << answer.body.substr(0, 300);
        EXPECT_EQ(turn["output"], 7) << turn.dump();
        EXPECT_EQ(turn["status"], 200);
        EXPECT_EQ(turn["reason"], nullptr);
      }
    }
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

}  // namespace velmorad_content_coding_test
}  // namespace velmora
