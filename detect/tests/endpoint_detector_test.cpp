/*
 * Tests EndpointDetector, which posts the text as JSON to an engine's /api/analyze, turns the
 * entities that come back into finds, and can check the engine with GET /healthz. Stub services
 * record the exact bytes of each request. parseResponse is tested on its own for mapping engine
 * types to labels, filtering by confidence, and placing each find by its indices or by its text.
 * detect is tested for counting failures and keeping the token out of messages, for not calling
 * the engine again after it was unreachable earlier in the same request, for the size limit and
 * invalid text, inside a CompositeDetector, and for surrogates. Health-check details are tested
 * last.
 */
#include "detect/endpoint_detector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "detect/composite_detector.h"
#include "detect/local_pattern_detector.h"
#include "detect/realistic_surrogate.h"
#include "detect/surrogate.h"
#include "detect/tests/stub_service.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/vault.h"

namespace velmora {
namespace endpoint_detector_test {

using detect_test::testSurrogateSecret;

using detect_test::httpResponse;
using detect_test::StubHold;
using detect_test::StubService;

constexpr const char* kToken = "sekrit-token-4711";

// Plain calls go to the IP literal and TLS calls to localhost. These are also the Host headers
// checked below.
EndpointDetector::Config configFor(uint16_t port, bool tls = false) {
  EndpointDetector::Config config;
  config.host = tls ? "localhost" : "127.0.0.1";
  config.port = port;
  config.tls = tls;
  return config;
}

// The stub closes on return, leaving a port where nothing listens.
uint16_t closedPort() {
  StubService gone([](const std::string&) { return std::string(); }, false);
  return gone.port();
}

// Wraps an entities array as the first and only result.
std::string results(const std::string& entities) { return R"({"results":[{"entities":)" + entities + "}]}"; }

TEST(EndpointDetector, SendsTheRequestAndTheHealthCheckByteForByte) {
  StubService stub(
      [](const std::string& request) {
        // The health check is told apart from the analysis request by its GET method.
        if (request.starts_with("GET ")) return httpResponse(200, R"({"status":"ok","precision":"p"})");
        return httpResponse(200, results("[]"));
      },
      false);
  EndpointDetector::Config config = configFor(stub.port());
  config.token = kToken;
  config.model = "big";
  config.threshold = 0.7;
  EndpointDetector detector(config, testSurrogateSecret());
  Vault vault;
  EXPECT_TRUE(detector.detect("Grüße \"A\"", &vault).empty());
  std::string detail;
  EXPECT_TRUE(detector.checkHealth(&detail));

  // The members come out in key order, merge_persons is always true, the text is sent as raw UTF-8
  // with only its quotes escaped, and the threshold is written as given.
  const std::string body = R"({"merge_persons":true,"model":"big","text":"Grüße \"A\"","threshold":0.7})";
  ASSERT_EQ(stub.requests().size(), 2u);
  // The header order is Host, Accept, Authorization, Content-Type, then Content-Length, followed
  // by the body with no trailing bytes.
  EXPECT_EQ(stub.requests()[0], "POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n"
                                "Authorization: Bearer sekrit-token-4711\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  // The health check carries the token but has no body and no length.
  EXPECT_EQ(stub.requests()[1],
            "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n"
            "Authorization: Bearer sekrit-token-4711\r\n\r\n");
}

TEST(EndpointDetector, WithoutModelOrTokenTheRequestHasOnlyItsThreeMembers) {
  StubService stub([](const std::string&) { return httpResponse(200, results("[]")); }, true);
  EndpointDetector::Config config = configFor(stub.port(), true);
  config.threshold = 0.25;
  EndpointDetector detector(config, testSurrogateSecret());
  Vault vault;
  EXPECT_TRUE(detector.detect("x", &vault).empty());
  // Without a model the member is left out, and without a token there is no Authorization header.
  const std::string body = R"({"merge_persons":true,"text":"x","threshold":0.25})";
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0], "POST /api/analyze HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(EndpointDetector, MapsFiltersAndPlacesTheEnginesFinds) {
  using Find = std::tuple<size_t, std::string, std::string, bool>;  // start, type, text, positional
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::string entities;
    std::vector<Find> finds;
  };
  // "Ana Berg lives in Köln, Ana too. ACME GmbH" (ö is two bytes).
  const std::vector<std::string> defaults = {"PERSON", "CITY", "STREET"};
  // Byte offsets: Ana 0, Berg 4, lives 9, Köln 18 to 23, the second Ana 25, ACME 34. The indices
  // are character counts: ö counts once, so index 24 to 27 is bytes 25 to 28. A confidence of 0.7
  // passes and 0.69 does not. A confidence that is not a number does not filter, and entries with
  // no text, empty text, or that are not objects are dropped.
  const Case cases[] = {
      {"COMPANY is ORG, dropped unless ORG is a label",
       defaults,
       R"([{"type":"COMPANY","text":"ACME GmbH"}])",
       {}},
      {"ORG among the labels",
       {"PERSON", "ORG"},
       R"([{"type":"COMPANY","text":"ACME GmbH"}])",
       {{34, "ORG", "ACME GmbH", false}}},
      {"first and last names are persons",
       defaults,
       R"([{"type":"FIRSTNAME","text":"Ana","startIndex":0,"endIndex":3},)"
       R"({"type":"SURNAME","text":"Berg","startIndex":4,"endIndex":8}])",
       {{0, "PERSON", "Ana", true}, {4, "PERSON", "Berg", true}}},
      {"STREET_ADDRESS passes through STREET; STREET itself is no engine type",
       defaults,
       R"([{"type":"STREET_ADDRESS","text":"lives"},{"type":"STREET","text":"Berg"},{"type":"OTHER","text":"Ana"}])",
       {{9, "STREET_ADDRESS", "lives", false}}},
      {"confidence at the threshold passes, below it and missing text do not",
       defaults,
       R"([{"type":"CITY","text":"Köln","confidence":0.7},{"type":"PERSON","text":"Berg","confidence":0.69},)"
       R"({"type":"PERSON","confidence":0.9},{"type":"PERSON","text":""},"Ana",{"type":"PERSON","text":"ACME","confidence":"low"}])",
       {{18, "CITY", "Köln", false}, {34, "PERSON", "ACME", false}}},
      {"indices that hold the text place it there only",
       defaults,
       R"([{"type":"PERSON","text":"Ana","startIndex":24,"endIndex":27}])",
       {{25, "PERSON", "Ana", true}}},
      {"indices over other text, or an empty span, leave the find to its text",
       defaults,
       R"([{"type":"PERSON","text":"Ana","startIndex":1,"endIndex":4},)"
       R"({"type":"CITY","text":"Köln","startIndex":5,"endIndex":5}])",
       {{0, "PERSON", "Ana", false}, {18, "CITY", "Köln", false}, {25, "PERSON", "Ana", false}}},
      {"missing, string or negative indices place it at every occurrence",
       defaults,
       R"([{"type":"PERSON","text":"Ana","startIndex":"0","endIndex":3},)"
       R"({"type":"PERSON","text":"Ana","startIndex":-1,"endIndex":2}])",
       {{0, "PERSON", "Ana", false}, {25, "PERSON", "Ana", false}}},
  };
  const std::string text = "Ana Berg lives in Köln, Ana too. ACME GmbH";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointDetector::Config config;
    config.labels = c.labels;
    std::vector<Find> got;
    // parseResponse is static, so these cases use no network and no detector instance.
    for (const auto& e : EndpointDetector::parseResponse(testSurrogateSecret(), text, results(c.entities), config)) {
      got.emplace_back(e.start, e.type, e.text, e.positional);
      EXPECT_EQ(e.source, "endpoint");
    }
    EXPECT_EQ(got, c.finds);
  }
}

// A find that its text places nowhere is a value nothing replaces: counted
// as a failure of the detection, whose other finds still stand.
TEST(EndpointDetector, FindsThatCannotBePlacedAreCounted) {
  StubService stub(
      [](const std::string&) {
        // Only "Ana" can be placed, at 11 after "Anabel and ", because its empty span leaves it to
        // a whole-word search. "Ana Berg" is not in the text and each "Lisa" fails on its own,
        // making 3 unplaced finds but one failure for the detection.
        return httpResponse(200, results(R"([{"type":"PERSON","text":"Ana","startIndex":9,"endIndex":9},)"
                                         R"({"type":"PERSON","text":"Ana Berg","startIndex":0,"endIndex":8},)"
                                         R"({"type":"PERSON","text":"Lisa"},{"type":"PERSON","text":"Lisa"}])"));
      },
      false);
  EndpointDetector detector(configFor(stub.port()), testSurrogateSecret());
  Vault vault;
  const auto found = detector.detect("Anabel and Ana", &vault);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].start, 11u);
  EXPECT_EQ(detector.unplacedFinds(), 3u);
  EXPECT_EQ(detector.failureCount(), 1u);
  EXPECT_EQ(detector.lastError(), "engine find could not be placed in the text");
}

TEST(EndpointDetector, OnlyTheFirstResultIsRead) {
  EndpointDetector::Config config;
  const auto entities = EndpointDetector::parseResponse(
      testSurrogateSecret(), "Ana and Lisa",
      R"({"results":[{"entities":[{"type":"PERSON","text":"Ana"}]},{"entities":[{"type":"PERSON","text":"Lisa"}]}]})",
      config);
  // The second result's entities are ignored.
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].text, "Ana");
}

TEST(EndpointDetector, CountsEveryFailureAfterTheExchangeStarts) {
  struct Case {
    const char* name;
    std::string response;
    std::string message;
    bool counted;
  };
  // Each failure from the status onward throws with its message and counts once. An empty entities
  // array is a success and leaves lastError empty.
  const Case cases[] = {
      {"status 502", httpResponse(502, "bad gateway"), "engine endpoint returned HTTP 502", true},
      {"not JSON", httpResponse(200, "{oops"), "engine returned a body we could not parse", true},
      {"not an object", httpResponse(200, "[]"), "engine returned a body we could not parse", true},
      {"no results", httpResponse(200, "{}"), "engine response had no results array", true},
      {"empty results", httpResponse(200, R"({"results":[]})"), "engine response had no results array", true},
      {"first result without entities", httpResponse(200, R"({"results":[{}]})"),
       "engine response had no entities array", true},
      {"first result not an object", httpResponse(200, R"({"results":[[]]})"),
       "engine response had no entities array", true},
      {"empty entities", httpResponse(200, results("[]")), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubService stub([&](const std::string&) { return c.response; }, false);
    EndpointDetector::Config config = configFor(stub.port());
    config.token = kToken;
    EndpointDetector detector(config, testSurrogateSecret());
    Vault vault;
    if (c.message.empty()) {
      EXPECT_TRUE(detector.detect("Ana", &vault).empty());
    } else {
      try {
        detector.detect("Ana", &vault);
        ADD_FAILURE() << "no exception";
      } catch (const DetectionUnavailable& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
    EXPECT_EQ(detector.failureCount(), c.counted ? 1u : 0u);
    EXPECT_EQ(detector.lastError(), c.message);
  }
}

TEST(EndpointDetector, AnUnreachableEngineIsCountedAndNeverShowsTheToken) {
  StubService silent(StubHold::AfterRequest, false);
  // A closed port fails at connect, and the silent stub fails after the 300 ms deadline. Both must
  // give the same results.
  const uint16_t ports[] = {closedPort(), silent.port()};
  for (const uint16_t port : ports) {
    EndpointDetector::Config config = configFor(port);
    config.token = kToken;
    config.timeoutMs = 300;
    EndpointDetector detector(config, testSurrogateSecret());
    Vault vault;
    for (int call = 1; call <= 2; ++call) {
      // beginRequest starts a new request, so each of these calls contacts the engine again and
      // adds to the count.
      detector.beginRequest();
      try {
        detector.detect("Ana", &vault);
        ADD_FAILURE() << "no exception";
      } catch (const DetectionUnavailable& e) {
        EXPECT_EQ(std::string(e.what()).rfind("engine endpoint unreachable: ", 0), 0u) << e.what();
        EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
      }
      EXPECT_EQ(detector.failureCount(), static_cast<uint64_t>(call));
    }
    // The rest of the request does without the engine, uncounted.
    const size_t asked = silent.requests().size();
    try {
      detector.detect("Berg", &vault);
      ADD_FAILURE() << "no exception";
    } catch (const DetectionUnavailable& e) {
      EXPECT_STREQ(e.what(), "engine endpoint unreachable earlier in this request");
    }
    EXPECT_EQ(detector.failureCount(), 2u);
    EXPECT_EQ(silent.requests().size(), asked);
    EXPECT_EQ(detector.lastError().find(kToken), std::string::npos);
    std::string detail;
    // A failed health check gives a detail without the token and is not counted as a detection
    // failure.
    EXPECT_FALSE(detector.checkHealth(&detail));
    EXPECT_FALSE(detail.empty());
    EXPECT_EQ(detail.find(kToken), std::string::npos);
    EXPECT_EQ(detector.failureCount(), 2u);
  }
}

TEST(EndpointDetector, SizeLimitAndEmptyTextAreNotCounted) {
  StubService stub([](const std::string&) { return httpResponse(200, results("[]")); }, false);
  EndpointDetector::Config config = configFor(stub.port());
  // maxBytes is 8: empty text is never sent, 8 bytes are sent, 9 bytes throw, and text that is not
  // valid UTF-8 throws InvalidRequestText. So the stub sees exactly one request and nothing is
  // counted.
  config.maxBytes = 8;
  EndpointDetector detector(config, testSurrogateSecret());
  Vault vault;
  EXPECT_TRUE(detector.detect("", &vault).empty());
  EXPECT_TRUE(detector.detect(std::string(8, 'a'), &vault).empty());
  try {
    detector.detect(std::string(9, 'a'), &vault);
    ADD_FAILURE() << "no exception";
  } catch (const DetectionUnavailable& e) {
    EXPECT_STREQ(e.what(), "text exceeds the engine size limit");
  }
  EXPECT_THROW(detector.detect("bad \xff", &vault), InvalidRequestText);
  EXPECT_EQ(detector.failureCount(), 0u);
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST(EndpointDetector, AFailingEngineLeavesThePatternsFindsInTheChain) {
  StubService stub([](const std::string&) { return httpResponse(500, ""); }, false);
  LocalPatternDetector patterns(testSurrogateSecret());
  EndpointDetector endpoint(configFor(stub.port()), testSurrogateSecret());
  CompositeDetector chain(testSurrogateSecret());
  chain.add(&patterns);
  chain.add(&endpoint);
  Vault vault;
  // The engine's 500 makes it unavailable, so the composite keeps the pattern's email find and
  // records one degraded detection.
  const auto found = chain.detect("mail jane.doe@example.org", &vault);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].type, "EMAIL");
  EXPECT_EQ(chain.degradedCount(), 1u);
  EXPECT_EQ(endpoint.failureCount(), 1u);
}

TEST(EndpointDetector, EveryFindGetsASurrogateOfItsType) {
  StubService stub(
      [](const std::string&) {
        return httpResponse(200, results(R"([{"type":"PERSON","text":"Ana Berg"},{"type":"COMPANY","text":"ACME"},)"
                                         R"({"type":"STREET_ADDRESS","text":"Hauptstr. 5"}])"));
      },
      false);
  EndpointDetector::Config config = configFor(stub.port());
  // ORG admits COMPANY, and STREET admits STREET_ADDRESS.
  config.labels = {"PERSON", "ORG", "STREET"};
  EndpointDetector detector(config, testSurrogateSecret());
  Vault vault;
  const auto found = detector.detect("Ana Berg of ACME at Hauptstr. 5", &vault);
  ASSERT_EQ(found.size(), 3u);
  for (const auto& e : found) {
    SCOPED_TRACE(e.text);
    EXPECT_FALSE(e.surrogate.empty());
    EXPECT_NE(e.surrogate, e.text);
  }
  // A person gets a name from the lexicons; other types a code.
  EXPECT_EQ(found[0].surrogate, realisticSurrogate(testSurrogateSecret(), "PERSON", "Ana Berg", &vault,
                                                   "Ana Berg of ACME at Hauptstr. 5", {}));
  EXPECT_NE(found[0].surrogate, makeSurrogate(testSurrogateSecret(), "PERSON", "Ana Berg"));
  EXPECT_EQ(found[1].surrogate, makeSurrogate(testSurrogateSecret(), "ORG", "ACME"));
  EXPECT_EQ(found[2].surrogate, makeSurrogate(testSurrogateSecret(), "STREET_ADDRESS", "Hauptstr. 5"));
}

TEST(EndpointDetector, HealthCheckDetails) {
  struct Case {
    const char* name;
    std::string response;
    bool healthy;
    std::string detail;
  };
  // The detail is "precision=" and its value, then " via " and the first provider if it is a
  // string, then " — WARNING: " and the warning. A status other than ok, or a body that is not
  // JSON, is an unexpected body, and any status but 200 is reported as its code. None of these
  // counts as a failure.
  const Case cases[] = {
      {"precision", httpResponse(200, R"({"status":"ok","precision":"int8"})"), true, "precision=int8"},
      {"provider and warning",
       httpResponse(200, R"({"status":"ok","precision":"fp16","providers":["cpu","gpu"],"precision_warning":"slow"})"),
       true, "precision=fp16 via cpu \u2014 WARNING: slow"},
      {"status alone", httpResponse(200, R"({"status":"ok"})"), true, "precision="},
      {"provider not a string", httpResponse(200, R"({"status":"ok","providers":[1]})"), true, "precision="},
      {"other status", httpResponse(200, R"({"status":"starting"})"), false, "unexpected /healthz body"},
      {"not JSON", httpResponse(200, "ok"), false, "unexpected /healthz body"},
      {"404", httpResponse(404, R"({"status":"ok"})"), false, "HTTP 404"},
      {"201 is not 200", httpResponse(201, R"({"status":"ok"})"), false, "HTTP 201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubService stub([&](const std::string&) { return c.response; }, false);
    EndpointDetector detector(configFor(stub.port()), testSurrogateSecret());
    std::string detail;
    EXPECT_EQ(detector.checkHealth(&detail), c.healthy);
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(detector.failureCount(), 0u);
  }
}

}  // namespace
}  // namespace velmora
