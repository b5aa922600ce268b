#include "daemon/banner.h"

#include <algorithm>
#include <string_view>

namespace velmora {

namespace {

void appendListener(std::string& out, const BannerListener& listener) {
  const Upstream& upstream = listener.upstream;
  out += "  export " + listener.baseUrlVariable + "=http://127.0.0.1:" + std::to_string(listener.port) + "   ->  ";
  out += upstream.tls ? "https://" : "http://";
  out += upstream.host + ":" + std::to_string(upstream.port);
  if (!upstream.tls) out += "   [PLAINTEXT UPSTREAM]";
  out += "\n";
}

// The engine's own words, as one printable line: its first line only,
// without the control characters (an escape sequence among them) that
// would let a server rewrite what the terminal shows.
std::string printableLine(std::string_view text) {
  text = text.substr(0, std::min(text.find_first_of("\r\n"), text.size()));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080 to U+009F, the second set of controls.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void appendDetectorParagraph(std::string& out, const BannerFacts& facts) {
  if (!facts.remoteUrl.empty()) {
    out += "\nDetector: REMOTE (" + facts.remoteUrl + ") + local patterns.\n";
    out +=
        "Your text is sent there to be analysed, so it reaches two\n"
        "companies instead of one. Only the mapping stays local.\n";
    return;
  }
  if (!facts.endpointUrl.empty()) {
    out += "\nDetector: patterns + MODEL ENDPOINT (" + facts.endpointUrl + ").\n";
    out +=
        "Your text is sent to that server to be analysed. Only the\n"
        "mapping stays on this machine.\n";
    if (facts.endpointHealthy) {
      out += "Endpoint healthy: " + printableLine(facts.endpointDetail) + "\n";
    } else {
      out += "Endpoint NOT reachable (" + printableLine(facts.endpointDetail) +
             ") -- patterns still protect; the endpoint is retried\non every request.\n";
    }
    return;
  }
  out +=
      "\nDetector: LOCAL patterns only -- email, IBAN, card, phone,\n"
      "IP. Nothing leaves this machine to be analysed, but NAMES,\n"
      "ADDRESSES and COMPANIES are not protected. Use\n"
      "--detector remote for those.\n";
}

void appendProtectSection(std::string& out, const BannerFacts& facts) {
  out +=
      "\nPersonal data is replaced before your request leaves this\n"
      "machine and restored in the response, including inside tool\n"
      "arguments. The mapping never leaves this computer.\n";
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
      if (!host.canProtect) out += "   [observed only -- no adapter yet]";
      out += "\n";
    }
    out += "      " + app.caveat + "\n";
  }
  out += "Every other host is tunnelled byte for byte and never decrypted.\n";
}

}  // namespace

std::string daemonBanner(const BannerFacts& facts) {
  std::string out = facts.protect ? "Velmora Connector \u2014 protect mode\n" : "Velmora Connector \u2014 monitor mode\n";
  out += "  state      " + quotedPath(facts.stateDir) + "\n";
  out += "  control    http://127.0.0.1:" + std::to_string(facts.controlPort) + "  (token in " + facts.tokenFile +
         ")\n\n";
  out += "Point your tools at it:\n";
  for (const BannerListener& listener : facts.listeners) appendListener(out, listener);
  if (facts.protect) {
    appendProtectSection(out, facts);
  } else {
    out +=
        "\nTraffic is forwarded to the provider unchanged, with your own\n"
        "credentials. Nothing is rewritten in monitor mode.\n";
  }
  if (facts.intercepting) appendInterceptSection(out, facts);
  return out;
}

}  // namespace velmora
