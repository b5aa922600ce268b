/*
 * Tests StreamRestorer on the Responses protocol by building provider-shaped SSE streams, relaying
 * them through the restorer with the support helpers, and reading the result back the way a client
 * would. responsesStream turns an Answer into a full event sequence through ResponsesWriter and
 * the item builders. keptFrom collects what a client would keep from a stream.
 * expectLikeTheWholeAnswer compares that with restoreJsonBody applied to the stream's own final
 * response, so a streamed restore must agree with restoring the whole answer at once. The later
 * tests feed single events through perEvent to pin down how partial matches are held per part,
 * released at part, item and response ends, and counted.
 */
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "protect/json_body_restore.h"
#include "protect/stream_restorer.h"
#include "protect/tests/stream_restore_support.h"

namespace velmora {
namespace responses_stream_restore_test {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using namespace stream_restore_test;

// ---- A recorded-style Responses stream ----------------------------------------

// The model's output of one turn: a reasoning summary, a message and a
// function call, each cut into deltas as the provider cut it.
struct Answer {
  // One entry per delta event, in order. An empty vector writes no delta events for that part, but
  // the done events still repeat the joined, empty text.
  std::vector<std::string> summary;
  std::vector<std::string> text;
  std::vector<std::string> arguments;
};

// Concatenates in order; no pieces gives an empty string.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += piece;
  return out;
}

// Written as the provider writes it: an event line, then the data with the
// members in the provider's order.
class ResponsesWriter {
 public:
  // type and sequence_number are placed first so they lead the data object, and update then
  // appends the members of data in data's own order. sequence_ counts from 0 and rises by one per
  // event across the whole stream. Lines end in LF only; the CRLF runs convert the finished stream
  // with withCrLf.
  void add(std::string_view type, ordered data) {
    ordered event = {{"type", type}, {"sequence_number", sequence_++}};
    event.update(data);
    stream += "event: " + std::string(type) + "\ndata: " + event.dump() + "\n\n";
  }
  // The whole stream written so far, with each event ending in a blank line.
  std::string stream;

 private:
  int sequence_ = 0;
};

// The instructions echo text the model was sent, so the final response carries restorable text
// outside its output items too. usage stays null until responsesStream fills it in for
// response.completed.
ordered responseObject(std::string_view status, ordered output) {
  return {{"id", "resp_68af"},
          {"object", "response"},
          {"created_at", 1767225600},
          {"status", status},
          {"instructions", "Be brief. Nora Vale is the user."},
          {"model", "gpt-fable-5"},
          {"output", std::move(output)},
          {"text", {{"format", {{"type", "text"}}}, {"verbosity", "medium"}}},
          {"tools", ordered::array({{{"type", "function"},
                                     {"name", "send_mail"},
                                     {"description", "Sends a mail"},
                                     {"parameters", {{"type", "object"}}}}})},
          {"usage", nullptr}};
}

// An empty summary gives an empty summary array, as in the output_item.added event; otherwise
// there is one summary_text part.
ordered reasoningItem(std::string_view summary) {
  ordered parts = ordered::array();
  if (!summary.empty()) parts.push_back({{"type", "summary_text"}, {"text", summary}});
  return {{"id", "rs_01"}, {"type", "reasoning"}, {"summary", parts}};
}

// withContent is false only for the output_item.added event, whose message has no content parts
// yet.
ordered messageItem(std::string_view status, std::string_view text, bool withContent) {
  ordered content = ordered::array();
  if (withContent) {
    content.push_back(
        {{"type", "output_text"}, {"annotations", ordered::array()}, {"logprobs", ordered::array()}, {"text", text}});
  }
  return {{"id", "msg_02"}, {"type", "message"}, {"status", status}, {"content", content}, {"role", "assistant"}};
}

// arguments is JSON text carried as a string value, so quotes and backslashes inside it are
// escaped once more when the event is dumped.
ordered callItem(std::string_view status, std::string_view arguments) {
  return {{"id", "fc_03"},
          {"type", "function_call"},
          {"status", status},
          {"arguments", arguments},
          {"call_id", "call_Kq7"},
          {"name", "send_mail"}};
}

// The three items take output indexes 0, 1 and 2 (reasoning, message, function call), and
// expectLikeTheWholeAnswer reads them back by those indexes. Each item opens with an added event,
// streams its deltas, repeats the joined text in one or more done events and closes with
// output_item.done. response.completed then repeats all three items whole.
std::string responsesStream(const Answer& answer) {
  const std::string summary = joined(answer.summary);
  const std::string text = joined(answer.text);
  const std::string arguments = joined(answer.arguments);
  ResponsesWriter w;
  w.add("response.created", {{"response", responseObject("in_progress", ordered::array())}});
  w.add("response.in_progress", {{"response", responseObject("in_progress", ordered::array())}});

  // The three output_item.added events plus reasoning_summary_part.added and content_part.added
  // make the five ".added" events the recorded test expects to pass unchanged.
  w.add("response.output_item.added", {{"output_index", 0}, {"item", reasoningItem("")}});
  w.add("response.reasoning_summary_part.added",
        {{"item_id", "rs_01"}, {"output_index", 0}, {"summary_index", 0}, {"part", {{"type", "summary_text"}, {"text", ""}}}});
  for (const std::string& delta : answer.summary) {
    w.add("response.reasoning_summary_text.delta",
          {{"item_id", "rs_01"}, {"output_index", 0}, {"summary_index", 0}, {"delta", delta}, {"obfuscation", "x1"}});
  }
  w.add("response.reasoning_summary_text.done",
        {{"item_id", "rs_01"}, {"output_index", 0}, {"summary_index", 0}, {"text", summary}});
  w.add("response.reasoning_summary_part.done", {{"item_id", "rs_01"},
                                                 {"output_index", 0},
                                                 {"summary_index", 0},
                                                 {"part", {{"type", "summary_text"}, {"text", summary}}}});
  w.add("response.output_item.done", {{"output_index", 0}, {"item", reasoningItem(summary)}});

  w.add("response.output_item.added", {{"output_index", 1}, {"item", messageItem("in_progress", "", false)}});
  const ordered emptyPart = {
      {"type", "output_text"}, {"annotations", ordered::array()}, {"logprobs", ordered::array()}, {"text", ""}};
  w.add("response.content_part.added", {{"item_id", "msg_02"}, {"output_index", 1}, {"content_index", 0}, {"part", emptyPart}});
  for (const std::string& delta : answer.text) {
    w.add("response.output_text.delta", {{"item_id", "msg_02"},
                                         {"output_index", 1},
                                         {"content_index", 0},
                                         {"delta", delta},
                                         {"logprobs", ordered::array()},
                                         {"obfuscation", "Zk"}});
  }
  w.add("response.output_text.done", {{"item_id", "msg_02"},
                                      {"output_index", 1},
                                      {"content_index", 0},
                                      {"text", text},
                                      {"logprobs", ordered::array()}});
  ordered part = emptyPart;
  part["text"] = text;
  w.add("response.content_part.done", {{"item_id", "msg_02"}, {"output_index", 1}, {"content_index", 0}, {"part", part}});
  w.add("response.output_item.done", {{"output_index", 1}, {"item", messageItem("completed", text, true)}});

  w.add("response.output_item.added", {{"output_index", 2}, {"item", callItem("in_progress", "")}});
  for (const std::string& delta : answer.arguments) {
    w.add("response.function_call_arguments.delta",
          {{"item_id", "fc_03"}, {"output_index", 2}, {"delta", delta}, {"obfuscation", "q"}});
  }
  w.add("response.function_call_arguments.done",
        {{"item_id", "fc_03"}, {"output_index", 2}, {"arguments", arguments}});
  w.add("response.output_item.done", {{"output_index", 2}, {"item", callItem("completed", arguments)}});

  // The completed response holds every item in its finished form, which is the body
  // restoreJsonBody is compared against.
  ordered completed = responseObject(
      "completed", ordered::array({reasoningItem(summary), messageItem("completed", text, true),
                                   callItem("completed", arguments)}));
  // The token counts only have to add up: 328 + 96 = 424.
  completed["usage"] = {{"input_tokens", 328}, {"output_tokens", 96}, {"total_tokens", 424}};
  w.add("response.completed", {{"response", completed}});
  return w.stream;
}

// The cuts fall inside values, so some matches span two deltas and the restorer must hold a
// partial match from one event to the next.
const Answer kRecorded = {
    {"**Mail for No", "ra Vale**\n\nThe user wants Tarn", " Ltd told; write to quill@", "example.net."},
    {"Dear No", "ra Vale, the order for Tarn", " Ltd ships to quill@example.net. Regards, Ms Vale"},
    {"{\"to\":\"quill@", "example.net\",\"org\":\"Tarn", " Ltd\",\"cc\":\"Nora Va", "le\"}"},
};

// ---- What a client keeps -------------------------------------------------------

// The texts a client joins from the deltas, and the whole texts and objects
// it is handed by the events that repeat them.
struct Kept {
  std::string summary, text, arguments;       // joined deltas
  std::map<std::string, json> repeated;       // by event type
  std::map<int64_t, json> items;              // output_item.done, by output index
  json response;                              // response.completed
};

// Only the first data line of each block is parsed, and data without a type member gives an empty
// type that matches none of the cases. Deltas are joined per part. Each ".done" event other than
// output_item.done is kept under its type, so a later event of the same type replaces an earlier
// one.
Kept keptFrom(std::string_view stream) {
  Kept kept;
  for (const SseBlock& block : blocksOf(stream)) {
    const json data = firstData(block);
    const std::string type = data.value("type", "");
    if (type == "response.reasoning_summary_text.delta") kept.summary += data.value("delta", "");
    if (type == "response.output_text.delta") kept.text += data.value("delta", "");
    if (type == "response.function_call_arguments.delta") kept.arguments += data.value("delta", "");
    if (type == "response.output_item.done") kept.items[data["output_index"]] = data["item"];
    if (type == "response.completed") kept.response = data["response"];
    if (type.ends_with(".done") && type != "response.output_item.done") kept.repeated[type] = data;
  }
  return kept;
}

// The streamed restore agrees with the restore of the whole answer: the
// joined deltas, every repeated text and object, the final response.
void expectLikeTheWholeAnswer(std::string_view in, std::string_view out) {
  // The response taken here is still unrestored, because it comes from the input stream; restoring
  // it as one JSON body gives the reference every streamed view must equal.
  const json sentResponse = keptFrom(in).response;
  const json whole = json::parse(restoreJsonBody(conversation(), sentResponse.dump(), nullptr));
  const std::string summary = whole["output"][0]["summary"][0]["text"];
  const std::string text = whole["output"][1]["content"][0]["text"];
  const std::string arguments = whole["output"][2]["arguments"];

  const Kept kept = keptFrom(out);
  EXPECT_EQ(kept.summary, summary);
  EXPECT_EQ(kept.text, text);
  EXPECT_EQ(kept.arguments, arguments);
  EXPECT_EQ(kept.repeated.at("response.reasoning_summary_text.done")["text"], summary);
  EXPECT_EQ(kept.repeated.at("response.reasoning_summary_part.done")["part"]["text"], summary);
  EXPECT_EQ(kept.repeated.at("response.output_text.done")["text"], text);
  EXPECT_EQ(kept.repeated.at("response.content_part.done")["part"]["text"], text);
  EXPECT_EQ(kept.repeated.at("response.function_call_arguments.done")["arguments"], arguments);
  // at throws if the stream ended without an output_item.done for one of the three indexes.
  for (int64_t item = 0; item < 3; ++item) EXPECT_EQ(kept.items.at(item), whole["output"][item]) << item;
  EXPECT_EQ(kept.response, whole);
}

TEST(StreamRestorerResponses, RecordedStreamIsRestoredLikeTheWholeAnswer) {
  // Every check runs twice: once on the LF stream and once on the same events written with CRLF.
  for (const bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CRLF" : "LF");
    const std::string in = crlf ? withCrLf(responsesStream(kRecorded)) : responsesStream(kRecorded);
    uint64_t restored = 0;
    // restored receives the restorer's match count for the relay.
    const std::string out = relay(Protocol::OpenAiResponses, conversation(), in, {}, &restored);
    expectLikeTheWholeAnswer(in, out);
    // Reads of one byte each give the same bytes out.
    std::vector<size_t> everyByte(in.size() - 1);
    // With iota starting at 1, the cut list holds every inner byte boundary; for a 5-byte stream
    // it is {1, 2, 3, 4}, so each read carries one byte.
    std::iota(everyByte.begin(), everyByte.end(), size_t{1});
    EXPECT_EQ(relay(Protocol::OpenAiResponses, conversation(), in, everyByte), out);

    const Kept kept = keptFrom(out);
    EXPECT_EQ(kept.text,
              "Dear Jonas Weber, the order for Acme \"North\" \\ Ltd ships to anna.k@mail.de. Regards, "
              "Ms Weber");
    // The real value is escaped where it lands inside the arguments' JSON.
    EXPECT_EQ(json::parse(kept.arguments),
              json({{"to", "anna.k@mail.de"}, {"org", R"(Acme "North" \ Ltd)"}, {"cc", "Jonas Weber"}}));
    // Three each in the summary, the text and the arguments, and the text's
    // last "Vale", which completes at its release; the events repeating the
    // texts count nothing.
    EXPECT_EQ(restored, 10u);
    // The echoed instructions come back as the client wrote them.
    EXPECT_EQ(kept.response["instructions"], "Be brief. Jonas Weber is the user.");

    // Events with nothing to restore leave byte for byte; the others keep
    // the stream's line ending.
    const std::vector<SseBlock> sent = blocksOf(in);
    // out.find looks for the raw block, line ending included, so a block that was re-serialised or
    // re-terminated would not be found.
    size_t unchanged = 0;
    for (const SseBlock& block : sent) {
      const std::string type = firstData(block).value("type", "");
      if (type.ends_with(".added")) {
        EXPECT_NE(out.find(block.raw), std::string::npos) << block.raw;
        ++unchanged;
      }
    }
    EXPECT_EQ(unchanged, 5u);
    // Re-serialised events must take the input's line ending, not a fixed one.
    for (const SseBlock& block : blocksOf(out)) {
      EXPECT_EQ(block.line_ending, crlf ? SseLineEnding::CrLf : SseLineEnding::Lf);
    }
  }
}

// The parts of a Responses stream where held text moves, without the
// events that only pass: short enough to relay once per cut.
constexpr std::string_view kResponsesCore =
    R"(event: response.reasoning_summary_text.delta
data: {"type":"response.reasoning_summary_text.delta","sequence_number":4,"item_id":"rs_01","output_index":0,"summary_index":0,"delta":"For No"}

event: response.reasoning_summary_text.delta
data: {"type":"response.reasoning_summary_text.delta","sequence_number":5,"item_id":"rs_01","output_index":0,"summary_index":0,"delta":"ra Vale"}

event: response.reasoning_summary_part.done
data: {"type":"response.reasoning_summary_part.done","sequence_number":6,"item_id":"rs_01","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":"For Nora Vale"}}

event: response.output_text.delta
data: {"type":"response.output_text.delta","sequence_number":9,"item_id":"msg_02","output_index":1,"content_index":0,"delta":"Dear Nora Va","logprobs":[]}

event: response.output_text.delta
data: {"type":"response.output_text.delta","sequence_number":10,"item_id":"msg_02","output_index":1,"content_index":0,"delta":"le of Tarn","logprobs":[]}

event: response.output_text.done
data: {"type":"response.output_text.done","sequence_number":11,"item_id":"msg_02","output_index":1,"content_index":0,"text":"Dear Nora Vale of Tarn","logprobs":[]}

event: response.function_call_arguments.delta
data: {"type":"response.function_call_arguments.delta","sequence_number":14,"item_id":"fc_03","output_index":2,"delta":"{\"to\":\"quill@exa"}

event: response.function_call_arguments.delta
data: {"type":"response.function_call_arguments.delta","sequence_number":15,"item_id":"fc_03","output_index":2,"delta":"mple.net\",\"org\":\"Tarn Ltd"}

event: response.output_item.done
data: {"type":"response.output_item.done","sequence_number":16,"output_index":2,"item":{"id":"fc_03","type":"function_call","arguments":"{\"to\":\"quill@example.net\",\"org\":\"Tarn Ltd","name":"send_mail"}}

event: response.completed
data: {"type":"response.completed","sequence_number":17,"response":{"id":"resp_68af","status":"completed","output":[{"id":"msg_02","type":"message","content":[{"type":"output_text","text":"Dear Nora Vale of Tarn"}]}]}}

)";

// kResponsesCore goes through expectSplitInvariant in both its LF and CRLF forms.
TEST(StreamRestorerResponses, RecordedStreamIgnoresWhereReadsEnd) {
  expectSplitInvariant(Protocol::OpenAiResponses, kResponsesCore);
  expectSplitInvariant(Protocol::OpenAiResponses, withCrLf(kResponsesCore));
  // What each part holds at its end goes out as a delta of that part: at
  // the end of the summary part, of the text, and of the call's item.
  const Kept kept = keptFrom(relay(Protocol::OpenAiResponses, conversation(), kResponsesCore));
  // Without a done event for its text, the summary part releases what it holds at
  // reasoning_summary_part.done.
  EXPECT_EQ(kept.summary, "For Jonas Weber");
  EXPECT_EQ(kept.text, "Dear Jonas Weber of Tarn");
  // The arguments stay unclosed JSON because the stream's own arguments stop there; the held tail
  // leaves at the call's output_item.done.
  EXPECT_EQ(kept.arguments, R"({"to":"anna.k@mail.de","org":"Acme \"North\" \\ Ltd)");
}

// Every text cut into two deltas at every byte, and into deltas of one to
// six bytes: every pseudonym is split at every position, in every part.
TEST(StreamRestorerResponses, PseudonymsCutAtEveryByteAreRestored) {
  const std::string summary = joined(kRecorded.summary);
  const std::string text = joined(kRecorded.text);
  const std::string arguments = joined(kRecorded.arguments);
  // at is clamped to the size, so a cut past a shorter text yields the whole text followed by an
  // empty delta.
  const auto cutAt = [](const std::string& whole, size_t at) {
    at = std::min(at, whole.size());
    return std::vector<std::string>{whole.substr(0, at), whole.substr(at)};
  };
  // The last piece may be shorter; a 10-byte text cut by 4 gives pieces of 4, 4 and 2 bytes.
  const auto piecesOf = [](const std::string& whole, size_t size) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < whole.size(); at += size) pieces.push_back(whole.substr(at, size));
    return pieces;
  };
  std::vector<Answer> answers;
  const size_t longest = std::max({summary.size(), text.size(), arguments.size()});
  // at runs from 0 through longest inclusive, so every text is also cut before its first byte and
  // after its last, which leaves an empty first or last delta.
  for (size_t at = 0; at <= longest; ++at) {
    answers.push_back({cutAt(summary, at), cutAt(text, at), cutAt(arguments, at)});
  }
  for (size_t size = 1; size <= 6; ++size) {
    answers.push_back({piecesOf(summary, size), piecesOf(text, size), piecesOf(arguments, size)});
  }
  for (size_t n = 0; n < answers.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string in = responsesStream(answers[n]);
    expectLikeTheWholeAnswer(in, relay(Protocol::OpenAiResponses, conversation(), in));
    // Stops at the first failing answer so that hundreds of cases don't repeat the same failure.
    if (HasFailure()) return;
  }
}

// quill() holds none of the values in the recorded stream, so nothing may be rewritten: the output
// must equal the input byte for byte, with a count of 0.
TEST(StreamRestorerResponses, StreamWithoutPseudonymsPassesByteForByte) {
  const std::string in = responsesStream(kRecorded);
  uint64_t restored = 0;
  EXPECT_EQ(relay(Protocol::OpenAiResponses, quill(), in, {}, &restored), in);
  EXPECT_EQ(restored, 0u);
  // Shapes the restorer does not read pass as they came too.
  const std::string odd =
      "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"delta\":7}\n\n"
      "data: {\"type\":\"response.audio.transcript.delta\",\"delta\":\"Quill\"}\n\n"
      "data: [\"Quill\"]\n\n"
      ": keep-alive\n\n"
      "data: [DONE]\n\n";
  // These cover a delta that is a number, an event type the restorer does not read, data that is a
  // JSON array, an SSE comment line and the [DONE] marker.
  EXPECT_EQ(relay(Protocol::OpenAiResponses, quill(), odd), odd);
  // An annotation's title is text of the answer.
  const std::string annotation =
      "data: {\"type\":\"response.output_text.annotation.added\",\"annotation\":{\"title\":\"Quill\"}}\n\n";
  EXPECT_EQ(firstData(blocksOf(relay(Protocol::OpenAiResponses, quill(), annotation))[0])["annotation"]["title"],
            "Ember");
}

// ---- Single behaviours ---------------------------------------------------------

std::string responsesEvent(const json& data) {
  // The data is plain json, whose dump sorts keys, so the expected strings in these tests list
  // members alphabetically whatever order they were built in.
  return "event: " + data.value("type", "") + "\ndata: " + data.dump() + "\n\n";
}

// item_id is fixed; output and content pick the part whose held text the event joins.
json textDelta(int output, int content, std::string_view delta, int sequence) {
  return {{"type", "response.output_text.delta"}, {"item_id", "msg_1"},  {"output_index", output},
          {"content_index", content},             {"delta", delta},      {"sequence_number", sequence},
          {"logprobs", json::array()}};
}

// "Hi Qu" ends in the start of a possible match, so the first event leaves with "Qu" held back and
// its other members kept. The done event first releases "Qu" as a delta of the same part, which
// copies the held delta's sequence number 7, and then passes the done event unchanged. Nothing
// matched, so the count stays 0, and flush has nothing left to give.
TEST(StreamRestorerResponses, HeldTextGoesOutAsADeltaOfItsPartBeforeTheDoneEvent) {
  StreamRestorer restorer(Protocol::OpenAiResponses, &quill());
  const json done = {{"type", "response.output_text.done"}, {"item_id", "msg_1"}, {"output_index", 1},
                     {"content_index", 0},                  {"text", "Hi Qu"},    {"sequence_number", 9}};
  const auto out = perEvent(restorer, responsesEvent(textDelta(1, 0, "Hi Qu", 7)) + responsesEvent(done));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0],
            "event: response.output_text.delta\n"
            R"(data: {"content_index":0,"delta":"Hi ","item_id":"msg_1","logprobs":[],"output_index":1,)"
            R"("sequence_number":7,"type":"response.output_text.delta"})"
            "\n\n");
  // The release carries what places it, not the provider's log probabilities.
  EXPECT_EQ(out[1],
            "event: response.output_text.delta\n"
            R"(data: {"content_index":0,"delta":"Qu","item_id":"msg_1","output_index":1,)"
            R"("sequence_number":7,"type":"response.output_text.delta"})"
            "\n\n" +
                responsesEvent(done));
  EXPECT_EQ(restorer.restoredCount, 0u);
  EXPECT_EQ(restorer.flush(), "");
}

// Each event's whole delta or tail is held: "Q" and "Qu" entirely, "No, Qu" from "Qu", and the
// arguments from "Qui". The text part at (1, 0) and the refusal at (1, 1) share an output index
// but hold apart, so "ill" completes only the text's match and out[4] carries the restored value.
TEST(StreamRestorerResponses, EachPartHoldsItsOwnTextUntilItsEnd) {
  StreamRestorer restorer(Protocol::OpenAiResponses, &quill());
  const json summary = {{"type", "response.reasoning_summary_text.delta"}, {"item_id", "rs_0"},
                        {"output_index", 0}, {"summary_index", 1}, {"delta", "Q"}};
  const json refusal = {{"type", "response.refusal.delta"}, {"item_id", "msg_1"}, {"output_index", 1},
                        {"content_index", 1}, {"delta", "No, Qu"}};
  const json arguments = {{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_2"},
                          {"output_index", 2}, {"delta", "{\"a\":\"Qui"}};
  const auto out = perEvent(restorer, responsesEvent(summary) + responsesEvent(textDelta(1, 0, "Qu", 3)) +
                                          responsesEvent(refusal) + responsesEvent(arguments) +
                                          responsesEvent(textDelta(1, 0, "ill", 5)));
  EXPECT_EQ(out[0], "");
  EXPECT_EQ(out[1], "");
  EXPECT_EQ(firstData(blocksOf(out[2])[0])["delta"], "No, ");
  EXPECT_EQ(firstData(blocksOf(out[3])[0])["delta"], "{\"a\":\"");
  EXPECT_EQ(firstData(blocksOf(out[4])[0])["delta"], "Ember");

  // The end of the arguments lets go of the call's held bytes as one more
  // argument delta of the same call.
  const json argumentsDone = {{"type", "response.function_call_arguments.done"}, {"item_id", "fc_2"},
                              {"output_index", 2}, {"arguments", "{\"a\":\"Qui"}};
  // The released delta carries only the fields that place it; the original delta had no sequence
  // number, so none appears.
  auto released = perEvent(restorer, responsesEvent(argumentsDone));
  EXPECT_EQ(released[0], "event: response.function_call_arguments.delta\n"
                         R"(data: {"delta":"Qui","item_id":"fc_2","output_index":2,)"
                         R"("type":"response.function_call_arguments.delta"})"
                         "\n\n" + responsesEvent(argumentsDone));

  // The end of an item lets go of all of its parts, in part order.
  released = perEvent(restorer, "data: {\"type\":\"response.output_item.done\",\"output_index\":1}\n\n");
  // Only the refusal still holds text at output index 1, because the text part's held bytes were
  // used by the completed match.
  const std::vector<SseBlock> blocks = blocksOf(released[0]);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(firstData(blocks[0])["type"], "response.refusal.delta");
  EXPECT_EQ(firstData(blocks[0])["delta"], "Qu");
  EXPECT_EQ(blocks[1].raw, "data: {\"type\":\"response.output_item.done\",\"output_index\":1}\n\n");

  // The end of the response lets go of the rest.
  released = perEvent(restorer, "data: {\"type\":\"response.completed\",\"response\":{}}\n\n");
  // The summary's held "Q" comes back as a delta equal to the event it was held from. The count of
  // 1 is the single match in the text part.
  const json rest = firstData(blocksOf(released[0])[0]);
  EXPECT_EQ(rest, json({{"type", "response.reasoning_summary_text.delta"}, {"item_id", "rs_0"},
                        {"output_index", 0}, {"summary_index", 1}, {"delta", "Q"}}));
  EXPECT_EQ(restorer.flush(), "");
  EXPECT_EQ(restorer.restoredCount, 1u);
}

// The text holds two matches and the refusal one. They come back in the done events, in the item
// and in the final response, and the count of 3 shows they are counted once for the item, not once
// per event that repeats them.
TEST(StreamRestorerResponses, RepeatedTextsAreRestoredAndCountedOncePerItem) {
  // An item whose text comes only whole, in its finishing events.
  StreamRestorer restorer(Protocol::OpenAiResponses, &quill());
  const json textDone = {{"type", "response.output_text.done"}, {"output_index", 0}, {"content_index", 0},
                         {"text", "Quill and Quill"}};
  const json refusalDone = {{"type", "response.refusal.done"}, {"output_index", 0}, {"content_index", 1},
                            {"refusal", "Not for Quill"}};
  const json item = {{"type", "message"},
                     {"content", {{{"type", "output_text"}, {"text", "Quill and Quill"}},
                                  {{"type", "refusal"}, {"refusal", "Not for Quill"}}}}};
  const json itemDone = {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}};
  const json completed = {{"type", "response.completed"},
                          {"response", {{"output", {item}}, {"instructions", "Quill"}}}};
  const auto out = perEvent(restorer, responsesEvent(textDone) + responsesEvent(refusalDone) +
                                          responsesEvent(itemDone) + responsesEvent(completed));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(firstData(blocksOf(out[0])[0])["text"], "Ember and Ember");
  EXPECT_EQ(firstData(blocksOf(out[1])[0])["refusal"], "Not for Ember");
  const json restoredItem = {{"type", "message"},
                             {"content", {{{"type", "output_text"}, {"text", "Ember and Ember"}},
                                          {{"type", "refusal"}, {"refusal", "Not for Ember"}}}}};
  EXPECT_EQ(firstData(blocksOf(out[2])[0])["item"], restoredItem);
  EXPECT_EQ(firstData(blocksOf(out[3])[0])["response"],
            json({{"output", {restoredItem}}, {"instructions", "Ember"}}));
  EXPECT_EQ(restorer.restoredCount, 3u);

  // Items finished only in the final response count there, once.
  StreamRestorer finalOnly(Protocol::OpenAiResponses, &quill());
  // Two completed events still count 3, the item's three; the echoed instructions and the second
  // completed event add nothing to the count.
  perEvent(finalOnly, responsesEvent(completed) + responsesEvent(completed));
  EXPECT_EQ(finalOnly.restoredCount, 3u);
}

// The same holding applies to chat chunks: "Hi Qu" keeps back "Qu", the next chunk completes one
// match and holds a new "Qu", and [DONE] releases that as a chunk of its own before itself.
// Re-serialised chunks list delta before index, in sorted key order.
TEST(StreamRestorerResponses, ChatChunksOnAResponsesExchangeAreRestoredAsChat) {
  const std::string chunks =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi Qu\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ill and Qu\"}}]}\n\n"
      "data: [DONE]\n\n";
  StreamRestorer restorer(Protocol::OpenAiResponses, &quill());
  EXPECT_EQ(perEvent(restorer, chunks),
            (std::vector<std::string>{
                "data: {\"choices\":[{\"delta\":{\"content\":\"Hi \"},\"index\":0}]}\n\n",
                "data: {\"choices\":[{\"delta\":{\"content\":\"Ember and \"},\"index\":0}]}\n\n",
                "data: {\"choices\":[{\"delta\":{\"content\":\"Qu\"},\"index\":0}]}\n\ndata: [DONE]\n\n"}));
}

TEST(StreamRestorerResponses, RealValueThatIsNotUtf8LeavesTheEventAsItCame) {
  // The restored value holds a byte that is not valid UTF-8, so an event written with it could not
  // be dumped as JSON.
  const RestoreAutomaton broken = automatonOf({{"Quill", "Emb\xff", false}, {"Quillfeather", "Owl", false}});
  StreamRestorer restorer(Protocol::OpenAiResponses, &broken);
  const json done = {{"type", "response.output_text.done"}, {"output_index", 0}, {"content_index", 0},
                     {"text", "Hi Quill"}};
  std::vector<std::string> out;
  // nlohmann's dump throws on invalid UTF-8 by default, so ASSERT_NO_THROW checks that the
  // restorer keeps that failure from escaping.
  ASSERT_NO_THROW(out = perEvent(restorer, responsesEvent(textDelta(0, 0, "Hi Qu", 1)) + responsesEvent(done)));
  ASSERT_EQ(out.size(), 2u);
  // What the part held still goes out before the event that cannot be
  // written restored.
  const std::vector<SseBlock> blocks = blocksOf(out[1]);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(firstData(blocks[0])["delta"], "Qu");
  // The done event leaves exactly as it came, with no restored text inside, and the count stays 0.
  EXPECT_EQ(blocks[1].raw, responsesEvent(done));
  EXPECT_EQ(restorer.restoredCount, 0u);
}

}  // namespace
}  // namespace velmora
