#include "daemon/daemon_main.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/banner.h"
#include "daemon/control_server.h"
#include "daemon/descriptor_budget.h"
#include "daemon/error_text.h"
#include "daemon/event_loop.h"
#include "daemon/exchange_drain.h"
#include "daemon/freed_memory.h"
#include "daemon/provider_listener.h"
#include "daemon/redact_endpoint.h"
#include "daemon/status_document.h"
#include "daemon/transcript_document.h"
#include "detect/client_tls_context.h"
#include "detect/composite_detector.h"
#include "detect/endpoint_detector.h"
#include "detect/gazetteer_detector.h"
#include "detect/local_pattern_detector.h"
#include "detect/model_bundle_reader.h"
#include "detect/model_detector.h"
#include "detect/remote_detector.h"
#include "observe/price_table.h"
#include "protect/conversation_store.h"
#include "protect/key_provider.h"
#include "protect/protect_engine.h"
#include "protect/redaction_core.h"
#include "protect/surrogate_secret_file.h"
#include "protect/vault_store.h"
#include "proxy/cert_authority.h"
#include "proxy/client_apps.h"
#include "proxy/daemon_output.h"
#include "proxy/listener_config.h"
#include "proxy/proxy_server.h"
#include "records/metrics_db.h"
#include "records/metrics_writer.h"
#include "records/settings_file.h"
#include "records/state_dir_check.h"
#include "records/state_dir_lock.h"
#include "records/transcript.h"

namespace velmora {
namespace {

constexpr const char* kAnthropicApiHost = "api.anthropic.com";
constexpr const char* kOpenAiApiHost = "api.openai.com";
constexpr const char* kVersion = "0.1.0";
// Protections and redaction batches admitted at once, over all listeners.
constexpr uint64_t kEngineCapacity = 8;
constexpr size_t kTranscriptEntries = 100;
// One exchange with the remote service or the engine, on the protection worker.
constexpr int64_t kDetectorTimeoutMs = 2500;
constexpr uint64_t kDetectorMaxBytes = 8388608;
// How often freed memory is looked at, and how much of it may stay resident.
constexpr std::chrono::seconds kFreedMemoryCheck{10};
constexpr int64_t kFreedMemoryKept = int64_t{16} << 20;

// What a failed start calls the provider listeners, in the order of the specs.
constexpr const char* kListenerNames[] = {"Anthropic listener", "OpenAI listener", "OpenAI-compatible listener"};

void writeError(std::string_view text) { writeDaemonOutput(stderr, text); }

// What is missing of the bundle in `dir`: the folder itself, its model file
// or its tokenizer, named with the folder so the user knows where to look.
std::string missingPartOf(const std::filesystem::path& dir, const ModelDetector::Config& config) {
  std::error_code error;
  if (!std::filesystem::exists(dir, error)) return quotedPath(dir.native()) + " does not exist";
  if (!std::filesystem::is_directory(dir, error)) return quotedPath(dir.native()) + " is not a directory";
  if (config.modelPath.empty()) return "no model.int8.onnx or model.fp32.onnx in " + quotedPath(dir.native());
  if (!std::filesystem::exists(config.tokenizerPath, error)) return "no tokenizer.json in " + quotedPath(dir.native());
  return std::string();
}

// The on-device model of --model, or null with the reason in `status`
// ("not_compiled_in", "missing" or "invalid", reported on standard error
// with the file at fault).
std::unique_ptr<ModelDetector> loadModel(const DaemonOptions& options, const SurrogateSecret& secret,
                                         std::string& status) {
  const std::filesystem::path dir = options.modelDir;
  ModelDetector::Config config;
  config.modelPath = bundleModelPath(dir);
  config.tokenizerPath = (dir / "tokenizer.json").string();
  if (options.modelHeads != "auto") config.heads = splitList(options.modelHeads);
  config.threshold = 0.5f;
  config.threads = options.modelThreads;
  int loadStatus = kModelInvalid;
  std::string reason;
  auto model = ModelDetector::create(config, secret, &loadStatus, &reason);
  if (model) {
    status = "loaded";
    return model;
  }
  status = loadStatus == kModelRuntimeMissing ? "not_compiled_in" : loadStatus == kModelMissing ? "missing" : "invalid";
  if (loadStatus == kModelMissing && reason.empty()) reason = missingPartOf(dir, config);
  // The file at fault and why, so that the user knows what to fetch again.
  writeError("velmorad: on-device model not loaded (" + status + (reason.empty() ? "" : ": " + reason) +
             "); running without it\n");
  return nullptr;
}

void writeOut(std::string_view text) { writeDaemonOutput(stdout, text); }

// Starts a server. A port that cannot be bound is reported with the server's
// name and address: five servers bind, and the library names none of them.
template <typename Server>
void startListening(Server& server, uint16_t port, std::string_view name) {
  try {
    server.start();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + " (" + std::string(name) +
                             "): " + e.code().message());
  }
}

// Builds every long-lived object in order, runs the loop and takes it all
// down in reverse. The objects are locals so that an exception anywhere
// destroys exactly what was built.
int buildAndRun(const DaemonOptions& options, const std::filesystem::path& stateDirPath) {
  const std::string stateDir = stateDirPath.string();

  EventLoop loop;
  MetricsDb metrics((stateDirPath / "metrics.sqlite").string());
  // Built before every source of records and gone after them: its
  // destructor writes out what is still queued.
  MetricsWriter metricsWriter(metrics);
  const PriceTable prices = defaultPriceTable();

  std::vector<ListenerSpec> specs = {
      {options.anthropicPort, kAnthropicApiHost, "anthropic-client", "ANTHROPIC_BASE_URL", ""},
      {options.openaiPort, kOpenAiApiHost, "openai-client", "OPENAI_BASE_URL", "/v1"},
  };
  std::vector<Upstream> upstreams = {parseUpstreamUrl(options.anthropicUpstream, kAnthropicApiHost),
                                     parseUpstreamUrl(options.openaiUpstream, kOpenAiApiHost)};
  if (options.compatPort != 0) {
    Upstream compat = parseUpstreamUrl(options.compatUpstream, "");
    specs.push_back({options.compatPort, compat.host, "compat-client", "OPENAI_BASE_URL", "/v1"});
    upstreams.push_back(std::move(compat));
  }

  // Every detector derives its replacements under the installation's own
  // secret, in monitor mode too: the redaction endpoint hands out pseudonyms
  // there as well.
  const SurrogateSecret surrogateSecret(loadSurrogateSecret(stateDir));

  SettingsStore settingsStore((stateDirPath / "settings.json").string());
  ConnectorSettings liveSettings;
  const ConnectorSettings loadedSettings = settingsStore.load();
  // Why the file could not be used, until a save replaces it.
  std::string settingsProblem = settingsStore.problem();
  if (!settingsProblem.empty()) {
    // Protecting without the values the user listed would send them in clear.
    if (options.protect) {
      throw std::runtime_error("protect mode does not start without your protected values -- " + settingsProblem +
                               "; repair the file or move it away");
    }
    writeError("velmorad: settings not applied -- " + settingsProblem + "\n");
  }

  std::unique_ptr<FileKeyProvider> keys;
  std::unique_ptr<VaultStore> vault;
  if (options.protect) {
    keys = std::make_unique<FileKeyProvider>(stateDir);
    // Commits are synced by the vault's own thread: the protection worker never
    // waits for the disk, only the requests that carry new pairs do.
    vault = std::make_unique<VaultStore>((stateDirPath / "vault.sqlite").string(), *keys, VaultDurability::Background);
  }

  ConversationStore conversations(vault.get());
  LocalPatternDetector patterns(surrogateSecret);
  GazetteerDetector names(surrogateSecret, true, true);
  std::unique_ptr<RemoteDetector> remote;
  if (options.detector == "remote") {
    const Upstream service = parseUpstreamUrl(options.velmoraUrl, "127.0.0.1");
    RemoteDetector::Config config;
    config.host = service.host;
    config.port = service.port;
    config.tls = service.tls;
    config.path = "/api/encrypt";
    config.timeoutMs = kDetectorTimeoutMs;
    config.fallback = &patterns;
    config.maxBytes = kDetectorMaxBytes;
    remote = std::make_unique<RemoteDetector>(std::move(config), surrogateSecret);
  }

  std::vector<std::string> modelHeads;
  std::string modelStatus = "none";
  std::unique_ptr<ModelDetector> model;
  if (!options.modelDir.empty()) model = loadModel(options, surrogateSecret, modelStatus);
  if (model) modelHeads = model->heads();
  std::unique_ptr<EndpointDetector> endpoint;
  if (!options.modelEndpoint.empty()) {
    const Upstream engine = parseUpstreamUrl(options.modelEndpoint, "127.0.0.1");
    EndpointDetector::Config config;
    config.host = engine.host;
    config.port = engine.port;
    config.tls = engine.tls;
    config.path = "/api/analyze";
    // From the environment only: argv is visible to every process.
    if (const char* token = std::getenv("VELMORA_ENDPOINT_TOKEN")) config.token = token;
    config.threshold = options.modelEndpointThreshold;
    if (options.modelHeads != "auto") config.labels = splitList(options.modelHeads);
    config.timeoutMs = kDetectorTimeoutMs;
    config.maxBytes = kDetectorMaxBytes;
    if (!model) {
      modelHeads = config.labels;
      modelStatus = "endpoint";
    }
    endpoint = std::make_unique<EndpointDetector>(std::move(config), surrogateSecret);
  }

  // The pattern detector heads the chain alone unless another detector
  // joins it; then the composite runs them in order: patterns, names,
  // remote service, model, engine.
  std::unique_ptr<CompositeDetector> composite;
  if (options.names || remote || model || endpoint) {
    composite = std::make_unique<CompositeDetector>(surrogateSecret);
    composite->add(&patterns);
    if (options.names) composite->add(&names);
    composite->add(remote.get());
    composite->add(model.get());
    composite->add(endpoint.get());
  }
  Detector* topDetector = composite ? static_cast<Detector*>(composite.get()) : &patterns;

  RedactionCore redactionCore(topDetector, vault.get(), stateDir);
  ProtectEngine engine(&conversations, topDetector, kEngineCapacity);
  engine.setRedactionCore(&redactionCore);
  Transcript transcript(kTranscriptEntries, kTranscriptBodyBytes);

  // Detectors keep their user values behind a snapshot pointer, and the
  // pattern rules' switch is read once per detection, so changing either here
  // never disturbs a detection running on the worker; the caches cleared
  // after them hold no finds made under the old settings.
  const auto applySettings = [&](const ConnectorSettings& settings) {
    liveSettings = settings;
    const std::vector<UserValue> values = effectiveUserValues(liveSettings);
    patterns.setUserValues(values);
    patterns.setRulesEnabled(liveSettings.backend_patterns_enabled);
    if (remote) remote->setUserValues(values);
    if (endpoint) endpoint->setUserValues(values);
    if (options.names) names.setUserValues(values);
    if (composite) composite->setUserValues(values);
    engine.clearDetectionCaches();
  };
  applySettings(loadedSettings);

  const auto recordTurnMetrics = [&metricsWriter](TurnRecord record) { metricsWriter.submitTurn(std::move(record)); };
  const auto recordEntityMetrics = [&metricsWriter](EntityRecord record) {
    metricsWriter.submitEntity(std::move(record));
  };
  const auto appendTranscript = [&transcript](TranscriptEntry entry) { transcript.append(std::move(entry)); };
  // Every port the daemon listens on, filled in as each server binds; no
  // listener tunnels to any of them.
  std::unordered_set<uint16_t> ownPorts;
  // Read once here rather than once per listener: the CA bundle is most of
  // what building a TLS context costs.
  const std::shared_ptr<X509_STORE> trustStore = loadSystemTrustStore();
  const int64_t perListener = connectionsPerListener(descriptorLimit(), static_cast<int64_t>(specs.size()),
                                                     !options.selectedApps.empty());
  const auto listenerConfig = [&](uint16_t port, const Upstream& upstream, const std::string& app) {
    ListenerConfig config;
    config.listenPort = port;
    config.upstreamHost = upstream.host;
    config.upstreamPort = upstream.port;
    config.upstreamTls = upstream.tls;
    config.app = app;
    config.mode = options.protect ? 1 : 0;
    config.upstreamTimeoutSeconds = options.upstreamTimeoutSeconds;
    config.sharedEngine = &engine;
    config.maxConnections = static_cast<uint64_t>(perListener);
    config.ownPorts = &ownPorts;
    config.trustStore = trustStore.get();
    return config;
  };
  // Listening once it returns; throws when the port cannot be bound.
  const auto startListener = [&](ListenerConfig config, std::string_view name) {
    const uint16_t port = config.listenPort;
    auto server = std::make_unique<ProxyServer>(loop, std::move(config), &prices, recordTurnMetrics, &conversations,
                                                topDetector);
    server->setTranscriptSink(appendTranscript);
    server->setEntitySink(recordEntityMetrics);
    startListening(*server, port, name);
    ownPorts.insert(server->port());
    return server;
  };

  // Each listener listens before the next is built; one that cannot bind
  // ends start-up and the ones before it close again.
  std::vector<std::unique_ptr<ProxyServer>> listeners;
  for (size_t i = 0; i < specs.size(); ++i) {
    listeners.push_back(
        startListener(listenerConfig(specs[i].port, upstreams[i], specs[i].clientLabel), kListenerNames[i]));
  }

  std::unique_ptr<CertificateAuthority> authority;
  std::unique_ptr<ProxyServer> interceptor;
  if (!options.selectedApps.empty()) {
    authority = std::make_unique<CertificateAuthority>(stateDir);
    ListenerConfig config = listenerConfig(options.interceptPort, upstreams.front(), "intercepted");
    config.interceptCa = authority.get();
    // A host listed by two selected apps belongs to the later one.
    for (const ClientApp& app : options.selectedApps) {
      for (const AppHost& host : app.hosts) config.routes[host.host] = InterceptRoute{app.id, host.canProtect};
    }
    interceptor = startListener(std::move(config), "intercepting listener");
  }

  StatusSources status;
  for (const auto& listener : listeners) status.listeners.push_back(listener.get());
  status.specs = specs;
  status.upstreams = upstreams;
  status.selectedApps = options.selectedApps;
  status.interceptServer = interceptor.get();
  status.certificateAuthority = authority.get();
  status.names = options.names;
  status.protect = options.protect;
  status.patternsEnabled = [&liveSettings] { return liveSettings.backend_patterns_enabled; };
  status.detector = options.detector;
  status.modelHeads = modelHeads;
  status.modelStatus = modelStatus;
  status.modelEndpoint = options.modelEndpoint;
  if (endpoint) status.endpointFailures = [&endpoint] { return endpoint->failureCount(); };
  status.modelRuntime = ModelDetector::runtimeAvailable();
  status.prices = &prices;
  status.stateDir = stateDir;
  status.recordsDropped = [&metricsWriter] { return metricsWriter.dropped(); };
  status.recordsWaiting = [&metricsWriter] { return metricsWriter.waiting(); };

  const std::string tokenFile = (stateDirPath / "control.token").string();
  ControlServer control(loop, ControlServer::Options{options.controlPort, tokenFile, kVersion, kControlConnections},
                        &metrics);
  control.setMetricsWriter(&metricsWriter);
  control.setTranscriptProvider([&transcript] { return transcriptDocument(transcript); });
  control.setRedactHandler(makeRedactHandler(engine));
  control.setStatusProvider([&status] { return statusDocument(status); });
  if (interceptor) {
    control.setPacProvider([&options, &interceptor] { return buildPacFile(options.selectedApps, *interceptor); });
  }
  control.setSettingsHandlers(
      [&liveSettings] { return liveSettings; },
      [&settingsStore, &applySettings, &settingsProblem](const ConnectorSettings& settings) {
        // Saved first: a failed save leaves the running settings as they were.
        std::string kept = settingsStore.save(settings);
        applySettings(settings);
        settingsProblem.clear();
        if (!kept.empty()) writeError("velmorad: the settings file that could not be read is kept as " + kept + "\n");
        return kept;
      },
      [&settingsProblem] { return settingsProblem; });
  // A token file that cannot be written throws here and ends start-up.
  startListening(control, options.controlPort, "control server");
  ownPorts.insert(control.port());

  if (!options.quiet) {
    BannerFacts facts;
    facts.protect = options.protect;
    facts.stateDir = stateDir;
    facts.controlPort = control.port();
    facts.tokenFile = tokenFile;
    facts.settingsProblem = settingsProblem;
    for (size_t i = 0; i < listeners.size(); ++i) {
      facts.listeners.push_back({specs[i].baseUrlVariable, listeners[i]->port(), upstreams[i], specs[i].baseUrlPath});
    }
    if (options.protect) {
      facts.vaultPath = (stateDirPath / "vault.sqlite").string();
      facts.keyDescription = std::string(keys->describe());
      facts.protectedValues = static_cast<int64_t>(effectiveUserValues(liveSettings).size());
      facts.patternsEnabled = liveSettings.backend_patterns_enabled;
      facts.names = options.names;
      facts.modelLoaded = model != nullptr;
      facts.modelHeads = modelHeads;
      if (remote) {
        facts.remoteUrl = options.velmoraUrl;
      } else if (endpoint) {
        // One synchronous request, before the loop runs and the worker has work.
        facts.endpointUrl = options.modelEndpoint;
        facts.endpointHealthy = endpoint->checkHealth(&facts.endpointDetail);
      }
    }
    if (interceptor) {
      facts.intercepting = true;
      facts.interceptPort = interceptor->port();
      facts.rootCertPath = authority->rootCertPath();
      facts.rootFingerprint = authority->fingerprint();
      facts.selectedApps = options.selectedApps;
    }
    writeOut(daemonBanner(facts));
  }

  // The statistics' sums are read once the listeners are up, not before, so
  // a large metrics file does not delay start-up.
  metricsWriter.post([](MetricsDb& db) { db.prepareStatistics(); });

  boost::asio::co_spawn(loop, returnFreedMemory(kFreedMemoryCheck, kFreedMemoryKept), boost::asio::detached);

  // One signal ends the daemon: the wait is not renewed. Nothing new is
  // accepted or protected; answers already coming from a provider get a
  // while to end, so that each of them has its record.
  boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    for (const auto& listener : listeners) listener->stop();
    control.stop();
    engine.cancelAll();
    std::vector<ProxyServer*> servers;
    for (const auto& listener : listeners) servers.push_back(listener.get());
    if (interceptor) servers.push_back(interceptor.get());
    boost::asio::co_spawn(loop, drainExchanges(std::move(servers), kStopDrainLimit),
                          [&loop](const std::exception_ptr&) { loop.stop(); });
  });

  std::string failure;
  try {
    loop.run();
  } catch (const std::exception& e) {
    failure = errorText(e);
  }

  // Connections in progress are not awaited, but none may outlive what it
  // points at: nothing accepts any more, the protection worker hands back
  // the coroutines it holds, and every suspended coroutine is destroyed
  // while the servers, the engine and the records still exist.
  for (const auto& listener : listeners) listener->stop();
  if (interceptor) interceptor->stop();
  control.stop();
  const std::string settleFailure = settleLoop(loop, &engine);
  if (failure.empty()) failure = settleFailure;
  if (!failure.empty()) throw std::runtime_error(failure);
  return 0;
}

}  // namespace

int serveDaemon(const DaemonOptions& options, const std::filesystem::path& stateDir) {
  try {
    return buildAndRun(options, stateDir);
  } catch (const std::exception& e) {
    writeError("velmorad: " + errorText(e) + "\n");
    return 1;
  }
}

int runDaemon(int argc, const char* const* argv, const std::function<void(DaemonOptions&)>& adjust) {
  auto parsed = parseDaemonOptions(argc, argv);
  if (const auto* error = std::get_if<CommandLineError>(&parsed)) {
    if (error->exitStatus == 0) {
      std::fwrite(error->message.data(), 1, error->message.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    writeError(error->message);
    return error->exitStatus;
  }
  if (adjust) adjust(std::get<DaemonOptions>(parsed));
  const DaemonOptions& options = std::get<DaemonOptions>(parsed);
  auto stateDir = prepareStateDir(options);
  if (const auto* error = std::get_if<CommandLineError>(&stateDir)) {
    writeError(error->message);
    return error->exitStatus;
  }
  const std::filesystem::path& dir = std::get<std::filesystem::path>(stateDir);
  // Nothing in a directory another user could write to is trusted: not the
  // settings, not a database that may be a link into their files.
  try {
    requirePrivateStateDir(dir);
  } catch (const std::runtime_error& e) {
    writeError("velmorad: " + std::string(e.what()) + "\n");
    return 1;
  }
  // Taken before any file in the directory is opened: two daemons on one
  // directory would overwrite each other's token and share the databases.
  std::optional<StateDirLock> lock;
  try {
    lock.emplace(dir);
  } catch (const StateDirInUse& busy) {
    std::string message = "velmorad: the state directory " + quotedPath(dir.native()) + " is in use by another velmorad";
    if (busy.holder) message += " (pid " + std::to_string(*busy.holder) + ")";
    writeError(message + "\n");
    return 1;
  } catch (const std::system_error& e) {
    writeError("velmorad: cannot lock the state directory " + quotedPath(dir.native()) + ": " + e.code().message() +
               "\n");
    return 1;
  }
  return serveDaemon(options, dir);
}

}  // namespace velmora
