/*
 * Tests RemoteDetector against a local StubService that records every raw request it receives and
 * replies with a canned answer. The tests pin down the exact HTTP bytes sent and how the answer's
 * finds are turned into entities by searching the input text. They also cover how user values
 * override replacements, which failures hand the text to a configured fallback detector and which
 * throw, and which texts are rejected before anything is sent. The helpers below build configs, an
 * unreachable port and user values for these cases.
 */
#include "detect/remote_detector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "detect/composite_detector.h"
#include "detect/local_pattern_detector.h"
#include "detect/tests/stub_service.h"
#include "detect/tests/test_surrogate_secret.h"
#include "detect/vault.h"

namespace velmora {
namespace remote_detector_test {

using detect_test::testSurrogateSecret;

using detect_test::httpResponse;
using detect_test::requestBody;
using detect_test::StubPki;
using detect_test::StubHold;
using detect_test::StubService;

RemoteDetector::Config configFor(uint16_t port, bool tls = false, Detector* fallback = nullptr) {
  RemoteDetector::Config config;
  config.host = tls ? "localhost" : "127.0.0.1";
  config.port = port;
  config.tls = tls;
  config.fallback = fallback;
  return config;
}

// A port nothing listens on any more.
uint16_t closedPort() {
  // The stub is destroyed on return, so the port it held is closed by the time a detector connects
  // to it.
  StubService gone([](const std::string&) { return std::string(); }, false);
  return gone.port();
}

// Every user value built here has type "PERSON"; only id, value, label and enabled reach the
// request body.
UserValue userValue(std::string id, std::string value, std::string label, bool enabled, std::string replacement) {
  UserValue uv;
  uv.id = std::move(id);
  uv.value = std::move(value);
  uv.label = std::move(label);
  uv.enabled = enabled;
  uv.replacement = std::move(replacement);
  uv.type = "PERSON";
  return uv;
}

TEST(RemoteDetector, SendsTheRequestByteForByte) {
  StubService stub([](const std::string&) { return httpResponse(200, R"({"entities":[]})"); }, false);
  RemoteDetector::Config config = configFor(stub.port());
  config.token = "tok-123";
  RemoteDetector detector(config, testSurrogateSecret());
  // Only u1 reaches the body: u2 is disabled and u3 has an empty value. Its fixed replacement is
  // not sent.
  detector.setUserValues({userValue("u1", "Tomas", "me", true, "Fixed"), userValue("u2", "Off", "x", false, ""),
                          userValue("u3", "", "empty", true, "")});
  Vault vault;
  // Inserted out of order on purpose: the body lists known_replacements by key and
  // reserved_replacements sorted, so Amy comes before Zed.
  vault.insert("Zed", "Pz");
  vault.insert("Amy", "Pa");

  // The body sends ü and ß as raw UTF-8 but escapes the quotes and the newline.
  const std::string text = "Grüße, \"Tomas\"\n";
  EXPECT_TRUE(detector.detect(text, &vault).empty());

  const std::string body =
      R"({"options":{"detect_biases":false,"detect_pii":true,"known_replacements":{"Amy":"Pa","Zed":"Pz"},)"
      R"("reserved_replacements":["Pa","Pz"],"user_values":[{"enabled":true,"id":"u1","label":"me","value":"Tomas"}]},)"
      "\"text\":\"Grüße, \\\"Tomas\\\"\\n\"}";
  // Content-Length is the body's byte count, so each two-byte letter counts as two.
  const std::string expected = "POST /api/encrypt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Accept: application/json\r\nAuthorization: Bearer tok-123\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0], expected);
}

TEST(RemoteDetector, WithoutTokenOrVaultSendsNoAuthorizationAndEmptyMaps) {
  // The stub's TLS flag matches the config's, so this request goes over TLS to "localhost".
  StubService stub([](const std::string&) { return httpResponse(200, R"({"encrypted":null})"); }, true);
  RemoteDetector detector(configFor(stub.port(), true), testSurrogateSecret());
  // No token means no Authorization header, and a null vault gives empty replacement maps rather
  // than leaving them out.
  EXPECT_TRUE(detector.detect("x", nullptr).empty());
  const std::string body =
      R"({"options":{"detect_biases":false,"detect_pii":true,"known_replacements":{},"reserved_replacements":[],)"
      R"("user_values":[]},"text":"x"})";
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0], "POST /api/encrypt HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Accept: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Offsets in the shared text: Ana at 0 and 8, met at 4, in at 12, Köln at 15. The service's
// startPos and endPos are ignored, every occurrence of the find's text is reported, and finds come
// back ordered by start, as in the second case.
TEST(RemoteDetector, ParsesBothAnswerShapesAndAnchorsByText) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::pair<size_t, std::string>> finds;  // (start, type)
    const char* error;
  };
  // "Ana met Ana in Köln" (ö is two bytes).
  const Case cases[] = {
      {"every occurrence, whatever the offsets",
       R"({"entities":[{"text":"Ana","type":"PERSON","startPos":8,"endPos":11}]})",
       {{0, "PERSON"}, {8, "PERSON"}},
       nullptr},
      {"offsets as strings and floats are only hints",
       R"({"entities":[{"text":"Köln","type":"CITY","startPos":"15","endPos":"19x"},)"
       R"({"text":"met","type":"X","startPos":4.0,"endPos":7}]})",
       {{4, "X"}, {15, "CITY"}},
       nullptr},
      {"text absent from the input, empty text and non-objects are dropped",
       R"({"entities":[{"text":"Bob","type":"PERSON"},{"text":""},{"type":"PERSON"},7,"Ana"]})",
       {},
       nullptr},
      {"unknown and missing types stay as they are", R"({"entities":[{"text":"in","type":""}]})", {{12, ""}}, nullptr},
      {"a type past 64 bytes is no find",
       R"({"entities":[{"text":"met","type":"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT"},)"
       R"({"text":"in","type":"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT"}]})",
       {{12, std::string(64, 'T')}},
       nullptr},
      {"encrypted without entities", R"({"encrypted":null})", {}, nullptr},
      {"no entities array", R"({})", {}, "detection response had no entities array"},
      {"entities not an array", R"({"entities":{}})", {}, "detection response had no entities array"},
      {"an array", R"([])", {}, "detection service returned a body we could not parse"},
      {"a string", R"("x")", {}, "detection service returned a body we could not parse"},
      {"malformed", R"({"entities":[)", {}, "detection service returned a body we could not parse"},
      {"a comment", "{/*x*/\"entities\":[]}", {}, "detection service returned a body we could not parse"},
  };
  // In the type-length case, the 64-byte type on "in" is kept and the longer one on "met" drops
  // that find.
  const std::string text = "Ana met Ana in Köln";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error != nullptr) {
      try {
        // A body that fails to parse, or that lacks an entities array, throws DetectionUnavailable
        // with a fixed message.
        RemoteDetector::parseResponse(testSurrogateSecret(), text, c.body);
        ADD_FAILURE() << "no exception";
      } catch (const DetectionUnavailable& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    const auto entities = RemoteDetector::parseResponse(testSurrogateSecret(), text, c.body);
    std::vector<std::pair<size_t, std::string>> got;
    for (const auto& e : entities) {
      got.emplace_back(e.start, e.type);
      // Finds anchored by searching the text are not positional.
      EXPECT_FALSE(e.positional);
    }
    EXPECT_EQ(got, c.finds);
  }
}

TEST(RemoteDetector, KeepsTheServicesSourceAndReplacementUnlessTheUserFixedOne) {
  StubService stub(
      [](const std::string&) {
        return httpResponse(200, R"({"entities":[{"text":"Tomas","type":"PERSON","source":"ner","replacementId":"R1"},)"
                                 R"({"text":"Lisa","type":"PERSON","source":"ner","replacementId":"R2"}]})");
      },
      false);
  RemoteDetector detector(configFor(stub.port()), testSurrogateSecret());
  // The disabled u0 is ignored. The enabled u1 replaces the service's R1 with its fixed "T.". u2
  // has an empty replacement, so the service's R2 stands. The source "ner" is kept either way.
  detector.setUserValues({userValue("u0", "Tomas", "", false, "Disabled"), userValue("u1", "Tomas", "", true, "T."),
                          userValue("u2", "Lisa", "", true, "")});
  Vault vault;
  const auto entities = detector.detect("Tomas and Lisa", &vault);
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities[0].surrogate, "T.");
  EXPECT_EQ(entities[0].source, "ner");
  EXPECT_EQ(entities[1].surrogate, "R2");
}

TEST(RemoteDetector, AnUnusableServiceHandsTheTextToTheFallback) {
  const std::string text = "write to jane.doe@example.org";
  LocalPatternDetector patterns(testSurrogateSecret());
  // The pattern detector's own answer is the reference for what the fallback must return.
  const auto expected = patterns.detect(text, nullptr);
  ASSERT_EQ(expected.size(), 1u);

  StubService unavailable([](const std::string&) { return httpResponse(503, "busy"); }, false);
  struct Case {
    const char* name;
    uint16_t port;
    const char* messageStart;
  };
  // The two cases are an unreachable port and an HTTP error status. They differ only in the
  // message prefix thrown when no fallback exists.
  const Case cases[] = {
      {"unreachable", closedPort(), "detection service unreachable: "},
      {"status 503", unavailable.port(), "detection service returned HTTP 503"},
  };
  Vault vault;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a fallback, either failure returns the fallback's finds, marked "local-pattern",
    // instead of throwing.
    RemoteDetector withFallback(configFor(c.port, false, &patterns), testSurrogateSecret());
    const auto found = withFallback.detect(text, &vault);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, expected[0].text);
    EXPECT_EQ(found[0].source, "local-pattern");

    // The same failure without a fallback throws DetectionUnavailable.
    RemoteDetector alone(configFor(c.port), testSurrogateSecret());
    try {
      alone.detect(text, &vault);
      ADD_FAILURE() << "no exception";
    } catch (const DetectionUnavailable& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.messageStart, 0), 0u) << e.what();
    }
  }

  // A fallback that answers is no degradation of the chain.
  CompositeDetector chain(testSurrogateSecret());
  // This remote can never connect, but its fallback answers. The chain reports the e-mail address
  // once, even though both of its members find it through the same pattern detector, and counts no
  // degradation.
  RemoteDetector remote(configFor(closedPort(), false, &patterns), testSurrogateSecret());
  chain.add(&patterns);
  chain.add(&remote);
  EXPECT_EQ(chain.detect(text, &vault).size(), 1u);
  EXPECT_EQ(chain.degradedCount(), 0u);
}

// A service that did not answer is not waited for again in the same
// request; the next request asks it again.
TEST(RemoteDetector, AServiceThatTimedOutIsAskedAgainOnlyInTheNextRequest) {
  // The stub takes the request and never answers, so with timeoutMs of 200 the first call waits
  // out the timeout before falling back.
  StubService silent(StubHold::AfterRequest, false);
  LocalPatternDetector patterns(testSurrogateSecret());
  RemoteDetector::Config config = configFor(silent.port(), false, &patterns);
  config.timeoutMs = 200;
  RemoteDetector detector(config, testSurrogateSecret());
  Vault vault;
  detector.beginRequest();
  EXPECT_EQ(detector.detect("mail ann@corp.io", &vault).size(), 1u);
  // Within the same beginRequest, the second call goes straight to the fallback without sending,
  // so the stub still holds one request.
  EXPECT_EQ(detector.detect("mail bob@corp.io", &vault).size(), 1u);
  EXPECT_EQ(silent.requests().size(), 1u);
  // A new beginRequest clears that state, and the service is asked again.
  detector.beginRequest();
  EXPECT_EQ(detector.detect("mail eve@corp.io", &vault).size(), 1u);
  EXPECT_EQ(silent.requests().size(), 2u);
}

TEST(RemoteDetector, AnUnparseableAnswerIsNotHandedToTheFallback) {
  // A 204 with no body counts as an unparseable answer. Unlike an unreachable service or an error
  // status, it throws even though a fallback is set.
  StubService stub([](const std::string&) { return "HTTP/1.1 204 No Content\r\n\r\n"; }, false);
  LocalPatternDetector patterns(testSurrogateSecret());
  RemoteDetector detector(configFor(stub.port(), false, &patterns), testSurrogateSecret());
  Vault vault;
  try {
    detector.detect("mail jane.doe@example.org", &vault);
    ADD_FAILURE() << "no exception";
  } catch (const DetectionUnavailable& e) {
    EXPECT_STREQ(e.what(), "detection service returned a body we could not parse");
  }
}

TEST(RemoteDetector, SizeLimitAndEmptyTextNeverReachTheService) {
  StubService stub([](const std::string&) { return httpResponse(200, R"({"entities":[]})"); }, false);
  LocalPatternDetector patterns(testSurrogateSecret());
  RemoteDetector::Config config = configFor(stub.port(), false, &patterns);
  // With maxBytes 16, a 16-byte text is sent (the single request counted below), while 17 bytes
  // throws before sending, fallback or not.
  config.maxBytes = 16;
  RemoteDetector detector(config, testSurrogateSecret());
  detector.setUserValues({userValue("u1", "Tomas", "", true, "")});
  Vault vault;
  // Empty text returns no finds without contacting the service.
  EXPECT_TRUE(detector.detect("", &vault).empty());
  EXPECT_TRUE(detector.detect(std::string(16, 'a'), &vault).empty());
  try {
    detector.detect(std::string(17, 'a'), &vault);
    ADD_FAILURE() << "no exception";
  } catch (const DetectionUnavailable& e) {
    EXPECT_STREQ(e.what(), "text exceeds the detection size limit");
  }
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST(RemoteDetector, TextThatIsNotUtf8CannotBeSent) {
  StubService stub([](const std::string&) { return httpResponse(200, R"({"entities":[]})"); }, false);
  LocalPatternDetector patterns(testSurrogateSecret());
  RemoteDetector detector(configFor(stub.port(), false, &patterns), testSurrogateSecret());
  Vault vault;
  // Four kinds of invalid UTF-8: a stray byte, a truncated sequence, an encoded surrogate and an
  // over-long form. Each throws InvalidRequestText, a different type from DetectionUnavailable,
  // and neither the stub nor the fallback sees the text.
  for (const char* text : {"bad \xff byte", "cut \xC3", "surrogate \xED\xA0\x80", "over-long \xC0\xAF"}) {
    SCOPED_TRACE(text);
    try {
      detector.detect(text, &vault);
      ADD_FAILURE() << "no exception";
    } catch (const InvalidRequestText& e) {
      EXPECT_STREQ(e.what(), "request text is not valid UTF-8");
    }
  }
  EXPECT_TRUE(stub.requests().empty());
}

// What is only looked at on the device never reaches the service; the
// fallback's finds stand in.
TEST(RemoteDetector, OnTheDeviceOnlyTheFallbackSearches) {
  StubService stub([](const std::string&) { return httpResponse(200, R"({"entities":[]})"); }, false);
  LocalPatternDetector patterns(testSurrogateSecret());
  RemoteDetector detector(configFor(stub.port(), false, &patterns), testSurrogateSecret());
  Vault vault;
  // detectOnDevice asks only the fallback, which finds the address.
  const auto found = detector.detectOnDevice("mail ann@corp.io", &vault);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, "ann@corp.io");
  RemoteDetector alone(configFor(stub.port()), testSurrogateSecret());
  // Without a fallback, detectOnDevice finds nothing and still sends nothing.
  EXPECT_TRUE(alone.detectOnDevice("mail ann@corp.io", &vault).empty());
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace velmora
