#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "detect/cancel_state.h"
#include "detect/detector.h"
#include "observe/protocol.h"
#include "protect/conversation_store.h"
#include "protect/redaction_core.h"
#include "protect/restore_automaton.h"
#include "protect/vault_syncer.h"

namespace velmora {

// What the proxy hands over for one request; moved into the job.
struct ProtectRequest {
  std::string app;     // the exchange's client label
  std::string target;  // path and query as received
  Protocol protocol = Protocol::Unknown;
  std::string body;    // the raw request body
};

// From this many pairs added by one protection, the answers' automaton is
// built on a thread of its own while the worker saves them.
inline constexpr size_t kBuildBesideSavePairs = 4096;

// Runs request protection and batch redaction on one worker thread, so the
// detectors, the pseudonym maps and the vault database are only ever touched
// there (one state's automaton is also built by a thread the worker starts
// and waits for, see kBuildBesideSavePairs), while the callers stay coroutines on the event loop (one loop for
// every caller), to which the worker hands each result back.
class ProtectEngine {
 public:
  struct Outcome {
    bool refused = false;  // must not be forwarded
    std::string message;   // why, when refused
    bool cancelled = false;  // every other member is then in its initial state
    std::string body;  // what to send upstream; empty when refused or cancelled
    uint64_t substitutions = 0;
    std::map<std::string, uint64_t> entitiesByType;  // values newly pseudonymised, per type
    bool detectorDegraded = false;
    // A detection service's finds that could be placed neither where it
    // said nor by their text: values nothing replaced.
    uint64_t unplacedFinds = 0;
    bool unrecognised = false;
    bool clearTextWarning = false;
    // Values found where nothing is rewritten, which leave in clear text:
    // distinct values per type. Never part of entitiesByType, which counts
    // values that were protected.
    std::map<std::string, uint64_t> clearTextByType;
    // Restores every pseudonym of the conversation in the answer; null while
    // the conversation's map is empty. Shared by the exchange and its
    // restorers, never changed after it is built.
    std::shared_ptr<const RestoreAutomaton> automaton;
    // The sync the conversation's saved pairs wait for; protect() awaits it
    // before it completes.
    PendingSync pendingSync;
    // The conversation's key, for noteResponse.
    std::string conversation;
  };

  // Neither pointer is owned and neither may be null. Starts the worker;
  // the thread's creation error passes through.
  ProtectEngine(ConversationStore* store, Detector* detector, uint64_t capacity);
  // Runs every job already queued to completion, then joins the worker.
  ~ProtectEngine();
  ProtectEngine(const ProtectEngine&) = delete;
  ProtectEngine& operator=(const ProtectEngine&) = delete;

  // Set once, before any job is queued; null (the start) answers every batch
  // with "redact_unavailable".
  void setRedactionCore(RedactionCore* core);

  // Admission, shared by protections and redaction batches. Event-loop thread
  // only; AdmissionSlot pairs the two calls.
  bool tryAcquire();
  void release();  // never below zero
  uint64_t inFlight() const;
  uint64_t capacity() const;

  // Queues the emptying of every conversation's detection cache; returns at
  // once. Any thread.
  void clearDetectionCaches();

  // Queues the note that the provider's response `responseId` answers a
  // request of the conversation `conversation` (an Outcome's) from the
  // client label `app` (see ConversationStore::noteResponse); returns at
  // once. Queued before a request that continues the response, it is noted
  // before that request is protected. Any thread.
  void noteResponse(std::string app, std::string responseId, std::string conversation);

  // Protects one body on the worker and completes on the awaiting
  // coroutine's executor once the pairs the body may carry are durable.
  // Cancellation ends the job early (a cancelled outcome); every failure, a
  // failed sync included, is a refused outcome, never an exception.
  boost::asio::awaitable<Outcome> protect(ProtectRequest request, std::shared_ptr<CancelState> cancel);

  // Cancels every protection queued or running, and every one asked for
  // from now on: the daemon is shutting down and no answer will be sent.
  // Event-loop thread only.
  void cancelAll();
  // Whether cancelAll() was called: a cancelled protection is then the
  // shutdown's doing, not its client's.
  bool cancelledAll() const;

  // Redacts one batch on the worker and completes once the pairs its answer
  // uses are durable. What the batch throws (a vault failure) and a failed
  // sync reach the awaiting coroutine.
  boost::asio::awaitable<RedactBatchResult> redactBatch(RedactRequest request, int64_t nowMs);

  // The protection itself, without the wait for durability; worker thread
  // only. cancel may be null.
  Outcome runProtect(const ProtectRequest& request, CancelState* cancel);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// One admission to the engine for a scope: tries once on construction and,
// when that succeeded, releases exactly once, on release() or at the end of
// the scope, whichever comes first. Event-loop thread only.
class AdmissionSlot {
 public:
  explicit AdmissionSlot(ProtectEngine& engine);
  AdmissionSlot(AdmissionSlot&& other) noexcept;
  AdmissionSlot& operator=(AdmissionSlot&&) = delete;
  AdmissionSlot(const AdmissionSlot&) = delete;
  AdmissionSlot& operator=(const AdmissionSlot&) = delete;
  ~AdmissionSlot();

  bool acquired() const { return engine_ != nullptr; }
  explicit operator bool() const { return acquired(); }
  void release();

 private:
  ProtectEngine* engine_;
};

}  // namespace velmora
