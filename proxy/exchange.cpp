#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "detect/cancel_state.h"
#include "observe/clocks.h"
#include "observe/protocol.h"
#include "observe/provider_error.h"
#include "observe/request_info.h"
#include "observe/turn_meter.h"
#include "protect/protect_engine.h"
#include "protect/refusal.h"
#include "protect/stream_restorer.h"
#include "proxy/answer_outcome.h"
#include "proxy/daemon_output.h"
#include "proxy/proxy_server_impl.h"
#include "proxy/relay_stop.h"
#include "proxy/request_routing.h"
#include "proxy/upstream_failure.h"
#include "proxy/upstream_connect.h"
#include "proxy/upstream_relay.h"
#include "records/transcript.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using proxy_detail::ClientRequest;
using proxy_detail::PlainClient;
using proxy_detail::TlsClient;

constexpr std::string_view kBusyMessage = "the protection engine is busy with other requests";
constexpr std::string_view kLateMessage = "protection took longer than this request allows";

// The largest stream event that is metered and restored: an answer's event
// may be as large as a request's body (one that quotes the request back
// whole), and must then be read, not dropped.
int64_t eventLimitOf(const ProxyServer::Impl& server) {
  return static_cast<int64_t>(std::clamp<uint64_t>(server.config.bodyLimit, kMaxSseBlockBytes, uint64_t{INT64_MAX}));
}

// The state of one exchange, from the request read to its records.
struct Exchange {
  Exchange(ProxyServer::Impl& server, const ClientRequest& request, const UpstreamTarget& target)
      : server(server),
        request(request),
        target(target),
        meter(target.app, server.prices, steadyClockMs(), eventLimitOf(server)) {}

  ProxyServer::Impl& server;
  const ClientRequest& request;
  const UpstreamTarget& target;
  // The answer goes out at the listener's own origin.
  bool ownOrigin = false;
  TurnMeter meter;
  // The body after a successful protection; until then the body is the
  // request's own, which is not copied.
  std::optional<std::string> rewritten;
  bool requestMetered = false;
  uint64_t substitutions = 0;
  bool detectorDegraded = false;
  uint64_t unplacedFinds = 0;
  bool unrecognised = false;
  bool clearTextWarning = false;
  int32_t status = 0;
  // Why the provider could not be reached, when it could not.
  std::optional<std::string> upstreamFailure;
  // What came of an error answer of the provider's, for its message.
  std::string errorBody;
  std::string errorStatusText;
  // The streamed answer was cut at an event too large to restore.
  bool eventTooLarge = false;
  // Why the provider's stream ended before its end.
  std::optional<std::string> streamCut;
  // Why an answer that went out as it came could not be decoded to be read;
  // for a whole answer, whether its coded data was broken.
  std::optional<std::string> contentUndecoded;
  bool contentBroken = false;
  bool eventStream = false;
  // The daemon is stopping: the answer is cut at once (interruptRelay does
  // that while a relay runs). cutByStop: its record could wait no longer.
  bool stopRequested = false;
  bool cutByStop = false;
  std::function<void()> interruptRelay;
  // What the client was told in place of a whole answer too large to take
  // in, or cut short.
  std::optional<std::string> answerRefused;
  // The client can no longer be written to.
  bool clientGone = false;
  // Kept for the whole exchange: the restorer and the relay borrow it.
  std::shared_ptr<const RestoreAutomaton> automaton;
  std::unique_ptr<StreamRestorer> restorer;
  bool finished = false;
  // Held from the moment the request may reach the provider until its
  // record is out.
  proxy_detail::UnfinishedPlace unfinished;

  Protocol protocol() const { return meter.requestInfo().protocol; }
  // The shape of the daemon's own error answers: the web app's calls beside
  // its chat read them as its chat does.
  Protocol errorShape() const {
    const Protocol own = protocol();
    if (own == Protocol::Unknown && webConversationPath(request.target()).inApp) return Protocol::ClaudeWebCompletion;
    return own;
  }
  std::string_view body() const { return rewritten ? std::string_view(*rewritten) : request.body(); }

  void meterRequest() {
    if (requestMetered) return;
    requestMetered = true;
    meter.onRequest(request.target(), request.body());
  }

  void recordTranscript(const TurnRecord& record, std::string_view outcome) {
    if (!server.transcriptSink.isSet()) return;
    TranscriptEntry entry;
    entry.started_at_ms = record.started_at_ms;
    entry.app = target.app;
    entry.method = std::string(request.method_string());
    entry.host = target.host;
    entry.path = shapePath(request.target());
    entry.protocol = std::string(protocolName(protocol()));
    entry.model = record.model;
    entry.status = status;
    entry.duration_ms = record.duration_ms;
    entry.request_bytes = record.request_bytes;
    entry.response_bytes = record.response_bytes;
    entry.outcome = std::string(outcome);
    entry.reason = record.degrade_reason.value_or(std::string());
    entry.error_message = record.error_message.value_or(std::string());
    entry.entities_protected = record.entities_protected;
    copyTranscriptBody(body(), entry);
    entry.body_protected = server.bodyProtected(target);
    server.emitTranscript(std::move(entry));
  }

  // Why an answer sent with a success status did not end whole.
  std::optional<std::string> answerFailure() const {
    AnswerEnd end;
    end.read = &meter.extractor();
    end.protocol = protocol();
    end.protocolFromPath = meter.requestInfo().protocol_from_path;
    end.eventStream = eventStream;
    end.streamed = meter.streamed();
    end.codedUnread = meter.streamed() && contentUndecoded.has_value();
    if (!meter.streamed() && contentBroken) end.brokenContent = contentUndecoded;
    end.streamCut = streamCut;
    end.eventTooLarge = eventTooLarge;
    end.stopped = cutByStop;
    end.clientGone = clientGone;
    return velmora::answerFailure(end);
  }

  // From here on the daemon's stop waits for this exchange's record.
  void markUnfinished() {
    unfinished = server.holdUnfinished(
        [this] {
          stopRequested = true;
          if (interruptRelay) interruptRelay();
        },
        [this] {
          cutByStop = true;
          finishExchange();
        });
  }

  // Records a forwarded exchange, once.
  void finishExchange() {
    if (finished) return;
    finished = true;
    unfinished.reset();
    meterRequest();
    TurnRecord record = meter.finish();
    // What the meter could not read says nothing about protection.
    const std::optional<std::string> usageUnavailable = std::exchange(record.degrade_reason, std::nullopt);
    record.entities_protected = static_cast<int64_t>(substitutions);
    record.detector_degraded = detectorDegraded;
    if (server.protectMode() && !target.canProtect) {
      record.degrade_reason = "no adapter for this protocol yet";
    } else if (unrecognised) {
      record.degrade_reason = "unrecognised request shape";
    } else if (clearTextWarning) {
      record.degrade_reason = "protected value present in an unrewritable field";
    }
    record.unprotected = record.degrade_reason.has_value();
    // Said beside why the turn went unprotected, if it did.
    const auto note = [&record](const std::string& reason) {
      record.degrade_reason = record.degrade_reason ? *record.degrade_reason + "; " + reason : reason;
    };
    if (unplacedFinds > 0) note("a detection service's find could not be placed in the text");
    if (usageUnavailable) note(*usageUnavailable);
    if (eventTooLarge) record.degrade_reason = "answer cut at an event too large to restore";
    if (streamCut) note(*streamCut);
    if (contentUndecoded) note(*contentUndecoded);
    if (cutByStop && !streamCut) note(std::string(kStoppedByDaemon));
    record.status = status;
    if (upstreamFailure) {
      record.error_message = upstreamFailure;
    } else if (answerRefused) {
      record.error_message = answerRefused;
    } else if (status >= 400) {
      record.error_message = providerErrorMessage(errorBody, errorStatusText);
    } else {
      // The client was sent its status already; the record says the truth.
      record.error_message = answerFailure();
    }
    // An answer that did not end whole was priced on the counts read so far.
    if (record.error_message) record.cost_complete = false;
    if (restorer) record.pseudonyms_restored = static_cast<int64_t>(restorer->restoredCount);
    const std::string_view outcome = record.unprotected ? "passed through" : restorer ? "protected" : "monitored";
    recordTranscript(record, outcome);
    server.emitTurn(std::move(record));
  }

  // Records a request that was refused or abandoned; it was never forwarded.
  void recordStopped(std::string_view outcome, std::string reason, int32_t answerStatus) {
    TurnRecord record = meter.finish();
    record.blocked = true;
    record.degrade_reason = std::move(reason);
    status = answerStatus;
    record.status = answerStatus;
    recordTranscript(record, outcome);
    server.emitTurn(std::move(record));
  }
};

// An error answer in the provider's shape. A message that is not valid
// UTF-8 (a detector's error text, say) cannot go into the JSON body, so its
// non-ASCII bytes are masked rather than losing the answer.
template <typename Build>
http::response<http::string_body> providerError(std::string_view message, Build build) {
  http::response<http::string_body> response;
  try {
    build(response, message);
  } catch (const nlohmann::json::exception&) {
    std::string masked(message);
    for (char& c : masked) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    build(response, masked);
  }
  return response;
}

http::response<http::string_body> makeRefusal(Protocol protocol, RefusalKind kind, unsigned version,
                                              std::string_view message) {
  return providerError(message, [&](http::response<http::string_body>& response, std::string_view text) {
    buildRefusalResponse(response, protocol, kind, version, text);
  });
}

http::response<http::string_body> makeUpstreamFailure(Protocol protocol, unsigned version, bool timedOut,
                                                      std::string_view message) {
  return providerError(message, [&](http::response<http::string_body>& response, std::string_view text) {
    buildUpstreamFailureResponse(response, protocol, version, timedOut, text);
  });
}

// One protection on the engine, awaited apart from the exchange: the
// exchange stops waiting at its deadline, while the job keeps its admission
// until the worker has let go of it at its next look at the flag.
struct PendingProtection {
  explicit PendingProtection(const asio::any_io_executor& loop) : wake(loop) {}
  asio::steady_timer wake;  // runs to the deadline; cancelled once the outcome is in
  bool done = false;
  ProtectEngine::Outcome outcome;
};

asio::awaitable<void> runProtection(ProtectEngine& engine, ProtectRequest request, std::shared_ptr<CancelState> cancel,
                                    AdmissionSlot slot, std::shared_ptr<PendingProtection> pending) {
  try {
    pending->outcome = co_await engine.protect(std::move(request), std::move(cancel));
  } catch (const std::exception& e) {
    pending->outcome = ProtectEngine::Outcome{};
    pending->outcome.refused = true;
    pending->outcome.message = std::string("protection failed: ") + e.what();
  }
  slot.release();
  pending->done = true;
  pending->wake.cancel();
}

// Anything the client sends while its request is being protected (or its
// end of stream) means it no longer waits for this answer.
asio::awaitable<void> watchClientDisconnect(tcp::socket& socket, std::shared_ptr<CancelState> cancel,
                                            std::shared_ptr<bool> inFlight) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec || !*inFlight) co_return;
  cancel->cancel();
}

tcp::socket& clientSocket(PlainClient& client) { return client.socket(); }
tcp::socket& clientSocket(TlsClient& client) { return client.next_layer().socket(); }

// How the hand-off ended when the request may not go on.
struct Stop {
  std::string_view outcome;
  std::string reason;
  std::optional<http::response<http::string_body>> answer;
};

template <typename ClientStream>
asio::awaitable<bool> writeStop(Exchange& exchange, ClientStream& client, Stop stop) {
  int32_t answerStatus = 0;
  if (stop.answer) {
    answerStatus = static_cast<int32_t>(stop.answer->result_int());
    co_await http::async_write(client, *stop.answer, asio::as_tuple(asio::use_awaitable));
  }
  exchange.recordStopped(stop.outcome, std::move(stop.reason), answerStatus);
  co_return false;
}

// Protects the body before it leaves. Returns how the exchange stops, or
// nothing when it goes on with the rewritten body.
template <typename ClientStream>
asio::awaitable<std::optional<Stop>> protectBody(ProxyServer::Impl& server, Exchange& exchange,
                                                 ClientStream& client) {
  const Protocol protocol = exchange.protocol();
  const Protocol shape = exchange.errorShape();
  const unsigned version = exchange.request.version();
  ProtectEngine& engine = *server.protectEngine();
  // Held until the worker is done with the job, and given back on every path out.
  AdmissionSlot slot(engine);
  if (!slot) {
    co_return Stop{"refused", "protection engine at capacity",
                   makeRefusal(shape, RefusalKind::Overloaded, version, kBusyMessage)};
  }

  auto cancel = std::make_shared<CancelState>();
  auto inFlight = std::make_shared<bool>(true);
  tcp::socket& socket = clientSocket(client);
  asio::co_spawn(server.loop, watchClientDisconnect(socket, cancel, inFlight), asio::detached);

  // A named request, not a temporary inside the co_await: GCC 12 relocates
  // such temporaries bytewise, which breaks short strings.
  ProtectRequest protectRequest{exchange.target.app, std::string(exchange.request.target()), protocol,
                                exchange.request.body()};
  auto pending = std::make_shared<PendingProtection>(server.loop.get_executor());
  pending->wake.expires_after(proxy_detail::configuredSeconds(server.config.protectDeadlineSeconds));
  asio::co_spawn(server.loop, runProtection(engine, std::move(protectRequest), cancel, std::move(slot), pending),
                 asio::detached);
  // The worker may be deep in another request's job: the client hears of its
  // deadline when it passes, not when the worker gets round to this one.
  if (!pending->done) co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  *inFlight = false;
  boost::system::error_code ignored;
  socket.cancel(ignored);
  if (!pending->done) {
    cancel->cancel();
    co_return Stop{"refused", "protection exceeded its deadline",
                   makeRefusal(shape, RefusalKind::Overloaded, version, kLateMessage)};
  }
  ProtectEngine::Outcome& outcome = pending->outcome;
  if (outcome.cancelled && engine.cancelledAll()) {
    co_return Stop{"abandoned", "protection cancelled by shutdown", std::nullopt};
  }
  if (outcome.cancelled) co_return Stop{"abandoned", "client disconnected during protection", std::nullopt};
  if (outcome.refused) {
    auto answer = makeRefusal(shape, RefusalKind::Blocked, version, outcome.message);
    co_return Stop{"refused", std::move(outcome.message), std::move(answer)};
  }

  exchange.rewritten = std::move(outcome.body);
  exchange.substitutions = outcome.substitutions;
  exchange.detectorDegraded = outcome.detectorDegraded;
  exchange.unplacedFinds = outcome.unplacedFinds;
  exchange.unrecognised = outcome.unrecognised;
  exchange.clearTextWarning = outcome.clearTextWarning;
  // The maps are ordered by type name, which is the order the records leave.
  const auto emitCounts = [&](const std::map<std::string, uint64_t>& byType, std::string_view origin) {
    for (const auto& [type, count] : byType) {
      server.emitEntity(
          EntityRecord{0, exchange.target.app, type, "", std::string(origin), "", static_cast<int64_t>(count)});
    }
  };
  emitCounts(outcome.entitiesByType, "");
  // Values found where nothing is rewritten left in clear: counted as
  // detected, marked by their origin so they never pass for protected ones.
  emitCounts(outcome.clearTextByType, kClearTextOrigin);
  // A request that names this answer's response as its previous one goes
  // on in the same conversation.
  if (protocol == Protocol::OpenAiResponses && !outcome.conversation.empty()) {
    exchange.meter.responseIdSeen = [noting = &engine, app = exchange.target.app,
                                     key = std::move(outcome.conversation)](std::string_view id) {
      noting->noteResponse(app, std::string(id), key);
    };
  }
  if (outcome.automaton) {
    exchange.automaton = std::move(outcome.automaton);
    exchange.restorer = std::make_unique<StreamRestorer>(protocol, exchange.automaton.get());
    exchange.restorer->maxEventBytes = eventLimitOf(server);
  }
  co_return std::nullopt;
}

using proxy_detail::closeUpstream;
using proxy_detail::connectFresh;
using proxy_detail::PlainConnection;
using proxy_detail::takeIdle;
using proxy_detail::TlsConnection;
using proxy_detail::upstreamWait;

// A write that failed on a connection that sat idle is most likely the
// upstream having closed it meanwhile: the request can go again on a new
// connection, but only when no byte of it left, since an upstream that read
// it may have acted on it. A deadline that passed is not that.
bool worthRetrying(bool reused, const RelayEnd& end, const boost::system::system_error& error) {
  return reused && end.requestUnsent && !isUpstreamTimeout(error.code()) && !end.stopRequested;
}

// Relays over a kept connection to the target when one is idle, else over
// a new one; records the exchange and keeps the connection for the next
// request when its answer left it clean.
template <typename Connection, typename ClientStream>
asio::awaitable<bool> forwardOver(ProxyServer::Impl& server, Exchange& exchange, ClientStream& client) {
  const UpstreamTarget& target = exchange.target;
  std::unique_ptr<Connection> connection = takeIdle(server, target, static_cast<const Connection*>(nullptr));
  bool reused = connection != nullptr;
  for (;;) {
    if (!connection) {
      // A new connection takes time: the turn starts before it.
      exchange.meterRequest();
      connection = co_await connectFresh(server, target, static_cast<const Connection*>(nullptr));
      if (!connection) co_return false;
    }
    // The request's write waits this long at most; the relay waits as long
    // again for each read of the answer.
    connection->readWait = upstreamWait(server);
    beast::get_lowest_layer(connection->stream).expires_after(connection->readWait);
    RelayEnd end;
    end.idleConnection = reused;
    end.answerLimit = server.config.bodyLimit;
    end.sandboxed = exchange.ownOrigin;
    bool keepAlive = false;
    try {
      const RelayStop<Connection> stop(exchange.interruptRelay, exchange.stopRequested, *connection, end);
      if (exchange.stopRequested) throw boost::system::system_error(asio::error::operation_aborted);
      keepAlive = co_await relay(*connection, client, exchange.request, exchange.body(), target, exchange.meter,
                                 exchange.restorer.get(), &exchange.status, &end, &exchange.requestMetered);
    } catch (const boost::system::system_error& error) {
      exchange.meterRequest();
      exchange.clientGone = end.clientFailed;
      if (!worthRetrying(reused, end, error)) throw;
      connection.reset();
      reused = false;
      continue;
    }
    exchange.eventTooLarge = end.eventTooLarge;
    exchange.clientGone = end.clientFailed;
    if (!end.streamCut.empty()) exchange.streamCut = std::move(end.streamCut);
    if (!end.contentUndecoded.empty()) exchange.contentUndecoded = std::move(end.contentUndecoded);
    exchange.contentBroken = end.contentBroken;
    exchange.eventStream = end.eventStream;
    exchange.errorBody = std::move(end.errorBody);
    exchange.errorStatusText = std::move(end.errorStatusText);
    if (end.idleTimedOut) {
      // The upstream dropped the kept connection as we used it.
      connection.reset();
      reused = false;
      continue;
    }
    if (end.answerTooLarge || !end.answerCut.empty() || !end.answerUndecodable.empty()) {
      // Nothing of it was sent: the client hears why, in its provider's
      // shape, as when the provider cannot be reached.
      const std::string message =
          "velmora: " +
          (end.answerTooLarge ? "answer larger than " + std::to_string(server.config.bodyLimit) + " bytes"
           : !end.answerUndecodable.empty() ? end.answerUndecodable
                                            : end.answerCut);
      const bool timedOut = !end.answerTooLarge && end.cutTimedOut;
      exchange.status = timedOut ? 504 : 502;
      auto answer = makeUpstreamFailure(exchange.errorShape(), exchange.request.version(), timedOut, message);
      exchange.answerRefused = message;
      co_await http::async_write(client, answer, asio::as_tuple(asio::use_awaitable));
      keepAlive = false;
    }
    exchange.finishExchange();
    if (end.reusable) {
      beast::get_lowest_layer(connection->stream).expires_never();
      server.upstreamPool.give(target, std::move(connection));
    } else {
      co_await closeUpstream(std::move(connection));
    }
    co_return keepAlive;
  }
}

// Relays the exchange upstream and records it, whatever happens there.
template <typename ClientStream>
asio::awaitable<bool> forward(ProxyServer::Impl& server, Exchange& exchange, ClientStream& client) {
  exchange.markUnfinished();
  boost::system::error_code failure;
  try {
    if (exchange.target.tls) co_return co_await forwardOver<TlsConnection>(server, exchange, client);
    co_return co_await forwardOver<PlainConnection>(server, exchange, client);
  } catch (const boost::system::system_error& error) {
    failure = error.code();
  }
  // Resolve, connect, handshake, the request write or the answer's header
  // failed, so nothing of an answer has reached the client: it is told
  // why, in its provider's error shape, and so is the user.
  if (!exchange.clientGone) {
    const bool timedOut = isUpstreamTimeout(failure) && !exchange.stopRequested;
    const std::string why = exchange.stopRequested
                                ? std::string(kStoppedByDaemon)
                                : upstreamFailureText(exchange.target.host, exchange.target.port, failure);
    if (!exchange.stopRequested) writeDaemonOutput(stderr, "velmorad: " + why + "\n");
    const std::string message = "velmora: " + why;
    exchange.status = timedOut ? 504 : 502;
    auto answer = makeUpstreamFailure(exchange.errorShape(), exchange.request.version(), timedOut, message);
    exchange.upstreamFailure = oneLineMessage(message);
    co_await http::async_write(client, answer, asio::as_tuple(asio::use_awaitable));
  }
  exchange.finishExchange();
  co_return false;
}

}  // namespace

template <typename ClientStream>
asio::awaitable<bool> ProxyServer::Impl::handleExchange(ClientStream& client, ClientRequest& request,
                                                        const UpstreamTarget& target, bool ownOrigin) {
  Exchange exchange(*this, request, target);
  exchange.ownOrigin = ownOrigin;
  // Protection needs the protocol first; otherwise a request small enough
  // to leave in one write is inspected while the upstream works on it (a
  // large one could keep the turn's start waiting on a slow upstream).
  const bool gateOpen = bodyProtected(target) && !request.body().empty();
  if (gateOpen || request.body().size() > proxy_detail::kMeterAfterWriteLimit) {
    exchange.meterRequest();
  }
  if (gateOpen) {
    std::optional<Stop> stop = co_await protectBody(*this, exchange, client);
    if (stop) co_return co_await writeStop(exchange, client, std::move(*stop));
  }
  co_return co_await forward(*this, exchange, client);
}

template asio::awaitable<bool> ProxyServer::Impl::handleExchange<PlainClient>(PlainClient&, ClientRequest&,
                                                                             const UpstreamTarget&, bool);
template asio::awaitable<bool> ProxyServer::Impl::handleExchange<TlsClient>(TlsClient&, ClientRequest&,
                                                                           const UpstreamTarget&, bool);

}  // namespace velmora
