/*
 * Builds the daemon's status JSON for the dashboard from a StatusSources snapshot. statusDocument
 * gathers listeners, intercept details and per-pack categories, then adds model, price and
 * record-writer fields. Live callbacks are called on every build, and an empty callback falls back
 * to a default. Coverage is shown both for the types this daemon detects and for four fixed
 * comparison tiers, whose coverage is computed once and kept in function-local statics. Every
 * coverage list is indexed by pack position, so all follow protectionCatalogue's order.
 */
#include "daemon/status_document.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "detect/protection_catalogue.h"
#include "observe/price_table.h"
#include "proxy/cert_authority.h"
#include "proxy/proxy_server.h"

namespace velmora {

namespace {

using nlohmann::json;

// Fixed configurations the dashboard compares against, whatever this daemon
// runs with.
struct Tier {
  // The key this tier has under each category's tiers object.
  std::string_view key;
  // Whether the tier includes the name lists, as passed to supportedEntityTypes.
  bool names;
  // Model heads the tier assumes; empty means no model.
  std::vector<std::string> labels;
};

const std::vector<Tier>& tiers() {
  static const std::vector<Tier> all = {
      {"patterns", false, {}},
      {"names", true, {}},
      {"model", true, {"PERSON", "CITY", "STREET"}},
      {"model_org", true, {"PERSON", "CITY", "STREET", "ORG"}},
  };
  return all;
}

// Each tier's coverage, one entry per pack in catalogue order. The tiers are
// fixed, so this is worked out once.
const std::vector<std::vector<PackCoverage>>& tierCoverage() {
  // The lambda runs once, on the first call; later calls reuse its result.
  static const std::vector<std::vector<PackCoverage>> all = [] {
    std::vector<std::vector<PackCoverage>> coverage;
    for (const Tier& tier : tiers()) {
      coverage.push_back(catalogueCoverage(supportedEntityTypes(tier.names, tier.labels)));
    }
    return coverage;
  }();
  return all;
}

json listenersJson(const StatusSources& sources) {
  json listeners = json::array();
  // at() throws if specs or upstreams hold fewer entries than listeners.
  for (size_t i = 0; i < sources.listeners.size(); ++i) {
    const ProxyServer* server = sources.listeners[i];
    const Upstream& upstream = sources.upstreams.at(i);
    json listener = json::object();
    listener["app"] = sources.specs.at(i).clientLabel;
    listener["port"] = server != nullptr ? server->port() : uint16_t{0};
    listener["upstream"] = upstream.host;
    listener["upstream_tls"] = upstream.tls;
    listeners.push_back(std::move(listener));
  }
  return listeners;
}

json appsJson(const StatusSources& sources) {
  json apps = json::array();
  for (const ClientApp& app : sources.catalogue) {
    // An app is enabled when any selected app shares its id; selected apps missing from the
    // catalogue are not listed.
    const bool selected = std::any_of(sources.selectedApps.begin(), sources.selectedApps.end(),
                                      [&](const ClientApp& chosen) { return chosen.id == app.id; });
    json hosts = json::array();
    for (const AppHost& host : app.hosts) hosts.push_back({{"can_protect", host.canProtect}, {"host", host.host}});
    json entry = json::object();
    entry["caveat"] = app.caveat;
    entry["enabled"] = selected;
    entry["hosts"] = std::move(hosts);
    entry["id"] = app.id;
    entry["label"] = app.label;
    apps.push_back(std::move(entry));
  }
  return apps;
}

json categoriesJson(const std::vector<std::string>& activeTypes) {
  // Coverage lists hold one entry per pack, in the catalogue's order.
  const std::vector<PackCoverage> active = catalogueCoverage(activeTypes);
  const std::vector<ProtectionPack>& packs = protectionCatalogue();

  json categories = json::array();
  for (size_t p = 0; p < packs.size(); ++p) {
    const ProtectionPack& pack = packs[p];
    // Looked up by pack index p, as are the tier entries below.
    const PackCoverage& own = active[p];

    json tierCounts = json::object();
    for (size_t t = 0; t < tiers().size(); ++t) {
      const PackCoverage& entry = tierCoverage()[t][p];
      tierCounts[std::string(tiers()[t].key)] = {
          {"covered", entry.covered},
          {"only_when_labelled", entry.onlyWhenLabelled},
      };
    }

    json items = json::array();
    for (const ProtectionItem& item : pack.items) {
      // An item with no entity type is never active. An active type that needs context counts as
      // only_when_labelled instead of covered: requiresContext true gives covered false and
      // only_when_labelled true.
      const bool isActive = !item.type.empty() &&
                            std::find(activeTypes.begin(), activeTypes.end(), item.type) != activeTypes.end();
      const bool needsContext = isActive && requiresContext(item.type);
      json entry = json::object();
      entry["covered"] = isActive && !needsContext;
      entry["entity_type"] = item.type;
      entry["label"] = item.label;
      entry["only_when_labelled"] = needsContext;
      items.push_back(std::move(entry));
    }

    json category = json::object();
    category["blurb"] = pack.blurb;
    category["covered"] = own.covered;
    category["id"] = pack.id;
    category["items"] = std::move(items);
    category["label"] = pack.title;
    category["only_when_labelled"] = own.onlyWhenLabelled;
    category["tiers"] = std::move(tierCounts);
    // total counts every item in the pack, covered or not.
    category["total"] = static_cast<uint64_t>(pack.items.size());
    categories.push_back(std::move(category));
  }
  return categories;
}

json interceptJson(const StatusSources& sources) {
  json intercept = json::object();
  intercept["apps"] = appsJson(sources);
  // Port and certificate fields appear only when the intercepting listener exists; a missing
  // authority writes empty strings.
  intercept["enabled"] = sources.interceptServer != nullptr;
  if (sources.interceptServer != nullptr) {
    const CertificateAuthority* ca = sources.certificateAuthority;
    intercept["port"] = sources.interceptServer->port();
    intercept["ca_path"] = ca != nullptr ? ca->rootCertPath() : std::string();
    intercept["ca_fingerprint"] = ca != nullptr ? ca->fingerprint() : std::string();
  }
  return intercept;
}

}  // namespace

std::string statusDocument(const StatusSources& sources) {
  json listeners = listenersJson(sources);
  // An empty patternsEnabled callback counts as enabled; otherwise the live setting is read on
  // every build.
  const bool patterns = !sources.patternsEnabled || sources.patternsEnabled();
  // The active types depend on the name lists, the model heads in use and whether the patterns
  // run.
  const std::vector<std::string> activeTypes = supportedEntityTypes(sources.names, sources.modelHeads, patterns);
  json categories = categoriesJson(activeTypes);
  json intercept = interceptJson(sources);

  json document = json::object();
  document["mode"] = sources.protect ? "protect" : "monitor";
  document["detector"] = sources.detector;
  document["listeners"] = std::move(listeners);
  document["intercept"] = std::move(intercept);
  document["categories"] = std::move(categories);
  document["model_runtime"] = sources.modelRuntime;
  document["model_status"] = sources.modelStatus;
  document["model_heads"] = sources.modelHeads;
  document["model_endpoint"] = sources.modelEndpoint;
  document["patterns_enabled"] = patterns;
  // Each empty callback yields zero, so a daemon without an engine or metrics writer still writes
  // these fields.
  document["model_endpoint_degraded"] = sources.endpointFailures ? sources.endpointFailures() : uint64_t{0};
  document["detectable_types"] = activeTypes;
  document["features"] = json::array({"redact"});
  document["prices_as_of"] = sources.prices != nullptr ? sources.prices->as_of : std::string();
  document["records_dropped"] = sources.recordsDropped ? sources.recordsDropped() : int64_t{0};
  document["records_waiting"] = sources.recordsWaiting ? sources.recordsWaiting() : int64_t{0};
  document["state_dir"] = sources.stateDir;
  // Replace mode turns invalid UTF-8 into U+FFFD instead of throwing; nlohmann objects keep their
  // keys sorted, so the insertion order above does not matter.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velmora
