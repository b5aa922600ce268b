/*
 * Checks that statusDocument renders a StatusSources snapshot as one compact JSON text whose
 * members are sorted by key at every level. The fixture starts two real ProxyServer listeners on
 * an io_context that never runs and fills StatusSources with them, their specs, upstreams, a price
 * table and a state directory. Each test changes some sources fields and renders again. Several
 * install callbacks that capture a local by reference, to show the value is read on each call
 * rather than once. The category tests compute their expectations from protectionCatalogue and
 * catalogueCoverage of supportedEntityTypes.
 */
#include "daemon/status_document.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "detect/protection_catalogue.h"
#include "observe/price_table.h"
#include "proxy/cert_authority.h"
#include "proxy/client_apps.h"
#include "proxy/proxy_server.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace status_document_test {

using nlohmann::json;
using records_test::TempDir;

// nlohmann::json keeps object members in a std::map by default, so items() yields keys in byte
// order and this list shows the order the document's members sort in.
std::vector<std::string> keysOf(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Real provider listeners bound to free ports on 127.0.0.1; the loop never
// runs, so nothing is served.
class StatusDocumentTest : public testing::Test {
 protected:
  // Both listeners are given &prices. Members are destroyed in reverse declaration order, so
  // anthropic and openai go before prices and io.
  StatusDocumentTest() : prices(defaultPriceTable()) {
    anthropic = startListener("anthropic-client");
    openai = startListener("openai-client");
    // Index i of listeners, specs and upstreams describes the same listener: 0 is anthropic and 1
    // is openai. The port test relies on this when it nulls index 1.
    sources.listeners = {anthropic.get(), openai.get()};
    sources.specs = {{8917, "api.anthropic.com", "anthropic-client", "ANTHROPIC_BASE_URL", ""},
                     {8918, "api.openai.com", "openai-client", "OPENAI_BASE_URL", "/v1"}};
    sources.upstreams = {{"api.anthropic.com", 443, true}, {"127.0.0.1", 8080, false}};
    sources.prices = &prices;
    sources.stateDir = "/home/someone/.local/share/velmora";
  }

  // start() is what gives port() a value; the test that expects non-zero ports relies on it even
  // though io never runs. The empty TurnSink and the two nullptrs leave the server with nothing to
  // report to.
  std::unique_ptr<ProxyServer> startListener(const std::string& app) {
    ListenerConfig config;
    config.upstreamHost = "127.0.0.1";
    config.app = app;
    auto server = std::make_unique<ProxyServer>(io, config, &prices, TurnSink{}, nullptr, nullptr);
    server->start();
    return server;
  }

  // Once parsed, member order is re-sorted by the map, so only the first test can observe the
  // text's own layout.
  json document() const { return json::parse(statusDocument(sources)); }

  boost::asio::io_context io;
  PriceTable prices;
  std::unique_ptr<ProxyServer> anthropic;
  std::unique_ptr<ProxyServer> openai;
  StatusSources sources;
};

TEST_F(StatusDocumentTest, PlainDaemonReportsItsConfigurationInKeyOrder) {
  const std::string text = statusDocument(sources);
  // Re-serialising with dump() gives no whitespace and sorted keys. Equality therefore proves the
  // original text was already in that form at every depth.
  EXPECT_EQ(text, json::parse(text).dump()) << "compact, keys in byte order";
  // rfind with position 0 is a prefix test: "categories" sorts first among the top-level keys.
  EXPECT_EQ(text.rfind(R"({"categories":)", 0), 0u);
  // "state_dir" sorts last, so its member is followed directly by the closing brace of the whole
  // document.
  EXPECT_NE(text.find(R"(,"state_dir":"/home/someone/.local/share/velmora"})"), std::string::npos);

  const json status = json::parse(text);
  EXPECT_EQ(keysOf(status), (std::vector<std::string>{"categories", "detectable_types", "detector", "features",
                                                       "intercept", "listeners", "mode", "model_endpoint",
                                                       "model_endpoint_degraded", "model_heads", "model_runtime",
                                                       "model_status", "patterns_enabled", "prices_as_of",
                                                       "records_dropped", "records_waiting", "state_dir"}));
  EXPECT_EQ(status["records_dropped"], 0);
  EXPECT_EQ(status["records_waiting"], 0);
  EXPECT_EQ(status["patterns_enabled"], true);
  EXPECT_EQ(status["mode"], "monitor");
  EXPECT_EQ(status["detector"], "local");
  EXPECT_EQ(status["features"], json::array({"redact"}));
  EXPECT_EQ(status["model_heads"], json::array());
  EXPECT_EQ(status["model_status"], "none");
  EXPECT_EQ(status["model_endpoint"], "");
  EXPECT_EQ(status["model_endpoint_degraded"], 0);
  EXPECT_EQ(status["model_runtime"], false);
  // With names off and no model heads, the detectable types are just what supportedEntityTypes
  // gives for (false, {}).
  EXPECT_EQ(status["detectable_types"], json(supportedEntityTypes(false, {})));
  EXPECT_FALSE(prices.as_of.empty());
  EXPECT_EQ(status["prices_as_of"], prices.as_of);

  const json expectedListeners = {
      {{"app", "anthropic-client"}, {"port", anthropic->port()}, {"upstream", "api.anthropic.com"},
       {"upstream_tls", true}},
      {{"app", "openai-client"}, {"port", openai->port()}, {"upstream", "127.0.0.1"}, {"upstream_tls", false}},
  };
  // A zero here would make the listener comparison below pass vacuously for a listener that never
  // bound.
  EXPECT_NE(anthropic->port(), 0);
  EXPECT_EQ(status["listeners"], expectedListeners);
}

// The settings switch is read at every call; off, the rules' types are no
// longer among what the daemon can find.
TEST_F(StatusDocumentTest, PatternsSwitchedOffInTheSettingsShowAtTheNextCall) {
  bool on = true;
  // The lambda captures on by reference, so setting it to false changes the very next render
  // without touching sources again.
  sources.patternsEnabled = [&on] { return on; };
  EXPECT_EQ(document()["patterns_enabled"], true);
  on = false;
  const json status = document();
  EXPECT_EQ(status["patterns_enabled"], false);
  // With the pattern rules off and names off, the only type left is "CUSTOM".
  EXPECT_EQ(status["detectable_types"], json::array({"CUSTOM"}));
  for (const json& category : status["categories"]) {
    for (const json& item : category["items"]) {
      // Every EMAIL item in every category must then report as not covered.
      EXPECT_FALSE(item["entity_type"] == "EMAIL" && item["covered"] == true) << item.dump();
    }
  }
}

TEST_F(StatusDocumentTest, ListenerPortIsReadAtEveryCallAndZeroWhenUnknown) {
  // A stopped listener and a null listener pointer must both come out as port 0 rather than a
  // stale number or a crash.
  anthropic->stop();
  sources.listeners[1] = nullptr;
  const json listeners = document()["listeners"];
  EXPECT_EQ(listeners[0]["port"], 0);
  EXPECT_EQ(listeners[1]["port"], 0);
}

TEST_F(StatusDocumentTest, WithoutInterceptionEveryAppIsOff) {
  const json intercept = document()["intercept"];
  EXPECT_EQ(keysOf(intercept), (std::vector<std::string>{"apps", "enabled"}));
  EXPECT_EQ(intercept["enabled"], false);
  const std::vector<ClientApp> catalogue = knownClientApps();
  // The apps array has one entry per knownClientApps entry, in the same order, and the loop
  // compares them index by index.
  ASSERT_EQ(intercept["apps"].size(), catalogue.size());
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const json& app = intercept["apps"][i];
    // Without an intercept server, neither the intercept object nor its apps carry ports or
    // certificate fields.
    EXPECT_EQ(keysOf(app), (std::vector<std::string>{"caveat", "enabled", "hosts", "id", "label"}));
    EXPECT_EQ(app["id"], catalogue[i].id);
    EXPECT_EQ(app["label"], catalogue[i].label);
    EXPECT_EQ(app["caveat"], catalogue[i].caveat);
    EXPECT_EQ(app["enabled"], false);
    ASSERT_EQ(app["hosts"].size(), catalogue[i].hosts.size());
    for (size_t h = 0; h < catalogue[i].hosts.size(); ++h) {
      // Each host is rendered as an object whose keys also sort: can_protect before host.
      EXPECT_EQ(app["hosts"][h], json({{"can_protect", catalogue[i].hosts[h].canProtect},
                                       {"host", catalogue[i].hosts[h].host}}));
    }
  }
}

TEST_F(StatusDocumentTest, InterceptingOneAppShowsItsListenerAndRoot) {
  TempDir state;
  // The certificate authority lives under a temporary directory, so rootCertPath and fingerprint
  // point at files the test owns.
  const CertificateAuthority ca(state.path(""));
  const std::unique_ptr<ProxyServer> intercepting = startListener("intercepted");
  const std::optional<ClientApp> cursor = findClientApp("cursor");
  ASSERT_TRUE(cursor);
  sources.selectedApps = {*cursor};
  sources.interceptServer = intercepting.get();
  sources.certificateAuthority = &ca;

  const json intercept = document()["intercept"];
  // Setting interceptServer and certificateAuthority adds three keys to intercept: ca_fingerprint,
  // ca_path and port.
  EXPECT_EQ(keysOf(intercept), (std::vector<std::string>{"apps", "ca_fingerprint", "ca_path", "enabled", "port"}));
  EXPECT_EQ(intercept["enabled"], true);
  EXPECT_EQ(intercept["port"], intercepting->port());
  EXPECT_EQ(intercept["ca_path"], ca.rootCertPath());
  EXPECT_EQ(intercept["ca_fingerprint"], ca.fingerprint());
  EXPECT_FALSE(ca.fingerprint().empty());
  for (const json& app : intercept["apps"]) {
    // Only the app in selectedApps reports enabled; every other catalogue entry stays false.
    EXPECT_EQ(app["enabled"], app["id"] == "cursor") << app["id"];
  }
}

TEST_F(StatusDocumentTest, CategoriesFollowTheCatalogueAndTheActiveTypes) {
  // The same checks run twice, once without and once with name detection, and each iteration
  // recomputes the active types.
  for (const bool names : {false, true}) {
    SCOPED_TRACE(names ? "with names" : "patterns only");
    sources.names = names;
    const std::vector<std::string> active = supportedEntityTypes(names, {});
    const std::vector<PackCoverage> coverage = catalogueCoverage(active);
    const json categories = document()["categories"];
    const auto& packs = protectionCatalogue();
    ASSERT_EQ(categories.size(), packs.size());

    bool sawUntypedItem = false;
    for (size_t p = 0; p < packs.size(); ++p) {
      const json& category = categories[p];
      EXPECT_EQ(keysOf(category), (std::vector<std::string>{"blurb", "covered", "id", "items", "label",
                                                             "only_when_labelled", "tiers", "total"}));
      EXPECT_EQ(category["id"], packs[p].id);
      EXPECT_EQ(category["label"], packs[p].title);
      EXPECT_EQ(category["blurb"], packs[p].blurb);
      EXPECT_EQ(category["total"], packs[p].items.size());
      EXPECT_EQ(category["covered"], coverage[p].covered);
      EXPECT_EQ(category["only_when_labelled"], coverage[p].onlyWhenLabelled);
      EXPECT_EQ(keysOf(category["tiers"]), (std::vector<std::string>{"model", "model_org", "names", "patterns"}));

      ASSERT_EQ(category["items"].size(), packs[p].items.size());
      uint64_t covered = 0;
      uint64_t labelled = 0;
      for (size_t i = 0; i < packs[p].items.size(); ++i) {
        const ProtectionItem& item = packs[p].items[i];
        const json& shown = category["items"][i];
        EXPECT_EQ(keysOf(shown), (std::vector<std::string>{"covered", "entity_type", "label", "only_when_labelled"}));
        EXPECT_EQ(shown["label"], item.label);
        EXPECT_EQ(shown["entity_type"], item.type);
        // An item counts as active only if its type is non-empty and in the active list.
        // requiresContext then sends it to either covered or only_when_labelled, so an item never
        // has both flags.
        const bool isActive = !item.type.empty() && std::find(active.begin(), active.end(), item.type) != active.end();
        EXPECT_EQ(shown["covered"], isActive && !requiresContext(item.type)) << item.label;
        EXPECT_EQ(shown["only_when_labelled"], isActive && requiresContext(item.type)) << item.label;
        if (item.type.empty()) {
          sawUntypedItem = true;
          EXPECT_EQ(shown["covered"], false);
          EXPECT_EQ(shown["only_when_labelled"], false);
        }
        // The category totals are sums of the item flags. For example, items flagged (covered),
        // (covered) and (labelled) give covered 2 and only_when_labelled 1.
        covered += shown["covered"].get<bool>();
        labelled += shown["only_when_labelled"].get<bool>();
      }
      EXPECT_EQ(category["covered"], covered);
      EXPECT_EQ(category["only_when_labelled"], labelled);
    }
    // The catalogue must contain at least one untyped item, so the empty-type branch above is
    // exercised.
    EXPECT_TRUE(sawUntypedItem) << "the catalogue has items nothing finds on its own";
  }
}

// Tiers are computed from fixed configurations. Turning on names, heads and the endpoint must
// change nothing in them.
TEST_F(StatusDocumentTest, TiersDependOnlyOnTheirOwnConfiguration) {
  const json plain = document()["categories"];
  sources.names = true;
  sources.modelHeads = {"PERSON", "CITY", "STREET"};
  sources.modelStatus = "endpoint";
  const json richer = document()["categories"];
  ASSERT_EQ(plain.size(), richer.size());

  struct Tier {
    const char* key;
    bool names;
    std::vector<std::string> labels;
  };
  // The model_org tier is the model tier with "ORG" added to its labels.
  const Tier tiers[] = {{"patterns", false, {}},
                        {"names", true, {}},
                        {"model", true, {"PERSON", "CITY", "STREET"}},
                        {"model_org", true, {"PERSON", "CITY", "STREET", "ORG"}}};
  for (size_t p = 0; p < plain.size(); ++p) {
    EXPECT_EQ(plain[p]["tiers"], richer[p]["tiers"]);
    for (const Tier& tier : tiers) {
      SCOPED_TRACE(tier.key);
      const PackCoverage expected = catalogueCoverage(supportedEntityTypes(tier.names, tier.labels))[p];
      EXPECT_EQ(plain[p]["tiers"][tier.key],
                json({{"covered", expected.covered}, {"only_when_labelled", expected.onlyWhenLabelled}}));
    }
  }
  // The tiers really differ from one another somewhere, or the test proves little.
  bool differ = false;
  // The loop accumulates with |=, so a single category where patterns and model_org differ is
  // enough.
  for (const json& category : plain) differ |= category["tiers"]["patterns"] != category["tiers"]["model_org"];
  EXPECT_TRUE(differ);
}

TEST_F(StatusDocumentTest, EngineDetectorShowsItsHeadsAndLiveFailureCount) {
  // The failure count lives in an atomic and is reached through endpointFailures, so bumping it by
  // 2 shows up in the next render.
  std::atomic<uint64_t> failures{0};
  sources.protect = true;
  sources.names = true;
  sources.modelHeads = {"PERSON", "CITY", "STREET"};
  sources.modelStatus = "endpoint";
  sources.modelEndpoint = "http://127.0.0.1:9000/x";
  sources.endpointFailures = [&failures] { return failures.load(); };

  json status = document();
  EXPECT_EQ(status["mode"], "protect");
  EXPECT_EQ(status["model_status"], "endpoint");
  EXPECT_EQ(status["model_heads"], json::array({"PERSON", "CITY", "STREET"}));
  EXPECT_EQ(status["model_endpoint"], "http://127.0.0.1:9000/x");
  EXPECT_EQ(status["model_endpoint_degraded"], 0);
  EXPECT_EQ(status["detectable_types"], json(supportedEntityTypes(true, {"PERSON", "CITY", "STREET"})));

  failures += 2;
  EXPECT_EQ(document()["model_endpoint_degraded"], 2);
}

TEST_F(StatusDocumentTest, DroppedRecordsAreReadAtEveryCall) {
  int64_t dropped = 0;
  sources.recordsDropped = [&dropped] { return dropped; };
  // The recordsDropped lambda reads dropped by reference, so 0 and then 7 must come out of
  // consecutive renders.
  EXPECT_EQ(json::parse(statusDocument(sources))["records_dropped"], 0);
  dropped = 7;
  EXPECT_EQ(json::parse(statusDocument(sources))["records_dropped"], 7);
}

TEST_F(StatusDocumentTest, InvalidUtf8FromOutsideIsReplaced) {
  // A lone 0xFF and a truncated 0xC3 lead byte each become U+FFFD, encoded as EF BF BD.
  // ASSERT_NO_THROW matters because nlohmann's dump throws on invalid UTF-8 under its default
  // error handler.
  sources.stateDir = std::string("/tmp/\xFFstate\xC3");
  sources.upstreams[0].host = "h\x80st";
  std::string text;
  ASSERT_NO_THROW(text = statusDocument(sources));
  const json status = json::parse(text);
  EXPECT_EQ(status["state_dir"], "/tmp/\xEF\xBF\xBDstate\xEF\xBF\xBD");
  EXPECT_EQ(status["listeners"][0]["upstream"], "h\xEF\xBF\xBDst");
}

}  // namespace
}  // namespace velmora
