#include "protect/protect_engine.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <future>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "detect/composite_detector.h"
#include "observe/background_thread.h"
#include "observe/clocks.h"
#include "protect/loop_hand_back.h"
#include "protect/protector.h"

namespace velmora {
namespace {

ProtectEngine::Outcome refusedOutcome(std::string message) {
  ProtectEngine::Outcome outcome;
  outcome.refused = true;
  outcome.message = std::move(message);
  return outcome;
}

// Saves the state's new pairs and builds the automaton that restores its
// answers. With many new pairs to write, the automaton is built on a second
// thread meanwhile (see restoreAutomatonFor and ConversationStore::save for
// what each reads and writes); the list of new pairs is emptied once both
// are done.
std::shared_ptr<const RestoreAutomaton> saveAndBuildRestore(ConversationStore& store, ConversationState& state,
                                                            int64_t nowMs) {
  std::future<std::shared_ptr<const RestoreAutomaton>> building;
  if (store.hasVaultStore() && state.unsavedPairs.size() >= kBuildBesideSavePairs) {
    try {
      building = std::async(std::launch::async, [&state] { return restoreAutomatonFor(state); });
    } catch (const std::system_error&) {
      // No thread to be had: one after the other.
    }
  }
  std::shared_ptr<const RestoreAutomaton> automaton;
  if (!building.valid()) automaton = restoreAutomatonFor(state);
  bool saved = false;
  try {
    saved = store.save(state, nowMs);
  } catch (...) {
    if (building.valid()) building.wait();
    throw;
  }
  if (building.valid()) building.wait();
  if (saved) forgetSavedPairs(state);
  return building.valid() ? building.get() : automaton;
}

// Takes back the pairs a protection adds unless it is kept: a request that
// does not go out leaves its conversation as it was.
class PairsUntilKept {
 public:
  explicit PairsUntilKept(ConversationState& state) : state_(state), listed_(state.unsavedPairs.size()) {}
  PairsUntilKept(const PairsUntilKept&) = delete;
  PairsUntilKept& operator=(const PairsUntilKept&) = delete;
  ~PairsUntilKept() {
    if (kept_) return;
    try {
      forgetPairsSince(state_, listed_);
    } catch (...) {
      // Out of memory: the pairs stay, as they always did before.
    }
  }
  void keep() { kept_ = true; }

 private:
  ConversationState& state_;
  size_t listed_;
  bool kept_ = false;
};

}  // namespace

struct ProtectEngine::Impl {
  Impl(ConversationStore* store, Detector* detector, uint64_t capacity)
      : store(store), detector(detector), capacity(capacity) {}

  ConversationStore* store;
  Detector* detector;
  RedactionCore* redactionCore = nullptr;
  uint64_t lastDetectorFailures = 0;  // worker only
  uint64_t lastUnplacedFinds = 0;  // worker only
  uint64_t inFlight = 0;              // event loop only
  uint64_t capacity;
  // The protections awaited now, and whether all are cancelled; event loop
  // only. Shared with the awaiting coroutines, which may resume after the
  // engine is gone.
  std::shared_ptr<std::set<std::shared_ptr<CancelState>>> awaited =
      std::make_shared<std::set<std::shared_ptr<CancelState>>>();
  bool cancellingAll = false;
  // Declared before the pool: the pool is drained before this goes.
  LoopHandBack handBack;
  boost::asio::thread_pool pool{1};
};

ProtectEngine::ProtectEngine(ConversationStore* store, Detector* detector, uint64_t capacity)
    : impl(std::make_unique<Impl>(store, detector, capacity)) {
  // The worker's jobs take milliseconds with large maps: woken for one, it
  // waits for the loop to yield instead of preempting it.
  boost::asio::post(impl->pool, [] { markBackgroundThread(); });
}

ProtectEngine::~ProtectEngine() {
  // Without a stop, join waits until the queue has run dry.
  impl->pool.join();
}

void ProtectEngine::setRedactionCore(RedactionCore* core) { impl->redactionCore = core; }

bool ProtectEngine::tryAcquire() {
  if (impl->inFlight >= impl->capacity) return false;
  ++impl->inFlight;
  return true;
}

void ProtectEngine::release() {
  if (impl->inFlight != 0) --impl->inFlight;
}

uint64_t ProtectEngine::inFlight() const { return impl->inFlight; }

uint64_t ProtectEngine::capacity() const { return impl->capacity; }

void ProtectEngine::clearDetectionCaches() {
  boost::asio::post(impl->pool, [store = impl->store] {
    if (store != nullptr) store->clearCaches();
  });
}

void ProtectEngine::noteResponse(std::string app, std::string responseId, std::string conversation) {
  boost::asio::post(impl->pool, [store = impl->store, app = std::move(app), responseId = std::move(responseId),
                                 conversation = std::move(conversation)] {
    try {
      store->noteResponse(app, responseId, conversation, wallClockMs());
    } catch (const std::exception&) {
      // The store failed: the note in memory serves until a restart.
    }
  });
}

boost::asio::awaitable<ProtectEngine::Outcome> ProtectEngine::protect(ProtectRequest request,
                                                                       std::shared_ptr<CancelState> cancel) {
  if (!cancel) cancel = std::make_shared<CancelState>();
  if (impl->cancellingAll) cancel->cancel();
  // Held in this frame until the job is done, whichever way it ends.
  struct Awaited {
    std::shared_ptr<std::set<std::shared_ptr<CancelState>>> set;
    std::shared_ptr<CancelState> state;
    ~Awaited() { set->erase(state); }
  } awaited{impl->awaited, cancel};
  awaited.set->insert(cancel);
  auto job = [this, request = std::move(request), cancel] { return runProtect(request, cancel.get()); };
  // Named, not a temporary in the co_await: GCC 12 mishandles those.
  auto done = impl->handBack.run<Outcome>(impl->pool.get_executor(), std::move(job));
  Outcome outcome = co_await std::move(done);
  // Nothing goes upstream with a pseudonym whose pair could still be lost:
  // the wait is here, on the loop, so the worker goes on meanwhile.
  if (!outcome.refused && !outcome.cancelled) {
    try {
      co_await waitDurable(outcome.pendingSync);
    } catch (const std::exception& e) {
      outcome = refusedOutcome(std::string("protection failed: ") + e.what());
    }
  }
  co_return outcome;
}

void ProtectEngine::cancelAll() {
  impl->cancellingAll = true;
  for (const auto& cancel : *impl->awaited) cancel->cancel();
}

bool ProtectEngine::cancelledAll() const { return impl->cancellingAll; }

boost::asio::awaitable<RedactBatchResult> ProtectEngine::redactBatch(RedactRequest request, int64_t nowMs) {
  auto job = [core = impl->redactionCore, request = std::move(request), nowMs] {
    if (core == nullptr) {
      RedactBatchResult unavailable;
      unavailable.error = "redact_unavailable";
      return unavailable;
    }
    return core->redactBatch(request, nowMs);
  };
  RedactBatchResult result =
      co_await impl->handBack.run<RedactBatchResult>(impl->pool.get_executor(), std::move(job));
  co_await waitDurable(result.pendingSync);
  co_return result;
}

ProtectEngine::Outcome ProtectEngine::runProtect(const ProtectRequest& request, CancelState* cancel) {
  try {
    const CancelScope scope(cancel);
    throwIfCancelled();

    uint64_t known = 0;
    ConversationState& state =
        impl->store->stateFor(request.app, request.target, request.protocol, request.body, known, wallClockMs());

    PairsUntilKept added(state);
    Protector protector;
    protector.vault = &state.vault;
    protector.detector = impl->detector;
    protector.cache = &state.cache;
    protector.addedPairs = &state.unsavedPairs;
    protector.sent = &state.sent;
    Protector::Result result = protector.protectRequest(request.protocol, request.body, known);

    Outcome outcome;
    outcome.refused = result.refused;
    outcome.message = std::move(result.message);
    // A refused body is not forwarded, and its messages stay unchecked for
    // the resend.
    if (outcome.refused) return outcome;

    outcome.body = std::move(result.body);
    outcome.substitutions = result.substitutions;
    outcome.entitiesByType = std::move(result.entitiesByType);
    outcome.unrecognised = result.unrecognised;
    outcome.clearTextWarning = !result.warnings.empty();
    outcome.clearTextByType = std::move(result.clearTextByType);

    // The baseline moves only with a protection that succeeds, so a failure
    // during a refusal or a batch in between still shows up here.
    auto* composite = dynamic_cast<CompositeDetector*>(impl->detector);
    const uint64_t failures = composite != nullptr ? composite->degradedCount() : impl->lastDetectorFailures;
    outcome.detectorDegraded = composite != nullptr && impl->lastDetectorFailures < failures;
    const uint64_t unplaced = impl->detector->unplacedFinds();
    outcome.unplacedFinds = unplaced - impl->lastUnplacedFinds;
    if (outcome.unplacedFinds > 0) outcome.detectorDegraded = true;

    outcome.conversation = state.key;
    outcome.automaton = saveAndBuildRestore(*impl->store, state, wallClockMs());
    impl->store->keepSent(state, result.sent, wallClockMs());
    outcome.pendingSync = state.pendingSync;

    // Only now has every message of this request been checked and its pairs
    // saved.
    added.keep();
    impl->store->commitMessages(state);
    impl->lastDetectorFailures = failures;
    impl->lastUnplacedFinds = unplaced;
    return outcome;
  } catch (const OperationCancelled&) {
    Outcome outcome;
    outcome.cancelled = true;
    return outcome;
  } catch (const DetectionUnavailable& e) {
    return refusedOutcome(std::string("detection unavailable: ") + e.what());
  } catch (const InvalidRequestText& e) {
    return refusedOutcome(e.what());
  } catch (const std::exception& e) {
    return refusedOutcome(std::string("protection failed: ") + e.what());
  } catch (...) {
    return refusedOutcome("protection failed");
  }
}

AdmissionSlot::AdmissionSlot(ProtectEngine& engine) : engine_(engine.tryAcquire() ? &engine : nullptr) {}

AdmissionSlot::AdmissionSlot(AdmissionSlot&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)) {}

AdmissionSlot::~AdmissionSlot() { release(); }

void AdmissionSlot::release() {
  if (engine_ != nullptr) std::exchange(engine_, nullptr)->release();
}

}  // namespace velmora
