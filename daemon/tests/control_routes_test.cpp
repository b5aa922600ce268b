/*
 * Drives the daemon's control server end to end through a test harness: each test stores turn and
 * entity records or installs providers, starts the server, sends real HTTP requests and checks
 * status codes, header order and exact JSON bodies. The `ControlRoutes` fixture seeds three turns
 * and four entity rows that the stats, turns, breakdown and series checks all count against. The
 * settings tests pair a `SettingsStore` on disk with load and save handlers to show that only a
 * fully valid PUT is saved. The closing tests send malformed paths, queries, methods and headers
 * and require a JSON error every time. Records and providers must be set up before
 * `harness.start()`.
 */
#include "daemon/control_routes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/dashboard_page.h"
#include "daemon/tests/control_test_support.h"
#include "observe/clocks.h"
#include "records/settings_file.h"

namespace velmora {
namespace control_routes_test {

using namespace control_test;
using nlohmann::json;

// Collects header names in the order the response carries them, so tests can check ordering as
// well as presence.
std::vector<std::string> headerNames(const ControlResponse& response) {
  std::vector<std::string> names;
  for (const auto& field : response) names.emplace_back(field.name_string());
  return names;
}

// Requires the first three headers in this exact order; any further headers after them are not
// checked here.
void expectJsonHeaders(const ControlResponse& response) {
  const std::vector<std::string> expected = {"Content-Type", "Cache-Control", "X-Content-Type-Options"};
  const auto names = headerNames(response);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), expected);
  EXPECT_EQ(response[http::field::content_type], "application/json");
}

// Answer of a request that must be answered.
ControlResponse mustAnswer(std::optional<ControlResponse> response) {
  // Throwing turns a dropped connection into a test failure with a readable message, instead of a
  // crash on reading an empty optional.
  if (!response) throw std::runtime_error("the server closed the connection without an answer");
  return std::move(*response);
}

// `queryInt` reports two things: `found` (the key was present) and `valid` (its value parsed). A
// caller can therefore tell a missing parameter, which falls back to a default, from a malformed
// one, which is refused.
TEST(ControlQuery, IntegerParameters) {
  struct Case {
    const char* query;
    bool found;
    bool valid;
    int64_t value;
  };
  // Only the first occurrence of the key counts: "&&limit=10&limit=abc" yields 10 and
  // "limit=abc&limit=10" is invalid. Only plain decimal digits are accepted, with no sign,
  // exponent, space or percent-encoding. The upper bound sits between 999999999999999, which
  // parses, and 1000000000000000, which does not. In "a=1?limit=4" the question mark is not a
  // separator, so the key is never found.
  const Case cases[] = {
      {"", false, false, 0},
      {"limitx=3", false, false, 0},
      {"limit=0", true, true, 0},
      {"limit=007", true, true, 7},
      {"limit=999999999999999", true, true, 999999999999999},
      {"limit=1000000000000000", true, false, 0},
      {"limit=-5", true, false, 0},
      {"limit=", true, false, 0},
      {"limit", true, false, 0},
      {"limit=1e3", true, false, 0},
      {"limit=+1", true, false, 0},
      {"limit=1 ", true, false, 0},
      {"limit=%31", true, false, 0},
      {"&&limit=10&limit=abc", true, true, 10},
      {"limit=abc&limit=10", true, false, 0},
      {"a=1?limit=4", false, false, 0},
      {"x=1&limit=4=5", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const QueryInt parsed = queryInt(c.query, "limit");
    EXPECT_EQ(parsed.found, c.found);
    EXPECT_EQ(parsed.valid, c.valid);
    // An invalid parse carries no defined value, so the value is compared only for accepted cases.
    if (c.valid) {
      EXPECT_EQ(parsed.value, c.value);
    }
  }
  // A bare key yields an empty string rather than no value. The value is everything after the
  // first '=', so "by=a=pp" gives "a=pp". Keys must match exactly, so "bye" is not "by".
  EXPECT_EQ(queryParam("by", "by"), std::string());
  EXPECT_EQ(queryParam("by=a=pp&by=app", "by"), std::string("a=pp"));
  EXPECT_FALSE(queryParam("bye=app", "by").has_value());
}

// Seeds the metrics store before each test; the numbers asserted below are sums over these rows.
class ControlRoutes : public ::testing::Test {
 protected:
  // Turns start at 1000, 2000 and 3000 ms. The first has full usage and costs, the second sets no
  // usage and is unprotected, and the third is blocked with a reason and 10/5 tokens.
  void SetUp() override {
    TurnRecord first = turn(1000, "anthropic-client", "claude-a", Protocol::AnthropicMessages);
    first.usage.input_tokens = 100;
    first.usage.output_tokens = 20;
    first.usage.cache_read_tokens = 50;
    first.ttft_ms = 30;
    first.duration_ms = 200;
    first.cost_micros = 1234;
    first.cache_savings_micros = 56;
    first.tool_call_count = 2;
    first.cost_complete = true;
    first.entities_protected = 4;
    first.pseudonyms_restored = 3;
    harness.metrics->insertTurn(first);

    TurnRecord silent = turn(2000, "openai-client", "gpt-x", Protocol::OpenAiChat);
    silent.unprotected = true;
    harness.metrics->insertTurn(silent);

    TurnRecord third = turn(3000, "anthropic-client", "claude-a", Protocol::AnthropicMessages);
    third.usage.input_tokens = 10;
    third.usage.output_tokens = 5;
    third.blocked = true;
    third.degrade_reason = "detection unavailable";
    harness.metrics->insertTurn(third);

    // Entity counts are 3, 3, 1 and 3 at 1500, 2500, 2600 and 2700 ms, so all four sum to 10 and
    // the three from 2500 on sum to 7.
    harness.metrics->insertEntity({1500, "anthropic-client", "EMAIL", "", "", "", 3});
    harness.metrics->insertEntity({2500, "anthropic-client", "PERSON", "", "", "", 3});
    harness.metrics->insertEntity({2600, "anthropic-client", "EMAIL", "", "", "", 1});
    harness.metrics->insertEntity({2700, "anthropic-client", "CITY", "", "", "", 3});
  }

  // Builds a turn with only time, app, model and protocol set; each test fills in the counters it
  // needs.
  static TurnRecord turn(int64_t startedAt, std::string app, std::string model, Protocol protocol) {
    TurnRecord t;
    t.started_at_ms = startedAt;
    t.app = std::move(app);
    t.model = std::move(model);
    t.protocol = protocol;
    return t;
  }

  // Sends an authorised GET and fails the test if no answer comes back.
  ControlResponse get(const std::string& target) { return mustAnswer(harness.get(target)); }

  // Tests may add more records before calling `harness.start()`.
  ControlHarness harness;
};

TEST_F(ControlRoutes, StatsCountsEverythingSinceTheStartTime) {
  harness.start();
  const ControlResponse all = get("/v1/stats");
  EXPECT_EQ(all.result_int(), 200u);
  expectJsonHeaders(all);
  // Keys come out in sorted order. input_tokens 110 is 100 + 10 and output_tokens 25 is 20 + 5.
  // entities_detected 10 sums all four entity rows. The one turn without usage is counted in
  // requests_with_unavailable_usage.
  EXPECT_EQ(all.body(),
            R"({"blocked_requests":1,"cache_read_tokens":50,"cache_savings_micros":56,"cost_micros":1234,)"
            R"("degraded_detections":0,"entities_detected":10,"entities_protected":4,"failed_requests":0,)"
            R"("input_tokens":110,)"
            R"("output_tokens":25,"pseudonyms_restored":3,"records_dropped":0,"records_waiting":0,"requests":3,)"
            R"("requests_with_unavailable_usage":1,)"
            R"("since_ms":0,"tool_calls":2,"unpriced_requests":0,"unprotected_requests":1})");

  // since_ms is inclusive, so the turns at 2000 and 3000 remain (2 requests) and the entities at
  // 2500, 2600 and 2700 give 3 + 1 + 3 = 7. The unknown parameter "unused" is ignored.
  const json later = bodyJson(get("/v1/stats?since_ms=2000&unused=x"));
  EXPECT_EQ(later["requests"], 2);
  EXPECT_EQ(later["since_ms"], 2000);
  EXPECT_EQ(later["entities_detected"], 7);
  EXPECT_EQ(later["requests_with_unavailable_usage"], 1);
}

TEST_F(ControlRoutes, TurnsNewestFirstWithNullsForUnreportedCounts) {
  harness.start();
  const ControlResponse response = get("/v1/turns");
  EXPECT_EQ(response.result_int(), 200u);
  expectJsonHeaders(response);
  const json document = bodyJson(response);
  // With no query the default limit is 60 and since_ms is 0; rows come newest first.
  EXPECT_EQ(document["limit"], 60);
  EXPECT_EQ(document["since_ms"], 0);
  ASSERT_EQ(document["turns"].size(), 3u);
  EXPECT_EQ(document["turns"][0]["started_at_ms"], 3000);
  // A refusal says so, and why.
  EXPECT_EQ(document["turns"][0]["blocked"], true);
  EXPECT_EQ(document["turns"][0]["reason"], "detection unavailable");
  // For a turn that reported no usage, token counts and ttft_ms are null rather than 0. Money,
  // duration and tool-call fields stay numeric zeros.
  EXPECT_EQ(document["turns"][1],
            json::parse(R"({"app":"openai-client","blocked":false,"cache_read":null,"cache_savings_micros":0,)"
                        R"("cost_complete":false,"cost_micros":0,"duration_ms":0,"error_message":null,"input_fresh":null,)"
                        R"("model":"gpt-x","output":null,"protocol":"openai.chat","reason":null,"started_at_ms":2000,)"
                        R"("status":0,"tool_calls":0,"ttft_ms":null,)"
                        R"("unprotected":true})"));
  EXPECT_EQ(document["turns"][2],
            json::parse(R"({"app":"anthropic-client","blocked":false,"cache_read":50,"cache_savings_micros":56,)"
                        R"("cost_complete":true,"cost_micros":1234,"duration_ms":200,"error_message":null,"input_fresh":100,)"
                        R"("model":"claude-a","output":20,"protocol":"anthropic.messages","reason":null,"started_at_ms":1000,)"
                        R"("status":0,"tool_calls":2,"ttft_ms":30,"unprotected":false})"));
}

// A provider's error answer shows its status and message in its row and
// counts as failed, not as an answer without usage; so does a failure
// recorded before turns kept their status, whose row has no status.
TEST_F(ControlRoutes, ErrorAnswersShowTheirStatusAndMessage) {
  TurnRecord notFound = turn(4000, "openai-client", "gpt-x", Protocol::OpenAiChat);
  notFound.status = 404;
  notFound.error_message = "Invalid URL (POST /chat/completions)";
  notFound.ttft_ms = 12;
  harness.metrics->insertTurn(notFound);
  // Inserts a row directly, leaving out the status and error_message columns. This shows that rows
  // without them read back as null, and that degrade_reason appears as "reason".
  harness.metrics->execOrThrow(
      "INSERT INTO turns (started_at_ms, app, model, protocol, request_bytes, response_bytes, tool_call_count, "
      "tool_argument_bytes, duration_ms, cost_micros, cache_savings_micros, cost_complete, unprotected, "
      "input_includes_cached, entities_protected, pseudonyms_restored, blocked, detector_degraded, degrade_reason) "
      "VALUES (5000, 'anthropic-client', 'claude-a', 'anthropic.messages', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
      "'velmora: could not reach api.anthropic.com: timed out')");
  harness.start();
  // limit=2 returns the two newest turns, at 5000 and 4000 ms.
  const json turns = bodyJson(get("/v1/turns?limit=2"))["turns"];
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["status"], nullptr);
  EXPECT_EQ(turns[0]["error_message"], nullptr);
  EXPECT_EQ(turns[0]["reason"], "velmora: could not reach api.anthropic.com: timed out");
  EXPECT_EQ(turns[1]["status"], 404);
  EXPECT_EQ(turns[1]["error_message"], "Invalid URL (POST /chat/completions)");
  EXPECT_EQ(turns[1]["reason"], nullptr);
  const json stats = bodyJson(get("/v1/stats"));
  EXPECT_EQ(stats["requests"], 5);
  EXPECT_EQ(stats["failed_requests"], 2);
  EXPECT_EQ(stats["requests_with_unavailable_usage"], 1) << "the one answered without counts";
  EXPECT_EQ(stats["blocked_requests"], 1);
}

// Out-of-range limits are clamped rather than refused. 0 becomes 1 and 9999 becomes the cap of
// 500. Unparsable or negative values are refused with 400.
TEST_F(ControlRoutes, TurnsLimitIsClampedAndValidated) {
  harness.start();
  struct Case {
    const char* query;
    int64_t limit;  // 0: refused
    size_t rows;
  };
  // A limit of 0 in this table marks a refused query; rows is how many of the three seeded turns
  // come back. For example, since_ms=2500 keeps only the turn at 3000, under the default limit 60.
  const Case cases[] = {
      {"limit=0", 1, 1},
      {"limit=9999", 500, 3},
      {"limit=007", 7, 3},
      {"limit=2", 2, 2},
      {"limit=10&limit=abc", 10, 3},
      {"since_ms=2500", 60, 1},
      {"limit=-5", 0, 0},
      {"limit=", 0, 0},
      {"limit", 0, 0},
      {"limit=1e3", 0, 0},
      {"limit=1234567890123456", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const ControlResponse response = get(std::string("/v1/turns?") + c.query);
    const json document = bodyJson(response);
    // Every refused limit gives one fixed detail text, whatever the reason it was refused.
    if (c.limit == 0) {
      EXPECT_EQ(response.result_int(), 400u);
      EXPECT_EQ(response.body(), R"({"detail":"limit must be a non-negative integer","error":"invalid_query"})");
      continue;
    }
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(document["limit"], c.limit);
    EXPECT_EQ(document["turns"].size(), c.rows);
  }
}

TEST_F(ControlRoutes, BreakdownByAppModelAndEntityType) {
  harness.start();
  const ControlResponse response = get("/v1/stats/breakdown?since_ms=0");
  EXPECT_EQ(response.result_int(), 200u);
  expectJsonHeaders(response);
  // by_app and by_model each sum the two turns of anthropic-client/claude-a (110 input, 25
  // output). by_entity_type sorts by count, highest first: EMAIL 3 + 1 = 4, then CITY and PERSON,
  // tied at 3, in key order.
  EXPECT_EQ(bodyJson(response),
            json::parse(R"({"by_app":[)"
                        R"({"cache_read_tokens":50,"cost_micros":1234,"input_tokens":110,"key":"anthropic-client",)"
                        R"("output_tokens":25,"requests":2},)"
                        R"({"cache_read_tokens":0,"cost_micros":0,"input_tokens":0,"key":"openai-client",)"
                        R"("output_tokens":0,"requests":1}],)"
                        R"("by_entity_type":[{"count":4,"key":"EMAIL"},{"count":3,"key":"CITY"},)"
                        R"({"count":3,"key":"PERSON"}],)"
                        R"("by_model":[)"
                        R"({"cache_read_tokens":50,"cost_micros":1234,"input_tokens":110,"key":"claude-a",)"
                        R"("output_tokens":25,"requests":2},)"
                        R"({"cache_read_tokens":0,"cost_micros":0,"input_tokens":0,"key":"gpt-x",)"
                        R"("output_tokens":0,"requests":1}],)"
                        R"("since_ms":0})"));
  // At since_ms=2600 only the turn at 3000 remains, and the entity rows at 2600 (EMAIL 1) and 2700
  // (CITY 3); the cut-off is inclusive.
  const json later = bodyJson(get("/v1/stats/breakdown?since_ms=2600"));
  EXPECT_EQ(later["by_app"].size(), 1u);
  EXPECT_EQ(later["by_entity_type"], json::parse(R"([{"count":3,"key":"CITY"},{"count":1,"key":"EMAIL"}])"));
}

TEST_F(ControlRoutes, SeriesWindowsBucketsAndGrouping) {
  // This turn is one minute old, so it falls inside the default 15-minute window, which the seeded
  // turns from 1970 do not.
  const int64_t now = wallClockMs();
  TurnRecord recent = turn(now - 60000, "compat-client", "local-m", Protocol::OpenAiChat);
  recent.usage.input_tokens = 7;
  harness.metrics->insertTurn(recent);
  harness.start();

  // Defaults: the last 15 minutes in 30 s buckets.
  const json defaults = bodyJson(get("/v1/series"));
  // since_ms is computed from the clock at request time, so it is bounded by the clock readings
  // taken before and after the call.
  EXPECT_EQ(defaults["bucket_ms"], 30000);
  EXPECT_GE(defaults["since_ms"].get<int64_t>(), now - 900000);
  EXPECT_LE(defaults["since_ms"].get<int64_t>(), wallClockMs() - 900000);
  ASSERT_EQ(defaults["buckets"].size(), 1u);
  EXPECT_EQ(defaults["buckets"][0]["input_tokens"], 7);
  // Buckets start at multiples of bucket_ms: the turn's time is floored to 30000 ms.
  EXPECT_EQ(defaults["buckets"][0]["start_ms"], (now - 60000) / 30000 * 30000);
  EXPECT_FALSE(defaults["buckets"][0].contains("app"));

  // With bucket_ms equal to the current time, every turn (1000, 2000, 3000 and now − 60000) is
  // below it and lands in bucket 0. That gives 4 requests and input_tokens 100 + 10 + 7 = 117.
  const json early = bodyJson(get("/v1/series?since_ms=0&bucket_ms=" + std::to_string(now)));
  ASSERT_EQ(early["buckets"].size(), 1u);  // every turn falls in bucket 0
  EXPECT_EQ(early["buckets"][0],
            json::parse(R"({"blocked_requests":1,"cache_read_tokens":50,"cost_micros":1234,"entities_protected":4,)"
                        R"("input_tokens":117,"output_tokens":25,"requests":4,"start_ms":0,)"
                        R"("unprotected_requests":1})"));

  // Grouping by app splits bucket 0 into one row per app: three apps among the four turns.
  const json byApp = bodyJson(get("/v1/series?since_ms=0&bucket_ms=" + std::to_string(now) + "&by=app"));
  ASSERT_EQ(byApp["buckets"].size(), 3u);
  for (const auto& bucket : byApp["buckets"]) EXPECT_TRUE(bucket.contains("app"));

  // A bucket_ms of 0 is raised to 1000 rather than refused.
  const json zeroBucket = bodyJson(get("/v1/series?bucket_ms=0"));
  EXPECT_EQ(zeroBucket["bucket_ms"], 1000);
  // A window starting a day ahead has no turns and gives an empty list, not an error.
  const json future = bodyJson(get("/v1/series?since_ms=" + std::to_string(now + 86400000) + "&bucket_ms=1000"));
  EXPECT_TRUE(future["buckets"].empty());

  struct Refusal {
    const char* query;
    const char* detail;
  };
  // A whole-history window in 1-second buckets would give too many buckets and is refused.
  // Parameters are checked in order since_ms, bucket_ms, by, so each query reports the first bad
  // one. "by" is case-sensitive and must have a value.
  const Refusal refusals[] = {
      {"since_ms=0&bucket_ms=1000", "window too wide for this bucket size"},
      {"by=App", "by must be 'app'"},
      {"by=", "by must be 'app'"},
      {"by", "by must be 'app'"},
      {"since_ms=x&bucket_ms=y&by=z", "since_ms must be a non-negative integer"},
      {"bucket_ms=-1&by=z", "bucket_ms must be a non-negative integer"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.query);
    const ControlResponse response = get(std::string("/v1/series?") + r.query);
    EXPECT_EQ(response.result_int(), 400u);
    EXPECT_EQ(bodyJson(response), (json{{"detail", r.detail}, {"error", "invalid_query"}}));
  }
}

TEST_F(ControlRoutes, PublicRoutes) {
  harness.start();
  // /healthz needs no token and ignores its query string.
  const ControlResponse health = mustAnswer(harness.get("/healthz?x=1", false));
  EXPECT_EQ(health.result_int(), 200u);
  expectJsonHeaders(health);
  EXPECT_EQ(health.body(), R"({"status":"ok","version":"0.1.0"})");

  // Only the exact path is public: with a trailing slash, the token check answers 401 before
  // routing, and with a token the path is simply not found.
  const ControlResponse slash = mustAnswer(harness.get("/healthz/", false));
  EXPECT_EQ(slash.result_int(), 401u);
  EXPECT_EQ(get("/healthz/").result_int(), 404u);
  EXPECT_EQ(get("/healthz/").body(), R"({"error":"not_found"})");

  // Without a PAC provider the route exists but answers 404 with its own error code.
  const ControlResponse pac = mustAnswer(harness.get("/proxy.pac", false));
  EXPECT_EQ(pac.result_int(), 404u);
  EXPECT_EQ(pac.body(), R"({"error":"not_intercepting"})");
}

TEST_F(ControlRoutes, ProxyAutoConfigWhenIntercepting) {
  // The provider is called at request time and its text is sent unchanged.
  harness.server->setPacProvider(
      [] { return std::string("function FindProxyForURL(url, host) { return \"DIRECT\"; }"); });
  harness.start();
  const ControlResponse pac = mustAnswer(harness.get("/proxy.pac", false));
  EXPECT_EQ(pac.result_int(), 200u);
  EXPECT_EQ(pac.body(), "function FindProxyForURL(url, host) { return \"DIRECT\"; }");
  // The PAC answer carries a Content-Length and no X-Content-Type-Options header, unlike the JSON
  // routes.
  EXPECT_EQ(headerNames(pac), (std::vector<std::string>{"Content-Type", "Cache-Control", "Content-Length"}));
  EXPECT_EQ(pac[http::field::content_type], "application/x-ns-proxy-autoconfig");
}

TEST_F(ControlRoutes, DashboardPageCarriesTheTokenOnce) {
  harness.start();
  // The page is served at "/" and at "/index.html", with the query ignored and no token required.
  for (const char* path : {"/", "/index.html?tab=1"}) {
    SCOPED_TRACE(path);
    const ControlResponse page = mustAnswer(harness.get(path, false));
    EXPECT_EQ(page.result_int(), 200u);
    EXPECT_EQ(headerNames(page), (std::vector<std::string>{"Content-Type", "Cache-Control", "X-Content-Type-Options",
                                                           "Content-Security-Policy", "X-Frame-Options",
                                                           "Content-Length"}));
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(page["Content-Security-Policy"],
              "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
              "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(page["X-Frame-Options"], "DENY");
    const std::string& body = page.body();
    // The page embeds the server token in one inline script. The checks after this line require
    // that the token appears nowhere after it and that no placeholder slot is left over.
    const std::string script = "<script>window.__VELMORA_TOKEN__=\"" + harness.server->token() + "\";</script>";
    const auto at = body.find(script);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(body.find(harness.server->token(), at + script.size()), std::string::npos);
    EXPECT_EQ(body.find(kDashboardTokenSlot), std::string::npos);
    EXPECT_NE(body.find("Velmora"), std::string::npos);
  }
  // Only the first slot is filled; a page without a slot comes back unchanged, and a second slot
  // is left as it is.
  EXPECT_EQ(renderDashboardPage("<p>no slot</p>", "t"), "<p>no slot</p>");
  EXPECT_EQ(renderDashboardPage("a<!--VELMORA_TOKEN_SLOT-->b<!--VELMORA_TOKEN_SLOT-->", "t"),
            "a<script>window.__VELMORA_TOKEN__=\"t\";</script>b<!--VELMORA_TOKEN_SLOT-->");
}

TEST_F(ControlRoutes, StatusAndTranscriptAreReserialisedOrFallBack) {
  // A server with no status or transcript provider still answers, with built-in empty documents.
  ControlHarness bare;
  bare.start();
  EXPECT_EQ(mustAnswer(bare.get("/v1/status")).body(), R"({"listeners":[],"version":"0.1.0"})");
  EXPECT_EQ(mustAnswer(bare.get("/v1/transcript")).body(), R"({"entries":[]})");

  std::string statusText = R"({ "version": "9", "listeners": [ {"port": 1, "app": "é"} ] })";
  // The lambda captures statusText by reference, so the text is read at each request.
  harness.server->setStatusProvider([&] { return statusText; });
  harness.server->setTranscriptProvider([] { return std::string("not json"); });
  harness.start();
  const ControlResponse status = get("/v1/status");
  EXPECT_EQ(status.result_int(), 200u);
  expectJsonHeaders(status);
  // Provider text is parsed and written back out compactly with sorted keys. Non-ASCII text passes
  // through as UTF-8, not as escapes.
  EXPECT_EQ(status.body(), R"({"listeners":[{"app":"é","port":1}],"version":"9"})");
  const ControlResponse transcript = get("/v1/transcript");
  EXPECT_EQ(transcript.result_int(), 200u);
  // Provider text that does not parse falls back to the empty transcript with status 200, not to
  // an error.
  EXPECT_EQ(transcript.body(), R"({"entries":[]})");
}

// ---- Settings ----

TEST(ControlSettings, WithoutHandlers) {
  ControlHarness harness;
  harness.start();
  // Without handlers every method, POST included, gets 501, so the handler check comes before the
  // method check.
  for (const auto method : {http::verb::get, http::verb::put, http::verb::delete_, http::verb::post}) {
    SCOPED_TRACE(std::string(http::to_string(method)));
    const ControlResponse response = mustAnswer(harness.send(harness.request(method, "/v1/settings")));
    EXPECT_EQ(response.result_int(), 501u);
    EXPECT_EQ(response.body(), R"({"error":"settings_unavailable"})");
  }
}

TEST(ControlSettings, ReadOnlyWithoutASaveHandler) {
  ControlHarness harness;
  ConnectorSettings live;
  live.user_values.push_back({"uv-1", "Ada Lovelace", "", true, "", "PERSON"});
  harness.server->setSettingsHandlers([&] { return live; }, nullptr);
  harness.start();
  const ControlResponse read = mustAnswer(harness.get("/v1/settings"));
  EXPECT_EQ(read.result_int(), 200u);
  expectJsonHeaders(read);
  // Entries with empty label or replacement omit those keys. writable reflects whether a save
  // handler was given, and owner is set by the server.
  EXPECT_EQ(read.body(),
            R"({"backend_patterns_enabled":true,"owner":"local","user_values":[{"enabled":true,"id":"uv-1",)"
            R"("type":"PERSON","value":"Ada Lovelace"}],"writable":false})");
  ControlRequest put = harness.request(http::verb::put, "/v1/settings");
  put.body() = "{}";
  const ControlResponse refused = mustAnswer(harness.send(std::move(put)));
  EXPECT_EQ(refused.result_int(), 403u);
  EXPECT_EQ(refused.body(), R"({"error":"settings_read_only"})");
  // POST is not a settings method, even when reading works.
  const ControlResponse post = mustAnswer(harness.send(harness.request(http::verb::post, "/v1/settings")));
  EXPECT_EQ(post.result_int(), 405u);
  EXPECT_EQ(post.body(), R"({"error":"method_not_allowed"})");
  const ControlResponse noToken = mustAnswer(harness.get("/v1/settings", false));
  EXPECT_EQ(noToken.result_int(), 401u);
}

class ControlSettingsStore : public ::testing::Test {
 protected:
  // The store file is written before the server starts, so every test has a non-empty file to
  // compare against. The save handler counts calls, writes through the store, then updates what
  // reads return, and passes on the store's return value.
  void SetUp() override {
    ConnectorSettings initial;
    initial.user_values.push_back({"uv-1", "Ada Lovelace", "friend", true, "", ""});
    store.save(initial);
    live = initial;
    harness.server->setSettingsHandlers([this] { return live; },
                                        [this](const ConnectorSettings& next) {
                                          ++saves;
                                          std::string kept = store.save(next);
                                          live = next;
                                          return kept;
                                        });
    harness.start();
  }

  // Sends an authorised PUT with the given raw body.
  ControlResponse put(const std::string& body) {
    ControlRequest request = harness.request(http::verb::put, "/v1/settings");
    request.body() = body;
    return mustAnswer(harness.send(std::move(request)));
  }

  ControlHarness harness;
  SettingsStore store{harness.dir.path("settings.json")};
  ConnectorSettings live;
  int saves = 0;
};

TEST_F(ControlSettingsStore, PutSavesAndAnswersWhatWasUnderstood) {
  const ControlResponse response =
      put(R"({"writable":false,"owner":"","user_values":[{"value":"  bob@example.com "},{"value":"   "},)"
          R"({"value":"Zed","enabled":false,"label":" boss "}]})");
  EXPECT_EQ(response.result_int(), 200u);
  expectJsonHeaders(response);
  // Client writable and owner values are ignored. Values and labels are trimmed, and an entry that
  // is only spaces is dropped. Entries without an id get uv-1, uv-2 in order, and the new list
  // replaces the stored one.
  EXPECT_EQ(response.body(), R"({"backend_patterns_enabled":true,"owner":"local","user_values":[)"
                             R"({"enabled":true,"id":"uv-1","value":"bob@example.com"},)"
                             R"({"enabled":false,"id":"uv-2","label":"boss","value":"Zed"}],"writable":true})");
  EXPECT_EQ(saves, 1);
  // A fresh store reads the same two entries back from disk, so the answer reflects what was
  // saved.
  SettingsStore reread(store.path);
  const ConnectorSettings onDisk = reread.load();
  ASSERT_EQ(onDisk.user_values.size(), 2u);
  EXPECT_EQ(onDisk.user_values[0].value, "bob@example.com");
  EXPECT_EQ(bodyJson(mustAnswer(harness.get("/v1/settings")))["user_values"][1]["id"], "uv-2");
}

TEST_F(ControlSettingsStore, BrokenDocumentsChangeNothing) {
  const std::string before = readFile(store.path);
  ASSERT_FALSE(before.empty());
  // Covers empty text, non-object JSON, truncated JSON, a string holding a raw non-ASCII byte, and
  // two documents back to back. All get the same answer, and none reaches the save handler.
  const std::string bodies[] = {
      "", "not json", "[1,2]", "null", "42", "\"text\"", R"({"owner":)", "{\"owner\":\"\xff\"}", "{} {}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const ControlResponse response = put(body);
    EXPECT_EQ(response.result_int(), 400u);
    EXPECT_EQ(response.body(), R"({"detail":"settings file is not a JSON object","error":"invalid_settings"})");
  }
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(readFile(store.path), before);
}

TEST_F(ControlSettingsStore, MembersOfTheWrongTypeChangeNothing) {
  const std::string before = readFile(store.path);
  struct Case {
    const char* body;
    const char* detail;
  };
  // Unknown members are ignored, but a known member of the wrong type refuses the whole document.
  // The detail names the first offending path, with its array index.
  const Case cases[] = {
      {R"({"user_values":{}})", "user_values must be an array"},
      {R"({"user_values":null})", "user_values must be an array"},
      {R"({"owner":3})", "owner must be a string"},
      {R"({"backend_patterns_enabled":"false"})", "backend_patterns_enabled must be true or false"},
      {R"({"user_values":[{"value":"a"},7]})", "user_values[1] must be an object"},
      {R"({"user_values":[{"value":["a"]}]})", "user_values[0].value must be a string"},
      {R"({"user_values":[{"value":"a","label":1}]})", "user_values[0].label must be a string"},
      {R"({"user_values":[{"value":"a","id":{}}]})", "user_values[0].id must be a string"},
      {R"({"user_values":[{"value":"a","replacement":false}]})", "user_values[0].replacement must be a string"},
      {R"({"user_values":[{"value":"a","type":2}]})", "user_values[0].type must be a string"},
      {R"({"user_values":[{"value":"a","enabled":"no"}]})", "user_values[0].enabled must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const ControlResponse response = put(c.body);
    EXPECT_EQ(response.result_int(), 400u);
    EXPECT_EQ(bodyJson(response), (json{{"detail", c.detail}, {"error", "invalid_settings"}}));
  }
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(readFile(store.path), before);
  // After all the refusals, reads still return the entry stored in SetUp.
  EXPECT_EQ(bodyJson(mustAnswer(harness.get("/v1/settings")))["user_values"][0]["value"], "Ada Lovelace");
  // Members the settings do not know keep being ignored, whatever their type.
  EXPECT_EQ(put(R"({"writable":"yes","extra":[1],"user_values":[{"value":"b","note":3}]})").result_int(), 200u);
}

TEST_F(ControlSettingsStore, FailedSaveIsReported) {
  // A directory where the temporary file should go makes the save fail.
  const std::string before = readFile(store.path);
  // Blocking the temporary path makes the store's write fail before the real file is replaced.
  std::filesystem::create_directory(store.path + ".tmp");
  const ControlResponse response = put(R"({"user_values":[{"value":"x"}]})");
  EXPECT_EQ(response.result_int(), 500u);
  // The store's error text is passed through as detail with status 500, and the file on disk is
  // unchanged.
  EXPECT_EQ(bodyJson(response),
            (json{{"detail", "settings: cannot write " + store.path + ".tmp"}, {"error", "settings_write_failed"}}));
  EXPECT_EQ(readFile(store.path), before);
  // The connection and the server go on.
  EXPECT_EQ(mustAnswer(harness.get("/v1/settings")).result_int(), 200u);
}

// ---- Malformed input: always a JSON answer, never a dropped connection ----

TEST_F(ControlRoutes, BadInputGetsAJsonError) {
  harness.start();
  struct Case {
    const char* name;
    http::verb method;
    std::string target;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {"percent-encoded digits", http::verb::get, "/v1/stats?since_ms=%31", 400, "invalid_query"},
      {"negative since", http::verb::get, "/v1/stats/breakdown?since_ms=-1", 400, "invalid_query"},
      {"fraction", http::verb::get, "/v1/turns?since_ms=1.5", 400, "invalid_query"},
      {"only separators", http::verb::get, "/v1/turns?&&&=&", 200, ""},
      {"query inside query", http::verb::get, "/v1/stats??since_ms=5", 200, ""},
      {"unknown method", http::verb::unknown, "/v1/stats", 405, "method_not_allowed"},
      {"absolute form", http::verb::get, "http://127.0.0.1/v1/stats", 404, "not_found"},
      {"asterisk", http::verb::options, "*", 405, "method_not_allowed"},
      {"case of the path", http::verb::get, "/V1/STATS", 404, "not_found"},
      {"encoded path", http::verb::get, "/v1/%73tats", 404, "not_found"},
      {"non-ASCII path", http::verb::get, "/v1/st\xc3\xa4ts", 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Beast has no verb for "BREW", so the request is built as GET and its method text replaced.
    ControlRequest request = harness.request(c.method == http::verb::unknown ? http::verb::get : c.method, c.target);
    if (c.method == http::verb::unknown) request.method_string("BREW");
    // Each case opens its own connection, so one case's answer cannot affect the next.
    TestClient client(harness.port());
    const ControlResponse response = mustAnswer(client.send(std::move(request)));
    EXPECT_EQ(response.result_int(), c.status);
    const json document = bodyJson(response);
    ASSERT_TRUE(document.is_object()) << response.body();
    if (!c.error.empty()) {
      EXPECT_EQ(document["error"], c.error);
    }
  }

  struct HeaderCase {
    const char* name;
    http::field field;
    std::string value;
    unsigned status;
  };
  // Hosts that do not parse, including an overflowing port, and binary Origin values are refused
  // with 403. Tokens that cannot match get 401.
  const HeaderCase headers[] = {
      {"non-ASCII Host", http::field::host, "\xfe\xff:1", 403},
      {"bracket soup Host", http::field::host, "[[[]]]:::", 403},
      {"huge port", http::field::host, "127.0.0.1:99999999999999999999", 403},
      {"binary Origin", http::field::origin, "http://\xff\xfe", 403},
      {"binary token", http::field::authorization, "Bearer \xff\xfe\xfd", 401},
      {"empty Authorization", http::field::authorization, "", 401},
  };
  // Each request keeps the harness's valid headers and overrides only the one under test.
  for (const auto& h : headers) {
    SCOPED_TRACE(h.name);
    ControlRequest request = harness.request(http::verb::get, "/v1/stats");
    request.set(h.field, h.value);
    const ControlResponse response = mustAnswer(harness.send(std::move(request)));
    EXPECT_EQ(response.result_int(), h.status);
    EXPECT_TRUE(bodyJson(response).is_object()) << response.body();
  }
}

}  // namespace
}  // namespace velmora
