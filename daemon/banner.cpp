/*
 * Builds the text the daemon prints at start-up as one string. daemonBanner is the only entry
 * point and calls the helpers in a fixed order, each appending to the same buffer: a header with
 * state directory and control port, one export line per listener, a notice when settings were not
 * applied, then either the protect section or a one-paragraph monitor note, and the intercept
 * section last when intercepting. The detector paragraph picks a short form or a full chain
 * listing from the same BannerFacts. Text that comes from outside, the engine's detail and the
 * settings problem, goes through printableLine before it is printed.
 */
#include "daemon/banner.h"

#include <algorithm>
#include <string_view>

namespace velmora {

namespace {

// A line the user pastes into a shell as printed: all that is not the
// command stands behind a `#`, where no shell reads it.
void appendListener(std::string& out, const BannerListener& listener) {
  const Upstream& upstream = listener.upstream;
  out += "  export " + listener.baseUrlVariable + "=http://127.0.0.1:" + std::to_string(listener.port) +
         listener.baseUrlPath + "   # \u2192 ";
  out += upstream.tls ? "https://" : "http://";
  out += upstream.host + ":" + std::to_string(upstream.port);
  if (!upstream.tls) out += " [PLAINTEXT UPSTREAM]";
  out += "\n";
}

bool hasHead(const BannerFacts& facts, std::string_view head) {
  return std::find(facts.modelHeads.begin(), facts.modelHeads.end(), head) != facts.modelHeads.end();
}

// What the default chain leaves out, less what the running detectors find.
std::vector<std::string> unprotectedKinds(const BannerFacts& facts) {
  // With a remote detector set, no kind is reported as unprotected.
  if (!facts.remoteUrl.empty()) return {};
  std::vector<std::string> kinds;
  // Either the name lists or a PERSON head on the model is enough to leave NAMES out of the list.
  if (!facts.names && !hasHead(facts, "PERSON")) kinds.emplace_back("NAMES");
  if (!hasHead(facts, "STREET")) kinds.emplace_back("ADDRESSES");
  if (!hasHead(facts, "ORG")) kinds.emplace_back("COMPANIES");
  return kinds;
}

std::string joinedKinds(const std::vector<std::string>& kinds) {
  std::string out;
  for (size_t i = 0; i < kinds.size(); ++i) {
    // The last pair is joined with " and ", all others with ", ". For three kinds, i=1 gives ", "
    // because 2 is not 3, and i=2 gives " and ", so the result is "NAMES, ADDRESSES and
    // COMPANIES". One kind gets no separator.
    if (i > 0) out += i + 1 == kinds.size() ? " and " : ", ";
    out += kinds[i];
  }
  return out;
}

// The engine's own words, as one printable line: its first line only,
// without the control characters (an escape sequence among them) that
// would let a server rewrite what the terminal shows.
std::string printableLine(std::string_view text) {
  // When there is no CR or LF, find_first_of returns npos, and the min with the size keeps the
  // whole text.
  text = text.substr(0, std::min(text.find_first_of("\r\n"), text.size()));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // This drops C0 controls and DEL, so "ok\x1b[2J" becomes "ok[2J".
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080 to U+009F, the second set of controls.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // Both bytes of the UTF-8 pair are skipped. A 0xC2 that is the last byte, or that is
      // followed by any other byte, is kept.
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The engine's sentence and the health it reported at start-up.
void appendEndpointLines(std::string& out, const BannerFacts& facts) {
  out +=
      "Your text is sent to that server to be analysed. Only the\n"
      "mapping stays on this machine.\n";
  if (facts.endpointHealthy) {
    out += "Endpoint healthy: " + printableLine(facts.endpointDetail) + "\n";
  } else {
    out += "Endpoint NOT reachable (" + printableLine(facts.endpointDetail) +
           ") -- patterns still protect; the endpoint is retried\non every request.\n";
  }
}

void appendRemoteLines(std::string& out) {
  out +=
      "Your text is sent there to be analysed, so it reaches two\n"
      "companies instead of one. Only the mapping stays local.\n";
}

// Patterns alone, or with one service that sees the text.
void appendShortChainParagraph(std::string& out, const BannerFacts& facts) {
  // The remote URL is checked before the endpoint. When both are set, this function is not
  // reached, because appendDetectorParagraph takes the full form.
  if (!facts.remoteUrl.empty()) {
    out += "\nDetector: REMOTE (" + facts.remoteUrl + ")" +
           (facts.patternsEnabled ? " + local patterns.\n" : "; built-in patterns OFF.\n");
    appendRemoteLines(out);
    return;
  }
  if (!facts.endpointUrl.empty()) {
    out += facts.patternsEnabled ? "\nDetector: patterns + MODEL ENDPOINT (" + facts.endpointUrl + ").\n"
                                 : "\nDetector: MODEL ENDPOINT (" + facts.endpointUrl + "); built-in patterns OFF.\n";
    appendEndpointLines(out, facts);
    return;
  }
  if (!facts.patternsEnabled) {
    out +=
        "\nDetector: your protected values only -- the built-in patterns\n"
        "(email, IBAN, card, phone, IP) are turned off in the settings.\n"
        "Nothing leaves this machine to be analysed, but NAMES,\n"
        "ADDRESSES and COMPANIES are not protected. Use\n"
        "--detector remote for those.\n";
    return;
  }
  out +=
      "\nDetector: LOCAL patterns only -- email, IBAN, card, phone,\n"
      "IP. Nothing leaves this machine to be analysed, but NAMES,\n"
      "ADDRESSES and COMPANIES are not protected. Use\n"
      "--detector remote for those.\n";
}

void appendDetectorParagraph(std::string& out, const BannerFacts& facts) {
  const bool remote = !facts.remoteUrl.empty();
  const bool engine = !facts.endpointUrl.empty();
  // The short form covers patterns plus at most one of remote or endpoint. Name lists, an
  // on-device model, or remote and endpoint together lead to the full chain line.
  if (!facts.names && !facts.modelLoaded && !(remote && engine)) {
    appendShortChainParagraph(out, facts);
    return;
  }
  // Every detector of the chain, in the order it runs.
  out += facts.patternsEnabled ? "\nDetector: local patterns" : "\nDetector: built-in patterns OFF";
  // "your values" is listed only when at least one protected value is configured. With zero
  // values, nothing is added here.
  if (facts.protectedValues > 0) out += " + your values";
  if (facts.names) out += " + name lists on this device";
  if (remote) out += " + REMOTE (" + facts.remoteUrl + ")";
  if (facts.modelLoaded) out += " + on-device MODEL";
  if (engine) out += " + MODEL ENDPOINT (" + facts.endpointUrl + ")";
  out += ".\n";
  // When remote and endpoint are both set, only the remote lines are printed here, and the
  // endpoint's health is not shown.
  if (remote) {
    appendRemoteLines(out);
  } else if (engine) {
    appendEndpointLines(out, facts);
  } else {
    out += "Nothing leaves this machine to be analysed.\n";
  }
  // What the lists hold, so nobody takes them for every name and place.
  if (facts.names) {
    out +=
        "Name lists: German, English, French, Italian and Japanese names;\n"
        "the larger cities of Germany, the UK, the US and Japan only.\n";
  }
  const std::vector<std::string> kinds = unprotectedKinds(facts);
  if (!kinds.empty()) out += joinedKinds(kinds) + " are not protected. Use --detector remote for those.\n";
}

void appendProtectSection(std::string& out, const BannerFacts& facts) {
  out +=
      "\nPersonal data is replaced before your request leaves this\n"
      "machine and restored in the response, including inside tool\n"
      "arguments. The mapping never leaves this computer.\n";
  // The key description is appended as given.
  out += "Vault: " + quotedPath(facts.vaultPath) + " (encrypted, key in " + facts.keyDescription + ")\n";
  out += "Your protected values: " + std::to_string(facts.protectedValues) +
         " configured -- add more at http://127.0.0.1:" + std::to_string(facts.controlPort) + "/#settings\n";
  appendDetectorParagraph(out, facts);
}

void appendInterceptSection(std::string& out, const BannerFacts& facts) {
  out += "\nIntercepting on http://127.0.0.1:" + std::to_string(facts.interceptPort) +
         "\n  auto-proxy URL  http://127.0.0.1:" + std::to_string(facts.controlPort) + "/proxy.pac\n";
  out += "This terminates TLS. A local certificate authority now exists at\n";
  out += "  " + facts.rootCertPath + "\n";
  out += "  SHA-256 " + facts.rootFingerprint + "\n";
  out +=
      "Its private key can sign a certificate for ANY hostname. It is\n"
      "0600, never leaves this machine, and removing the root from your\n"
      "keychain revokes the whole capability.\n\n"
      "Decrypted, and nothing else:\n";
  for (const ClientApp& app : facts.selectedApps) {
    out += "  " + app.label + "\n";
    for (const AppHost& host : app.hosts) {
      out += "      " + host.host;
      // A host that cannot be protected is still listed, with a marker showing that it is only
      // observed.
      if (!host.canProtect) out += "   [observed only -- no adapter yet]";
      out += "\n";
    }
    out += "      " + app.caveat + "\n";
  }
  out += "Every other host is tunnelled byte for byte and never decrypted.\n";
}

}  // namespace

std::string daemonBanner(const BannerFacts& facts) {
  // The header always names the mode first, so both modes share the same first lines.
  std::string out = facts.protect ? "Velmora Connector \u2014 protect mode\n" : "Velmora Connector \u2014 monitor mode\n";
  out += "  state      " + quotedPath(facts.stateDir) + "\n";
  out += "  control    http://127.0.0.1:" + std::to_string(facts.controlPort) + "  (token in " + facts.tokenFile +
         ")\n\n";
  out += "Point your tools at it:\n";
  for (const BannerListener& listener : facts.listeners) appendListener(out, listener);
  if (!facts.settingsProblem.empty()) {
    // The problem text is reduced to one printable line. The notice comes before the mode section,
    // so it appears whichever mode is running.
    out += "\nSettings NOT applied -- " + printableLine(facts.settingsProblem) +
           ".\nNone of your protected values are loaded.\n";
  }
  if (facts.protect) {
    appendProtectSection(out, facts);
  } else {
    out +=
        "\nTraffic is forwarded to the provider unchanged, with your own\n"
        "credentials. Nothing is rewritten in monitor mode.\n";
  }
  // Interception is independent of the mode, so it can follow either the protect section or the
  // monitor note.
  if (facts.intercepting) appendInterceptSection(out, facts);
  return out;
}

}  // namespace velmora
