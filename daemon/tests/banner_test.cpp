/*
 * Tests daemonBanner by building BannerFacts from a shared two-listener fixture and comparing the
 * printed text exactly, or a slice of it. Table-driven cases cover the detector paragraph for each
 * detector chain, the wording when the built-in patterns are off, the cleaning of the engine's
 * health text, and the intercept section. Several tests find their slice by the "/#settings" line
 * that protect mode prints at the end of the protected-values sentence.
 */
#include "daemon/banner.h"

#include <gtest/gtest.h>

namespace velmora {
namespace banner_test {

// Each listener gives its base-URL variable, port, upstream host, port and TLS flag, and base-URL
// path; the OpenAI one points at a plaintext local upstream.
BannerFacts twoListeners() {
  BannerFacts facts;
  facts.stateDir = "/home/u/.local/share/velmora";
  facts.controlPort = 8902;
  facts.tokenFile = "/home/u/.local/share/velmora/control.token";
  facts.listeners = {{"ANTHROPIC_BASE_URL", 8917, {"api.anthropic.com", 443, true}, ""},
                     {"OPENAI_BASE_URL", 8918, {"127.0.0.1", 8080, false}, "/v1"}};
  return facts;
}

// The OpenAI SDKs take the version as part of their base URL; the
// Anthropic SDK adds it itself.
TEST(DaemonBanner, MonitorModeMarksPlaintextUpstreams) {
  BannerFacts facts = twoListeners();
  // A space, quotes and a backslash in the state path check that it is printed quoted, with quotes
  // and backslashes escaped, as the second expected line shows.
  facts.stateDir = "/tmp/a \"b\"\\c";
  // A third listener sharing the same variable name is still printed on its own line.
  facts.listeners.push_back({"OPENAI_BASE_URL", 8920, {"127.0.0.1", 11434, false}, "/v1"});
  // Both plaintext upstreams carry the PLAINTEXT UPSTREAM mark, while the TLS one is shown as
  // https without it.
  EXPECT_EQ(daemonBanner(facts),
            "Velmora Connector \xE2\x80\x94 monitor mode\n"
            "  state      \"/tmp/a \\\"b\\\"\\\\c\"\n"
            "  control    http://127.0.0.1:8902  (token in /home/u/.local/share/velmora/control.token)\n"
            "\n"
            "Point your tools at it:\n"
            "  export ANTHROPIC_BASE_URL=http://127.0.0.1:8917   # \xE2\x86\x92 https://api.anthropic.com:443\n"
            "  export OPENAI_BASE_URL=http://127.0.0.1:8918/v1   # \xE2\x86\x92 http://127.0.0.1:8080 [PLAINTEXT UPSTREAM]\n"
            "  export OPENAI_BASE_URL=http://127.0.0.1:8920/v1   # \xE2\x86\x92 http://127.0.0.1:11434 [PLAINTEXT UPSTREAM]\n"
            "\n"
            "Traffic is forwarded to the provider unchanged, with your own\n"
            "credentials. Nothing is rewritten in monitor mode.\n");
}

// Protect mode adds the vault, the key description, the values link and the detector paragraph.
TEST(DaemonBanner, ProtectModeNamesVaultValuesAndDetector) {
  BannerFacts facts = twoListeners();
  facts.protect = true;
  // Keeps only the Anthropic listener so the expected text stays short.
  facts.listeners.resize(1);
  facts.vaultPath = "/home/u/.local/share/velmora/vault.sqlite";
  facts.keyDescription = "file (0600)";
  // Three protected values appear as "3 configured" with the settings link.
  facts.protectedValues = 3;
  // With no names, model, remote or endpoint set, the detector paragraph is the patterns-only
  // warning.
  EXPECT_EQ(daemonBanner(facts),
            "Velmora Connector \xE2\x80\x94 protect mode\n"
            "  state      \"/home/u/.local/share/velmora\"\n"
            "  control    http://127.0.0.1:8902  (token in /home/u/.local/share/velmora/control.token)\n"
            "\n"
            "Point your tools at it:\n"
            "  export ANTHROPIC_BASE_URL=http://127.0.0.1:8917   # \xE2\x86\x92 https://api.anthropic.com:443\n"
            "\n"
            "Personal data is replaced before your request leaves this\n"
            "machine and restored in the response, including inside tool\n"
            "arguments. The mapping never leaves this computer.\n"
            "Vault: \"/home/u/.local/share/velmora/vault.sqlite\" (encrypted, key in file (0600))\n"
            "Your protected values: 3 configured -- add more at http://127.0.0.1:8902/#settings\n"
            "\n"
            "Detector: LOCAL patterns only -- email, IBAN, card, phone,\n"
            "IP. Nothing leaves this machine to be analysed, but NAMES,\n"
            "ADDRESSES and COMPANIES are not protected. Use\n"
            "--detector remote for those.\n");
}

// The detector paragraph names each detector of the chain and calls
// unprotected only what none of them finds.
TEST(DaemonBanner, DetectorParagraphFollowsTheChain) {
  // Each case sets the detector inputs and expects the whole text after the settings line.
  struct Case {
    const char* name;
    bool names;
    bool model;
    std::vector<std::string> heads;
    const char* remote;
    const char* endpoint;
    int64_t values;
    std::string paragraph;
  };
  // Shared tails; the endpoint lines include the health detail that is set below for every case.
  const std::string endpointLines =
      "Your text is sent to that server to be analysed. Only the\nmapping stays on this machine.\n"
      "Endpoint healthy: precision=int8\n";
  const std::string nameLists =
      "Name lists: German, English, French, Italian and Japanese names;\n"
      "the larger cities of Germany, the UK, the US and Japan only.\n";
  const std::string remoteLines =
      "Your text is sent there to be analysed, so it reaches two\ncompanies instead of one. Only the mapping stays "
      "local.\n";
  // Among cases with name lists or the model and no remote, the unprotected line drops ADDRESSES
  // once CITY and STREET heads are in use, and disappears when an ORG head is also present.
  const Case cases[] = {
      {"names", true, false, {}, "", "", 0,
       "Detector: local patterns + name lists on this device.\n"
       "Nothing leaves this machine to be analysed.\n" +
           nameLists + "ADDRESSES and COMPANIES are not protected. Use --detector remote for those.\n"},
      {"names and values", true, false, {}, "", "", 2,
       "Detector: local patterns + your values + name lists on this device.\n"
       "Nothing leaves this machine to be analysed.\n" +
           nameLists + "ADDRESSES and COMPANIES are not protected. Use --detector remote for those.\n"},
      {"model without names", false, true, {"PERSON", "CITY", "STREET"}, "", "", 0,
       "Detector: local patterns + on-device MODEL.\n"
       "Nothing leaves this machine to be analysed.\n"
       "COMPANIES are not protected. Use --detector remote for those.\n"},
      {"model with every head", true, true, {"PERSON", "CITY", "ORG", "STREET"}, "", "", 0,
       "Detector: local patterns + name lists on this device + on-device MODEL.\n"
       "Nothing leaves this machine to be analysed.\n" +
           nameLists},
      {"model with only names", false, true, {"PERSON"}, "", "", 0,
       "Detector: local patterns + on-device MODEL.\n"
       "Nothing leaves this machine to be analysed.\n"
       "ADDRESSES and COMPANIES are not protected. Use --detector remote for those.\n"},
      {"names and engine", true, false, {"PERSON", "CITY", "STREET"}, "", "https://engine:9000", 0,
       "Detector: local patterns + name lists on this device + MODEL ENDPOINT (https://engine:9000).\n" +
           endpointLines + nameLists + "COMPANIES are not protected. Use --detector remote for those.\n"},
      {"names and remote", true, false, {}, "http://127.0.0.1:8080", "", 0,
       "Detector: local patterns + name lists on this device + REMOTE (http://127.0.0.1:8080).\n" +
           remoteLines + nameLists},
      {"remote and engine", false, false, {"PERSON"}, "http://s", "http://e", 0,
       "Detector: local patterns + REMOTE (http://s) + MODEL ENDPOINT (http://e).\n" + remoteLines},
      // Alone with a service, the engine and the remote keep their lines.
      {"engine alone", false, false, {"PERSON", "CITY", "STREET"}, "", "http://e", 0,
       "Detector: patterns + MODEL ENDPOINT (http://e).\n" + endpointLines},
      {"remote alone", false, false, {}, "http://s", "", 0, "Detector: REMOTE (http://s) + local patterns.\n" + remoteLines},
  };
  // The paragraph is everything after the settings line and its blank line, so each case checks
  // the banner's end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BannerFacts facts = twoListeners();
    facts.protect = true;
    facts.protectedValues = c.values;
    facts.names = c.names;
    facts.modelLoaded = c.model;
    facts.modelHeads = c.heads;
    facts.remoteUrl = c.remote;
    facts.endpointUrl = c.endpoint;
    // Every case treats the endpoint as healthy with the same detail, so endpointLines stays
    // constant.
    facts.endpointHealthy = true;
    facts.endpointDetail = "precision=int8";
    const std::string banner = daemonBanner(facts);
    const std::string marker = "/#settings\n\n";
    const size_t at = banner.find(marker);
    // ASSERT returns from the whole test, so a missing marker also skips the remaining cases.
    ASSERT_NE(at, std::string::npos) << banner;
    EXPECT_EQ(banner.substr(at + marker.size()), c.paragraph);
  }
}

// With the built-in patterns turned off in the settings, no detector line
// claims them: each chain says they are off, and the one without any other
// detector says only the user's values are replaced.
TEST(DaemonBanner, PatternsTurnedOffAreNamedInTheDetectorLine) {
  struct Case {
    const char* name;
    const char* remote;
    const char* endpoint;
    bool model;
    std::string first;
  };
  // Every case has one protected value and the patterns off; only the paragraph's opening is
  // compared.
  const Case cases[] = {
      {"values only", "", "", false,
       "Detector: your protected values only -- the built-in patterns\n"
       "(email, IBAN, card, phone, IP) are turned off in the settings.\n"
       "Nothing leaves this machine to be analysed, but NAMES,\n"
       "ADDRESSES and COMPANIES are not protected. Use\n"
       "--detector remote for those.\n"},
      {"remote", "http://s", "", false, "Detector: REMOTE (http://s); built-in patterns OFF.\n"},
      {"engine", "", "http://e", false, "Detector: MODEL ENDPOINT (http://e); built-in patterns OFF.\n"},
      {"model", "", "", true, "Detector: built-in patterns OFF + your values + on-device MODEL.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BannerFacts facts = twoListeners();
    facts.protect = true;
    facts.protectedValues = 1;
    // With the patterns off, no part of the banner may mention local patterns, as checked below.
    facts.patternsEnabled = false;
    facts.remoteUrl = c.remote;
    facts.endpointUrl = c.endpoint;
    facts.modelLoaded = c.model;
    facts.endpointHealthy = true;
    const std::string banner = daemonBanner(facts);
    const std::string marker = "/#settings\n\n";
    const size_t at = banner.find(marker);
    ASSERT_NE(at, std::string::npos) << banner;
    EXPECT_TRUE(banner.substr(at + marker.size()).starts_with(c.first)) << banner;
    EXPECT_EQ(banner.find("local patterns"), std::string::npos) << banner;
  }
}

// What the engine says of itself is printed as one line without control
// characters: a server cannot add lines to the banner or steer the terminal.
TEST(DaemonBanner, EngineHealthTextIsOneCleanLine) {
  struct Case {
    const char* name;
    bool healthy;
    std::string detail;
    std::string line;
  };
  // A newline or carriage return ends the detail, so text after it, including the forged line,
  // never appears. Only control bytes are dropped: the printable text of each escape sequence
  // stays. A detail that starts with a carriage return leaves empty parentheses.
  const Case cases[] = {
      {"plain", true, "precision=int8 via onnx", "Endpoint healthy: precision=int8 via onnx\n"},
      {"second line cut off", true, "precision=int8\nEndpoint healthy: forged\r\nmore",
       "Endpoint healthy: precision=int8\n"},
      {"escape sequences and controls dropped", true,
       "precision=\x1b[2J\x1b]0;title\x07int8\x7f\xC2\x9b" "31m \xE2\x80\x94 WARNING: slow",
       "Endpoint healthy: precision=[2J]0;titleint831m \xE2\x80\x94 WARNING: slow\n"},
      {"carriage return first", false, "\rHTTP 502", "Endpoint NOT reachable () -- patterns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BannerFacts facts = twoListeners();
    facts.protect = true;
    facts.endpointUrl = "http://127.0.0.1:9000";
    facts.endpointHealthy = c.healthy;
    facts.endpointDetail = c.detail;
    const std::string banner = daemonBanner(facts);
    const size_t at = banner.find("Endpoint ");
    ASSERT_NE(at, std::string::npos);
    // Only as many characters as the expected line are compared, so whatever follows is free.
    EXPECT_EQ(banner.substr(at, c.line.size()), c.line);
    // forged must appear nowhere in the banner, not only on the endpoint line.
    EXPECT_EQ(banner.find("forged"), std::string::npos);
  }
}

TEST(DaemonBanner, InterceptSectionListsEveryHostAndCaveat) {
  BannerFacts facts = twoListeners();
  // With no provider listeners and monitor mode, the banner's end is checked from the monitor
  // paragraph on.
  facts.listeners.clear();
  facts.intercepting = true;
  facts.interceptPort = 8919;
  facts.rootCertPath = "/s/mitm-root.pem";
  facts.rootFingerprint = "AB:CD";
  // Each app gives an id, a label, hosts with their can-protect flag, and a caveat; a host that
  // cannot be protected is marked observed only.
  facts.selectedApps = {ClientApp{"one", "App One", {{"a.example", true}, {"b.example", false}}, "Caveat one."},
                        ClientApp{"two", "App Two", {{"c.example", true}}, ""}};
  const std::string banner = daemonBanner(facts);
  // An empty caveat still prints its indented line, as App Two's blank entry shows.
  const std::string tail =
      "credentials. Nothing is rewritten in monitor mode.\n"
      "\n"
      "Intercepting on http://127.0.0.1:8919\n"
      "  auto-proxy URL  http://127.0.0.1:8902/proxy.pac\n"
      "This terminates TLS. A local certificate authority now exists at\n"
      "  /s/mitm-root.pem\n"
      "  SHA-256 AB:CD\n"
      "Its private key can sign a certificate for ANY hostname. It is\n"
      "0600, never leaves this machine, and removing the root from your\n"
      "keychain revokes the whole capability.\n"
      "\n"
      "Decrypted, and nothing else:\n"
      "  App One\n"
      "      a.example\n"
      "      b.example   [observed only -- no adapter yet]\n"
      "      Caveat one.\n"
      "  App Two\n"
      "      c.example\n"
      "      \n"
      "Every other host is tunnelled byte for byte and never decrypted.\n";
  // Checked first, since otherwise the size difference would wrap and substr would throw.
  ASSERT_GE(banner.size(), tail.size());
  EXPECT_EQ(banner.substr(banner.size() - tail.size()), tail);
}

}  // namespace
}  // namespace velmora
