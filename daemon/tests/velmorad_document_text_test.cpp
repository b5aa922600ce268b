// Documents the user attaches as text (a text source's data, a content
// source's text blocks), against the real velmorad --protect --names and a
// fake Anthropic provider on 127.0.0.1: the document's text goes out
// rewritten like a message, an encoded document byte for byte, and an
// answer that cites the document gives the client the real values in its
// text and in the quoted passages, whole and streamed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/tests/velmorad_process.h"
#include "observe/sse_codec.h"

namespace velmora {
namespace velmorad_document_text_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using nlohmann::json;
using records_test::TempDir;

// The contract holds a name, an email address and a phone number for the rewrite to replace, and a
// closing sentence without them that must reach the provider unchanged.
const std::string kContract = "Vertrag mit Anna Schmidt, anna.schmidt@example.com, +49 170 1234567. Laufzeit ein Jahr.";
// Sent as the document block's title; the client must read this same title back in the citation,
// both whole and streamed.
const std::string kTitle = "Vertrag Anna Schmidt";
// An encoded PDF, whose letters a rewrite must not touch.
const std::string kPdf = "JVBERi0xLjQKQW5uYSBTY2htaWR0IEFubmEgU2NobWlkdA==";

// The two source shapes tested get the same text: a text source keeps it in data, a content source
// in its first text block.
json textSource(const std::string& text) { return {{"type", "text"}, {"media_type", "text/plain"}, {"data", text}}; }
json contentSource(const std::string& text) {
  return {{"type", "content"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

// The document's text as a source holds it.
std::string textOf(const json& source) {
  // Assumes a content source has at least one block; only the first block's text is read.
  return source["type"] == "text" ? source["data"].get<std::string>() : source["content"][0]["text"].get<std::string>();
}

// The provider quotes the document's first sentence and cites it.
struct Provider {
  json documents;  // the document blocks as they arrived
  // The quote runs up to and including the period before " Laufzeit", so it is the first sentence
  // as the provider received it, already rewritten. If that marker is missing, npos + 1 wraps to 0
  // and the quote is empty.
  std::string quoteOf(const json& document) const {
    const std::string text = textOf(document["source"]);
    return text.substr(0, text.find(". Laufzeit") + 1);
  }

  std::string respond(const Request& request) {
    const json body = json::parse(request.body());
    // Reset on each request so the test, after each send, sees only that request's document
    // blocks.
    documents = json::array();
    for (const json& block : body["messages"][0]["content"]) {
      if (block["type"] == "document") documents.push_back(block);
    }
    // The citation points at the first document, with character indices 0 to the quote's byte
    // length in the rewritten text, so the daemon must map it back to the real values.
    const json& cited = documents[0];
    const std::string quote = quoteOf(cited);
    const json citation = {{"type", "char_location"},         {"cited_text", quote},
                           {"document_index", 0},             {"document_title", cited.value("title", "")},
                           {"start_char_index", 0},           {"end_char_index", quote.size()}};
    const std::string said = "Laut Vertrag: " + quote;
    // A request without "stream", or with it false, gets one whole JSON message.
    if (!body.value("stream", false)) {
      const json answer = {{"id", "msg_1"},
                           {"type", "message"},
                           {"role", "assistant"},
                           {"model", "claude-sonnet-4-5"},
                           {"content", json::array({{{"type", "text"}, {"text", said}, {"citations", {citation}}}})},
                           {"stop_reason", "end_turn"},
                           {"usage", {{"input_tokens", 9}, {"output_tokens", 9}}}};
      return rawResponse(200, "application/json", answer.dump());
    }
    // Builds one SSE block whose event name is the data's own type.
    const auto event = [](const json& data) {
      return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
    };
    std::string stream = event({{"type", "message_start"},
                                {"message",
                                 {{"id", "msg_1"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", "claude-sonnet-4-5"},
                                  {"content", json::array()},
                                  {"usage", {{"input_tokens", 9}, {"output_tokens", 1}}}}}});
    stream += event({{"type", "content_block_start"},
                     {"index", 0},
                     {"content_block", {{"type", "text"}, {"text", ""}, {"citations", json::array()}}}});
    // The citation arrives before any text delta, so the daemon must restore the cited text on its
    // own, not from text already streamed.
    stream += event({{"type", "content_block_delta"},
                     {"index", 0},
                     {"delta", {{"type", "citations_delta"}, {"citation", citation}}}});
    // The answer goes out in 4-byte pieces, so a rewritten value can be split across deltas. The
    // prefix "Laut Vertrag: " is 14 bytes, so the quote begins inside the fourth piece.
    for (size_t at = 0; at < said.size(); at += 4) {
      stream += event({{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "text_delta"}, {"text", said.substr(at, 4)}}}});
    }
    stream += event({{"type", "content_block_stop"}, {"index", 0}});
    stream += event({{"type", "message_delta"},
                     {"delta", {{"stop_reason", "end_turn"}}},
                     {"usage", {{"output_tokens", 9}}}});
    stream += event({{"type", "message_stop"}});
    return rawResponse(200, "text/event-stream", stream);
  }
};

// What the client reads: the answer's text and the quoted passage with the
// cited document's title.
struct Read {
  std::string text;
  std::string citedText;
  std::string documentTitle;
};

// Reads the first content block and its first citation; an answer without them makes the lookup
// fail.
Read readWhole(const std::string& body) {
  const json answer = json::parse(body);
  const json& block = answer["content"][0];
  return {block["text"], block["citations"][0]["cited_text"], block["citations"][0]["document_title"]};
}

Read readStream(const std::string& body) {
  Read read;
  SseParser parser;
  std::vector<SseBlock> blocks = parser.feed(body);
  // finish() yields a last block that has no closing blank line, so no event is lost.
  if (auto last = parser.finish()) blocks.push_back(std::move(*last));
  for (const SseBlock& block : blocks) {
    const SseEvent event = parseSseBlock(block);
    if (event.data.empty()) continue;
    // Parsing without exceptions turns non-JSON data into a discarded value, which is not an
    // object and so is skipped.
    const json data = json::parse(event.data.front(), nullptr, false);
    if (!data.is_object() || data.value("type", "") != "content_block_delta") continue;
    const json& delta = data["delta"];
    // Text is joined across deltas; if several citation deltas came, the last one would win.
    if (delta["type"] == "text_delta") read.text += delta["text"].get<std::string>();
    if (delta["type"] == "citations_delta") {
      read.citedText = delta["citation"]["cited_text"];
      read.documentTitle = delta["citation"]["document_title"];
    }
  }
  return read;
}

// The text with only letters and digits left, in small letters.
std::string lettersAndDigits(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Non-ASCII bytes, spaces and punctuation are dropped and capitals folded. For example, "+49
    // 170 1234567" becomes "491701234567", which still holds "1701234567", so a rewrite that only
    // changes spacing or case fails the check.
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(c);
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  return out;
}

TEST(VelmoradDocumentText, TextDocumentsGoOutRewrittenAndCitationsComeBackReal) {
  TempDir dir;
  Provider provider;
  FakeUpstream upstream{answerEach([&](const Request& request) { return provider.respond(request); })};
  Daemon process{dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"})};
  const Running running = readRunning(process, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  struct Case {
    const char* name;
    json source;
  };
  // Each source shape is sent whole and streamed, four exchanges against one daemon.
  const Case cases[] = {{"text source", textSource(kContract)}, {"content source", contentSource(kContract)}};
  // The base64 document rides in the same request and must arrive with its data untouched.
  const json pdf = {{"type", "document"},
                    {"source", {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", kPdf}}}};
  for (const Case& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ", whole"));
      // Members go out in the order of their names: the source's type after its data.
      const json document = {{"type", "document"}, {"title", kTitle}, {"source", c.source}};
      const json body = {
          {"model", "claude-sonnet-4-5"},
          {"max_tokens", 64},
          {"stream", stream},
          {"messages",
           {{{"role", "user"},
             {"content", json::array({document, pdf, {{"type", "text"}, {"text", "Fasse den Vertrag zusammen."}}})}}}}};
      TestClient client(running.anthropic);
      client.send(makePost("/v1/messages", body.dump()));
      const auto answer = client.receive();
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->result_int(), 200) << answer->body();

      // Two document blocks reach the provider, the text document and the base64 one; the trailing
      // text block is not counted.
      ASSERT_EQ(provider.documents.size(), 2u);
      const std::string sent = textOf(provider.documents[0]["source"]);
      // The provider must not see the contract as written, only a rewritten copy.
      EXPECT_NE(sent, kContract);
      for (const std::string piece : {"anna", "schmidt", "1701234567"}) {
        EXPECT_EQ(lettersAndDigits(sent).find(piece), std::string::npos) << piece << " in " << sent;
      }
      // The closing sentence holds no personal value, so the rewrite must leave it as it was.
      EXPECT_TRUE(sent.ends_with(". Laufzeit ein Jahr.")) << sent;
      EXPECT_EQ(provider.documents[1]["source"]["data"], kPdf);

      const Read read = stream ? readStream(answer->body()) : readWhole(answer->body());
      // The expected quote comes from the original contract: the provider quoted rewritten text,
      // but the client must read the real values.
      const std::string quote = kContract.substr(0, kContract.find(". Laufzeit") + 1);
      EXPECT_EQ(read.text, "Laut Vertrag: " + quote);
      EXPECT_EQ(read.citedText, quote);
      EXPECT_EQ(read.documentTitle, kTitle);
    }
  }
  // A clean exit after the four exchanges returns 0.
  EXPECT_EQ(process.terminate(), 0);
}

}  // namespace velmorad_document_text_test
}  // namespace velmora
