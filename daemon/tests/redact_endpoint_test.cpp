/*
 * Drives redactHandler directly on an io_context the test owns and checks its JSON replies. A
 * Harness wires in a real RedactionCore and a ProtectEngine with capacity 8. GateDetector holds
 * jobs on the worker until release(), so the tests can watch in-flight counts while batches are
 * pending. The tests cover the reply shape, lasting pseudonyms, refusal before admission, limits
 * counted after decoding, the busy answer, abandonment at shutdown, the mapping of failures to
 * statuses, degraded chains and blocked items.
 */
#include "daemon/redact_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "detect/composite_detector.h"
#include "detect/local_pattern_detector.h"
#include "detect/surrogate.h"
#include "detect/tests/test_surrogate_secret.h"
#include "protect/conversation_store.h"
#include "protect/protect_engine.h"
#include "protect/redaction_core.h"
#include "protect/tests/gate_detector.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace redact_endpoint_test {

using detect_test::testSurrogateSecret;

namespace asio = boost::asio;
using nlohmann::json;
using records_test::TempDir;
using test_support::GateDetector;
using Reply = ControlServer::AsyncJsonReply;

// The pattern detector finds this as EMAIL. Tests search redacted text for it to show it never
// goes out.
constexpr const char* kEmail = "ann.lee@corp-mail.io";

// Starts the handler on the loop and stores its reply.
void spawnHandler(asio::io_context& io, ProtectEngine& engine, std::string body, std::optional<Reply>& out,
                  std::exception_ptr& failure) {
  // The completion runs on the loop and captures `out` and `failure` by reference, so both must
  // outlive the run. A finished handler sets one of them; a frame destroyed while suspended sets
  // neither.
  asio::co_spawn(io, redactHandler(&engine, std::move(body)), [&out, &failure](std::exception_ptr e, Reply reply) {
    if (e) {
      failure = e;
    } else {
      out = std::move(reply);
    }
  });
}

// The daemon's redaction wiring: a real core over a temporary state
// directory, the engine with its worker and the capacity the daemon uses,
// and an event loop run on the test's thread.
struct Harness {
  // Members are built in declaration order, so dir exists before core takes its path. withStateDir
  // false gives the core an empty path, and withCore false leaves the engine without a redaction
  // core; these are the two 501 setups.
  explicit Harness(Detector& detector, bool withCore = true, bool withStateDir = true)
      : conversations(nullptr),
        core(&detector, nullptr, withStateDir ? dir.path("") : std::string()),
        engine(&conversations, &detector, 8) {
    if (withCore) engine.setRedactionCore(&core);
  }

  // restart() is needed because an earlier run left the io_context stopped. An exception from the
  // handler is rethrown here. A missing reply fails the test and yields status 0.
  Reply call(std::string body) {
    std::optional<Reply> reply;
    std::exception_ptr failure;
    spawnHandler(io, engine, std::move(body), reply, failure);
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Reply{0, ""});
  }

  TempDir dir;
  ConversationStore conversations;
  RedactionCore core;
  ProtectEngine engine;
  asio::io_context io;
};

std::string texts(const std::vector<std::string>& list) { return json{{"texts", list}}.dump(); }

TEST(RedactEndpoint, RedactsEachTextWithTheDetectionChain) {
  LocalPatternDetector detector(testSurrogateSecret());
  Harness daemon(detector);
  const std::string first = std::string("Mail ") + kEmail + " today";
  const Reply reply = daemon.call(texts({first, "nothing here"}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Dumping the parsed reply gives the same bytes only if the reply has no whitespace and its keys
  // are sorted, since nlohmann's default object sorts them.
  EXPECT_EQ(reply.body, json::parse(reply.body).dump()) << "compact, keys in byte order";
  // rfind at position 0 is a prefix test: "degraded" comes first, then the first item's by_type
  // count.
  EXPECT_EQ(reply.body.rfind(R"({"degraded":false,"items":[{"by_type":{"EMAIL":1},"redacted_text":")", 0), 0u)
      << reply.body;

  const json items = json::parse(reply.body)["items"];
  ASSERT_EQ(items.size(), 2u);
  const json& span = items[0]["spans"].at(0);
  // Offsets are bytes into the original text. "Mail " is 5 bytes, so the address spans [5, 5 + its
  // length).
  EXPECT_EQ(span["start"], 5);
  EXPECT_EQ(span["end"], 5 + std::string(kEmail).size());
  EXPECT_EQ(span["type"], "EMAIL");
  const std::string replacement = span["replacement"];
  EXPECT_EQ(items[0]["redacted_text"], "Mail " + replacement + " today");
  EXPECT_EQ(items[0]["redacted_text"].get<std::string>().find(kEmail), std::string::npos);
  // A text with no finds still gets an item: empty by_type and spans, and its text unchanged.
  EXPECT_EQ(items[1], json({{"by_type", json::object()}, {"redacted_text", "nothing here"}, {"spans", json::array()}}));
  EXPECT_EQ(daemon.engine.inFlight(), 0u);

  // The same value keeps its pseudonym in the next batch; labels are per run.
  EXPECT_EQ(json::parse(daemon.call(texts({kEmail})).body)["items"][0]["redacted_text"], replacement);
  // With the label style, values are numbered within run_id, so the first EMAIL of run r1 becomes
  // [EMAIL-1].
  const Reply labelled = daemon.call(json{{"style", "label"}, {"run_id", "r1"}, {"end", true}, {"texts", {kEmail}}}.dump());
  ASSERT_EQ(labelled.status, 200) << labelled.body;
  EXPECT_EQ(json::parse(labelled.body)["items"][0]["redacted_text"], "[EMAIL-1]");
}

// Each is checked with every slot of the engine taken, so an answer other
// than 429 also shows the request was refused before it asked for a slot.
TEST(RedactEndpoint, MalformedOrOversizedBatchesAreRefusedBeforeAdmission) {
  // Each case's body, the status expected, and the error code that must be the reply's only
  // member.
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;
  };
  // 64 × 12800 = 819200 bytes, exactly the limit. One more byte in the last text crosses it.
  const std::vector<std::string> sixtyFourFull(64, std::string(12800, 'x'));
  std::vector<std::string> oneByteOver = sixtyFourFull;
  oneByteOver.back() += "x";
  // Sixty-five entries, the last a number. The expected answer is texts_must_be_strings, not
  // batch_too_large, so every entry's type is checked before the count is.
  std::vector<json> numberLast(64, "a");
  numberLast.push_back(5);

  // The two deeply nested bodies answer differently. Inside "texts", 400000 levels still parse and
  // then fail the string check, so the depth alone does not make the parse fail.
  const Case cases[] = {
      {"empty body", "", 400, "invalid_json"},
      {"array", R"([{"texts":[]}])", 400, "invalid_json"},
      {"truncated", R"({"texts":["a")", 400, "invalid_json"},
      {"comment", R"(/* c */ {"texts":[]})", 400, "invalid_json"},
      {"invalid UTF-8", "{\"texts\":[\"\xFF\"]}", 400, "invalid_json"},
      {"deeply nested", std::string(400000, '[') + std::string(400000, ']'), 400, "invalid_json"},
      {"deeply nested text", R"({"texts":[)" + std::string(400000, '[') + std::string(400000, ']') + "]}", 400,
       "texts_must_be_strings"},
      {"unknown style", R"({"style":"labels","texts":[]})", 400, "invalid_style"},
      {"style checked before texts", R"({"style":"Label"})", 400, "invalid_style"},
      {"style not a string", R"({"style":1,"texts":[]})", 400, "invalid_style"},
      {"style null", R"({"style":null,"texts":[]})", 400, "invalid_style"},
      {"no texts", R"({"style":"label"})", 400, "missing_texts"},
      {"texts not an array", R"({"texts":"abc"})", 400, "missing_texts"},
      {"run_id not a string", R"({"texts":[],"run_id":7})", 400, "bad_request"},
      {"end not a boolean", R"({"texts":[],"end":"yes"})", 400, "bad_request"},
      {"null text", R"({"texts":["a",null]})", 400, "texts_must_be_strings"},
      {"65th is a number", json{{"texts", numberLast}}.dump(), 400, "texts_must_be_strings"},
      {"65 texts", texts(std::vector<std::string>(65, "a")), 413, "batch_too_large"},
      {"one byte over", texts(oneByteOver), 413, "batch_too_large"},
      {"one long text", texts({std::string(819201, 'x')}), 413, "batch_too_large"},
      {"valid", R"({"texts":[]})", 429, "busy"},
  };

  LocalPatternDetector detector(testSurrogateSecret());
  Harness daemon(detector);
  // Takes all 8 slots, so a valid body has to answer 429 busy. The loop stops when tryAcquire
  // finds none free.
  while (daemon.engine.tryAcquire()) {
  }
  ASSERT_EQ(daemon.engine.inFlight(), 8u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = daemon.call(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, json({{"error", c.error}}).dump());
    // An unchanged count shows that no refused request took a slot.
    EXPECT_EQ(daemon.engine.inFlight(), 8u);
  }
}

TEST(RedactEndpoint, BatchesAtTheLimitsAreAccepted) {
  // 63 texts of 12800 bytes and one of 6400 escaped two-byte characters:
  // 819200 bytes once decoded, although the JSON text is larger.
  std::string body = R"({"texts":[)";
  // 63 × 12800 = 806400 bytes so far.
  for (int i = 0; i < 63; ++i) body += "\"" + std::string(12800, 'x') + "\",";
  std::string escaped;
  for (int i = 0; i < 6400; ++i) escaped += "\\u00e9";
  const std::string atLimit = body + "\"" + escaped + "\"]}";
  // One more escape makes 819202 decoded bytes and draws 413, so the limit is counted on decoded
  // text, not on the raw JSON.
  const std::string overLimit = body + "\"" + escaped + "\\u00e9\"]}";

  struct Case {
    const char* name;
    std::string body;
    int status;
    size_t items;
  };
  const Case cases[] = {
      {"no texts", R"({"texts":[]})", 200, 0},
      {"64 texts, 819200 bytes", atLimit, 200, 64},
      {"819202 bytes", overLimit, 413, 0},
      {"label run that ends", R"({"texts":["a"],"style":"label","run_id":"r","end":true})", 200, 1},
      {"other members ignored", R"({"texts":["a"],"extra":{"x":[1]},"style":"pseudonym"})", 200, 1},
  };
  LocalPatternDetector detector(testSurrogateSecret());
  Harness daemon(detector);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = daemon.call(c.body);
    ASSERT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(json::parse(reply.body)["items"].size(), c.items);
    }
    // A count of zero after each case shows that accepted and refused batches alike return their
    // slot.
    EXPECT_EQ(daemon.engine.inFlight(), 0u);
  }
  // Even an empty batch reports degraded false and an empty items array, in key order.
  EXPECT_EQ(daemon.call(R"({"texts":[]})").body, R"({"degraded":false,"items":[]})");
}

TEST(RedactEndpoint, ANinthBatchIsRefusedAtOnceWhileEightAreInFlight) {
  GateDetector detector;
  Harness daemon(detector);
  std::vector<std::optional<Reply>> replies(9);
  std::vector<std::exception_ptr> failures(9);
  // Eight handlers fill the engine's capacity, and the GateDetector keeps each of their jobs from
  // finishing.
  for (size_t i = 0; i < 8; ++i) spawnHandler(daemon.io, daemon.engine, texts({kEmail}), replies[i], failures[i]);
  // Spawned after the eight, so the ninth runs after they hold their slots and finds none free.
  spawnHandler(daemon.io, daemon.engine, texts({kEmail}), replies[8], failures[8]);

  // The loop keeps turning while the worker is held: the ninth answers.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!replies[8] && std::chrono::steady_clock::now() < giveUp) daemon.io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(replies[8]);
  EXPECT_EQ(replies[8]->status, 429);
  EXPECT_EQ(replies[8]->body, R"({"error":"busy"})");
  EXPECT_EQ(daemon.engine.inFlight(), 8u);
  // The eight are still held at the gate, so none of them has replied yet.
  for (size_t i = 0; i < 8; ++i) EXPECT_FALSE(replies[i]) << i;

  detector.release();
  // After release, run() drains the loop until all eight handlers complete.
  daemon.io.run();
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_FALSE(failures[i]);
    ASSERT_TRUE(replies[i]) << i;
    EXPECT_EQ(replies[i]->status, 200) << replies[i]->body;
  }
  EXPECT_EQ(daemon.engine.inFlight(), 0u);
  // A fresh call succeeds, which shows every slot came back.
  EXPECT_EQ(daemon.call(texts({"a"})).status, 200);
}

// At shutdown the engine goes before the event loop, so a batch still out
// then is abandoned with its coroutine; the handler must not touch the engine
// on that road.
TEST(RedactEndpoint, AnAbandonedBatchLeavesTheDestroyedEngineAlone) {
  TempDir dir;
  GateDetector detector;
  ConversationStore conversations(nullptr);
  RedactionCore core(&detector, nullptr, dir.path(""));
  auto io = std::make_unique<asio::io_context>();
  auto engine = std::make_unique<ProtectEngine>(&conversations, &detector, 8);
  engine->setRedactionCore(&core);

  std::optional<Reply> reply;
  std::exception_ptr failure;
  spawnHandler(*io, *engine, texts({kEmail}), reply, failure);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Turns the loop until the handler has taken its slot and handed its job to the worker.
  while (engine->inFlight() == 0 && std::chrono::steady_clock::now() < giveUp) {
    io->run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(engine->inFlight(), 1u);

  detector.release();
  engine.reset();  // finishes the job; its completion waits on the stopped loop
  io.reset();      // destroys the suspended handler
  // Neither is set: the completion never ran, and destroying the frame left the freed engine
  // alone.
  EXPECT_FALSE(reply);
  EXPECT_FALSE(failure);
}

// Throws DetectionUnavailable for any text. Alone it leads to 503 detection_unavailable; inside a
// CompositeDetector beside a working detector it leads to a degraded answer.
class UnavailableDetector : public Detector {
 public:
  UnavailableDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override {
    throw DetectionUnavailable("service unreachable");
  }
};

// A plain runtime_error from detection, which the endpoint answers with 500 redact_failed.
class FailingDetector : public Detector {
 public:
  FailingDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override {
    throw std::runtime_error("model crashed");
  }
};

TEST(RedactEndpoint, BatchFailuresMapToTheirStatuses) {
  LocalPatternDetector patterns(testSurrogateSecret());
  UnavailableDetector unavailable;
  FailingDetector failing;
  struct Case {
    const char* name;
    Detector* detector;
    bool withCore;
    bool withStateDir;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"no batch redactor", &patterns, false, true, 501, "redact_unavailable"},
      {"no vault can be opened", &patterns, true, false, 501, "vault_unavailable"},
      {"detection unavailable", &unavailable, true, true, 503, "detection_unavailable"},
      {"the batch throws", &failing, true, true, 500, "redact_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness daemon(*c.detector, c.withCore, c.withStateDir);
    const Reply reply = daemon.call(texts({kEmail}));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, json({{"error", c.error}}).dump());
    // The failure paths also give their slot back.
    EXPECT_EQ(daemon.engine.inFlight(), 0u);
  }
}

TEST(RedactEndpoint, DegradedChainStillAnswers) {
  LocalPatternDetector patterns(testSurrogateSecret());
  UnavailableDetector unavailable;
  // The pattern detector still finds the address while the second member throws, so the reply
  // marks degraded true instead of failing the batch.
  CompositeDetector chain(testSurrogateSecret());
  chain.add(&patterns);
  chain.add(&unavailable);
  Harness daemon(chain);
  const Reply reply = daemon.call(texts({kEmail}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json document = json::parse(reply.body);
  EXPECT_EQ(document["degraded"], true);
  EXPECT_EQ(document["items"][0]["by_type"], json({{"EMAIL", 1}}));
}

// The pattern detector plus fixed values, so the map can be led into a state
// where a value has no acceptable replacement.
class ValuesDetector : public Detector {
 public:
  ValuesDetector() : Detector(testSurrogateSecret()) {}
  struct Value {
    std::string text;
    std::string type;
  };
  // Adds every occurrence of each fixed value to the pattern finds, with a surrogate made from the
  // test secret. It then stable-sorts by start, so at equal starts the pattern finds stay ahead.
  std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) override {
    std::vector<DetectedEntity> found = inner.detect(text, vault);
    for (const Value& value : values) {
      // Searching again from at + 1 also finds occurrences that overlap.
      for (size_t at = text.find(value.text); at != std::string_view::npos; at = text.find(value.text, at + 1)) {
        found.push_back({value.text, value.type, at, at + value.text.size(),
                         makeSurrogate(testSurrogateSecret(), value.type, value.text), "test", false});
      }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const DetectedEntity& a, const DetectedEntity& b) { return a.start < b.start; });
    return found;
  }
  LocalPatternDetector inner{testSurrogateSecret()};
  std::vector<Value> values;
};

TEST(RedactEndpoint, ABlockedItemCarriesItsErrorAndTheBatchSucceeds) {
  ValuesDetector detector;
  Harness daemon(detector);
  // Once "X" is a known original, every candidate for type "X" contains it.
  detector.values = {{"X", "TAG"}};
  ASSERT_EQ(daemon.call(texts({"X"})).status, 200);
  // QRS is now found as type X. Every candidate for X contains the known original "X", so QRS has
  // no acceptable replacement.
  detector.values = {{"X", "TAG"}, {"QRS", "X"}};

  const Reply reply = daemon.call(texts({"code QRS", std::string("fine ") + kEmail}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json items = json::parse(reply.body)["items"];
  ASSERT_EQ(items.size(), 2u);
  // The blocked item holds only its error. The other item is redacted as usual, and the batch
  // still answers 200.
  EXPECT_EQ(items[0], json({{"error", "leak_blocked"}}));
  EXPECT_EQ(items[1]["by_type"], json({{"EMAIL", 1}}));
}

TEST(RedactEndpoint, ErrorReplyIsCompact) {
  // The builder of the error bodies compared in the tests above.
  const Reply reply = redactError(413, "batch_too_large");
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, R"({"error":"batch_too_large"})");
}

}  // namespace
}  // namespace velmora
