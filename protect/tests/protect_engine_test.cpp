/*
 * Tests ProtectEngine the way the proxy drives it. The Daemon fixture wires a key provider, a
 * vault store whose sync passes through a test gate, a conversation store, a set of detectors
 * behind a switch, a redaction core and the engine. Requests take an admission slot in
 * admitAndProtect, then await engine.protect on the test's io_context, so detection runs on the
 * engine's worker and the answer comes back on the loop. Tests swap the switch's target, add SQL
 * triggers and hold or fail the sync gate to force failures, cancellations and waits. Then they
 * check the refusal message, the body sent, the restore automaton, the rows in vault_entries and
 * how many leading messages count as known.
 */
#include "protect/protect_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "detect/cancel_state.h"
#include "detect/composite_detector.h"
#include "detect/local_pattern_detector.h"
#include "detect/tests/test_surrogate_secret.h"
#include "protect/conversation_store.h"
#include "protect/key_provider.h"
#include "protect/tests/gate_detector.h"
#include "protect/redaction_core.h"
#include "protect/tests/run_awaitable.h"
#include "protect/tests/sync_gate.h"
#include "protect/vault_store.h"
#include "records/tests/sql_probe.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace protect_engine_test {

using detect_test::testSurrogateSecret;

namespace asio = boost::asio;
using Json = nlohmann::json;
using Outcome = ProtectEngine::Outcome;
using records_test::SqlProbe;
using records_test::TempDir;
using ::testing::HasSubstr;

// Addresses the local pattern detector reports as EMAIL, as the expected entitiesByType maps show.
// They are the values that must never appear in a body sent out.
constexpr const char* kAnnEmail = "ann.lee@corp-mail.io";
constexpr const char* kBobEmail = "bob.ray@corp-mail.io";

// Finds nothing. In the composite daemon it is the switch's first target, so only the pattern
// detector in the chain finds values.
class NullDetector : public Detector {
 public:
  NullDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override { return {}; }
};

// Stands for a detection service that cannot be reached; the tests expect the message "detection
// unavailable: service unreachable", and a batch run through it comes back degraded.
class UnavailableDetector : public Detector {
 public:
  UnavailableDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override {
    throw DetectionUnavailable("service unreachable");
  }
};

// Throws an ordinary error, which the tests expect as "protection failed: model crashed" rather
// than as an unavailable detector.
class FailingDetector : public Detector {
 public:
  FailingDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override {
    throw std::runtime_error("model crashed");
  }
};

// Polls for cancellation until it comes; gives up after a while so a broken
// engine fails the test instead of hanging it.
class BlockingDetector : public Detector {
 public:
  BlockingDetector() : Detector(testSurrogateSecret()) {}
  std::vector<DetectedEntity> detect(std::string_view, const Vault*) override {
    // Set before the wait so that cancelOnceEntered and cancelAllOnceEntered cancel only once a
    // detection is really under way.
    entered = true;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < giveUp) {
      // Checked about once a millisecond; before the deadline, this check is the only way out of
      // the loop.
      throwIfCancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reached only if no cancellation came within 20 seconds; the error ends the detection so the
    // test fails on its expectations.
    throw std::runtime_error("never cancelled");
  }
  // Atomic because the worker thread writes it while a coroutine on the loop thread polls it.
  std::atomic<bool> entered{false};
};

// Forwards to whichever detector the test points it at, and notes what it
// was asked, on which thread and under which scheduling policy.
class SwitchDetector : public Detector {
 public:
  // The target starts as the pattern detector or the null detector, depending on how the Daemon is
  // built.
  explicit SwitchDetector(Detector* target) : Detector(testSurrogateSecret()), target(target) {}

  std::vector<DetectedEntity> detect(std::string_view text, const Vault* vault) override {
    {
      // One lock covers texts, thread and policy, which the test thread reads while the worker
      // writes them.
      std::lock_guard<std::mutex> lock(mutex);
      texts.emplace_back(text);
      thread = std::this_thread::get_id();
      // sched_getscheduler(0) gives the policy of the calling thread, that is the worker's; the
      // tests expect SCHED_BATCH there.
      policy = sched_getscheduler(0);
    }
    // Forwarded outside the lock, so a blocking target does not keep timesAsked waiting for the
    // whole detection.
    return target.load()->detect(text, vault);
  }

  // Counts whole texts equal to the argument, not substrings. This shows whether a text such as
  // the system prompt reached the detector again or came from a cache.
  int64_t timesAsked(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(texts.begin(), texts.end(), text);
  }

  // Atomic so a test can point it elsewhere between requests while the worker reads it.
  std::atomic<Detector*> target;
  std::mutex mutex;
  std::vector<std::string> texts;
  // Stays -1 until the first detection.
  int policy = -1;
  std::thread::id thread;
};

// What main builds for protect mode, in its order; destroyed in reverse.
struct Daemon {
  // Members are built in the order they are declared, not in the order of this list. The gate
  // comes before vaults, which takes gate.function(), and the detectors come before switcher and
  // top, which point at them. In composite mode top is the chain, which asks the pattern detector
  // and then the switch, aimed at the null detector. Otherwise top is the switch, aimed at the
  // pattern detector.
  explicit Daemon(const TempDir& dir, bool composite = false)
      : stateDir(dir.path("")),
        keys(stateDir),
        vaults(dir.path("vault.sqlite"), keys, VaultDurability::Background, gate.function()),
        conversations(&vaults),
        switcher(composite ? static_cast<Detector*>(&none) : &pattern),
        top(composite ? static_cast<Detector*>(&chain) : &switcher),
        redaction(top, &vaults, stateDir),
        engine(&conversations, top, 8) {
    // The chain is filled either way, but it is used only when top points at it.
    chain.add(&pattern);
    chain.add(&switcher);
    // Without a redaction core a batch answers "redact_unavailable", as
    // BatchWithoutRedactionCoreIsUnavailable shows.
    engine.setRedactionCore(&redaction);
  }

  // The loop every awaited protection and batch in these tests resumes on, run on the test's own
  // thread.
  asio::io_context io;
  std::string stateDir;
  // Its function is the vault store's sync step. Holding the gate keeps a sync waiting, and
  // failWith makes it fail, as the sync tests show.
  test_support::SyncGate gate;
  FileKeyProvider keys;
  VaultStore vaults;
  ConversationStore conversations;
  LocalPatternDetector pattern{testSurrogateSecret()};
  NullDetector none;
  UnavailableDetector unavailable;
  FailingDetector failing;
  BlockingDetector blocking;
  SwitchDetector switcher;
  CompositeDetector chain{testSurrogateSecret()};
  // The detector the redaction core and the engine share, so changing the switch's target changes
  // both.
  Detector* top;
  RedactionCore redaction;
  // Built with room for 8 requests at once, the capacity AdmitsUpToCapacity checks.
  ProtectEngine engine;
};

// Messages alternate user, assistant, user, starting with the user. The system prompt is part of
// each request, so a cache that works asks about "be brief" only once.
std::string chatBody(const std::vector<std::string>& messages, const std::string& system = "be brief") {
  Json body = {{"model", "claude-x"}, {"system", system}, {"messages", Json::array()}};
  for (size_t i = 0; i < messages.size(); ++i) {
    body["messages"].push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", messages[i]}});
  }
  return body.dump();
}

// App, target, protocol and body are what conversationKey and stateFor take to find the
// conversation.
ProtectRequest chatRequest(const std::vector<std::string>& messages) {
  return {"cli", "/v1/messages", Protocol::AnthropicMessages, chatBody(messages)};
}

// What the proxy does: admission for the scope, then the await.
asio::awaitable<Outcome> admitAndProtect(ProtectEngine& engine, ProtectRequest request,
                                         std::shared_ptr<CancelState> cancel, std::thread::id* resumedOn) {
  // The slot is held across the whole await; the tests expect inFlight to be back at 0 once the
  // coroutine ends, whatever the outcome.
  AdmissionSlot slot(engine);
  // With every slot taken, the coroutine fails here without asking the engine.
  if (!slot) throw std::runtime_error("not admitted");
  Outcome outcome = co_await engine.protect(std::move(request), std::move(cancel));
  // Noted after the resume, so a test can check that the outcome came back on the thread that runs
  // the loop.
  if (resumedOn != nullptr) *resumedOn = std::this_thread::get_id();
  co_return outcome;
}

// Runs the loop until this one protection finishes, with a fresh CancelState that nothing cancels.
Outcome protectNow(Daemon& d, ProtectRequest request, std::thread::id* resumedOn = nullptr) {
  return test_support::runAwaitable(d.io,
                                    admitAndProtect(d.engine, std::move(request), std::make_shared<CancelState>(), resumedOn));
}

// Starts a protection on the loop; the outcome lands in `into`.
void startProtect(Daemon& d, ProtectRequest request, std::optional<Outcome>& into) {
  // Only spawned, not run; the caller drives d.io later, for example with runUntil. The handler
  // ignores the exception pointer and stores the outcome it is given, and `into` must outlive that
  // loop run.
  asio::co_spawn(d.io, admitAndProtect(d.engine, std::move(request), std::make_shared<CancelState>(), nullptr),
                 [&into](std::exception_ptr, Outcome outcome) { into = std::move(outcome); });
}

// The batch counterpart of admitAndProtect: no slot means no batch, and the slot is held until the
// answer is in.
asio::awaitable<RedactBatchResult> admitAndRedact(ProtectEngine& engine, RedactRequest request, int64_t nowMs) {
  AdmissionSlot slot(engine);
  if (!slot) throw std::runtime_error("not admitted");
  co_return co_await engine.redactBatch(std::move(request), nowMs);
}

// Cancels as soon as the blocking detector is inside a detection.
asio::awaitable<void> cancelOnceEntered(BlockingDetector& detector, std::shared_ptr<CancelState> cancel) {
  // A timer on the same loop polls once a millisecond. Sleeping here would stall the loop that has
  // to deliver the protection's result.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!detector.entered) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Cancelled only after the detector reported it had started, so the cancellation reaches a
  // detection in progress.
  cancel->cancel();
}

std::string restoreAll(const RestoreAutomaton& automaton, std::string_view text) {
  MatchState state;
  std::string out = automaton.replace(state, text);
  // finish flushes whatever a partial match still holds at the end of the text; without it a
  // pseudonym at the very end could be lost.
  return out + automaton.finish(state);
}

// How many leading messages the conversation counts as checked.
uint64_t knownMessages(Daemon& d, const ProtectRequest& request) {
  uint64_t known = 0;
  // stateFor sets `known` to the number of leading messages it counts as already checked for this
  // body.
  d.conversations.stateFor(request.app, request.target, request.protocol, request.body, known, 0);
  return known;
}

TEST(ProtectEngine, AdmitsUpToCapacity) {
  TempDir dir;
  Daemon d(dir);
  // The Daemon's engine has room for eight; each acquire takes one slot.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(d.engine.tryAcquire()) << i;
  EXPECT_FALSE(d.engine.tryAcquire());
  {
    const AdmissionSlot refused(d.engine);
    EXPECT_FALSE(refused);
  }
  // Constructing a slot on a full engine neither takes a slot nor gives one back when it is
  // destroyed.
  EXPECT_EQ(d.engine.inFlight(), 8u);  // a refused slot gives nothing back
  d.engine.release();
  EXPECT_TRUE(d.engine.tryAcquire());
  // Nine releases against eight slots held; the last finds none, and the count stays at zero
  // rather than wrapping.
  for (int i = 0; i < 8; ++i) d.engine.release();
  d.engine.release();
  EXPECT_EQ(d.engine.inFlight(), 0u);

  {
    AdmissionSlot first(d.engine);
    ASSERT_TRUE(first);
    // Moving hands over the slot; the source ends up empty and will not release on destruction.
    AdmissionSlot moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(d.engine.inFlight(), 1u);
    moved.release();
    // A second release of the same slot gives nothing back.
    moved.release();
    EXPECT_EQ(d.engine.inFlight(), 0u);
    // Taken directly from the engine; neither slot's destructor may release it, so one slot is
    // still held after the block.
    ASSERT_TRUE(d.engine.tryAcquire());  // someone else's slot survives both destructors
  }
  EXPECT_EQ(d.engine.inFlight(), 1u);
}

TEST(ProtectEngine, ProtectsOnTheWorkerAndResumesOnTheLoop) {
  TempDir dir;
  Daemon d(dir);
  const ProtectRequest first = chatRequest({std::string("write to ") + kAnnEmail});

  std::thread::id resumedOn;
  const Outcome one = protectNow(d, first, &resumedOn);
  // runAwaitable drives d.io on the test thread, so the coroutine resumes here.
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  // Detection ran on another thread, the engine's worker.
  EXPECT_NE(d.switcher.thread, std::this_thread::get_id());
  // The worker runs as background work; the loop keeps its own policy.
  EXPECT_EQ(d.switcher.policy, SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  EXPECT_EQ(d.engine.inFlight(), 0u);

  ASSERT_FALSE(one.refused) << one.message;
  EXPECT_FALSE(one.cancelled);
  EXPECT_EQ(one.body.find(kAnnEmail), std::string::npos);
  // One address found, so one EMAIL.
  EXPECT_EQ(one.entitiesByType, (std::map<std::string, uint64_t>{{"EMAIL", 1}}));
  EXPECT_EQ(one.substitutions, 1u);
  EXPECT_FALSE(one.detectorDegraded);
  EXPECT_FALSE(one.unrecognised);
  EXPECT_FALSE(one.clearTextWarning);
  ASSERT_NE(one.automaton, nullptr);
  // The automaton turns the pseudonym in the sent body back into the address, giving the request
  // body byte for byte.
  EXPECT_EQ(restoreAll(*one.automaton, one.body), first.body);

  // Saved under the conversation's key, readable through a fresh store.
  Vault saved;
  // A second store opened on the same file and keys, so the pair must have been written and
  // committed, not just held in memory.
  VaultStore(dir.path("vault.sqlite"), d.keys)
      .load(conversationKey(first.app, first.target, first.protocol, first.body), saved);
  ASSERT_TRUE(saved.pseudonymFor(kAnnEmail).has_value());
  const std::string annPseudonym = *saved.pseudonymFor(kAnnEmail);
  EXPECT_NE(one.body.find(annPseudonym), std::string::npos);

  // The next turn only counts its new value, and its automaton also restores
  // the pseudonym of the earlier turn.
  const Outcome two = protectNow(d, chatRequest({std::string("write to ") + kAnnEmail, "done",
                                                 std::string("now ") + kBobEmail}));
  ASSERT_FALSE(two.refused) << two.message;
  // Only Bob's address is new in this turn, so one EMAIL is counted, although both addresses were
  // replaced in the body.
  EXPECT_EQ(two.entitiesByType, (std::map<std::string, uint64_t>{{"EMAIL", 1}}));
  EXPECT_EQ(two.substitutions, 2u);
  ASSERT_NE(two.automaton, nullptr);
  // Ann's pseudonym comes from the first turn, so the automaton also covers pairs made earlier in
  // the conversation.
  EXPECT_EQ(restoreAll(*two.automaton, "ask " + annPseudonym), std::string("ask ") + kAnnEmail);
}

// Kept once it is over enough pairs to be worth keeping; one over a few is
// built for each answer.
TEST(ProtectEngine, RestoreAutomatonIsKeptUntilThePairsChange) {
  TempDir dir;
  Daemon d(dir);
  std::string ann = std::string("write to ") + kAnnEmail + " and copy";
  // Ann plus kKeptAutomatonPatterns - 1 members gives exactly kKeptAutomatonPatterns addresses,
  // enough for the automaton to be kept.
  for (size_t k = 1; k < kKeptAutomatonPatterns; ++k) ann += " member" + std::to_string(k) + "@corp-mail.io";
  const Outcome one = protectNow(d, chatRequest({ann}));
  ASSERT_FALSE(one.refused) << one.message;
  ASSERT_NE(one.automaton, nullptr);

  // A follow-up that adds no pair shares the automaton and restores the same.
  const Outcome same = protectNow(d, chatRequest({ann, "ok", "and again"}));
  ASSERT_FALSE(same.refused) << same.message;
  // The same pointer, not just an equal automaton.
  EXPECT_EQ(same.automaton, one.automaton);
  EXPECT_EQ(restoreAll(*same.automaton, one.body), chatBody({ann}));

  // A new pair builds a new one that restores both, and leaves the old as it was.
  const Outcome added = protectNow(d, chatRequest({ann, "ok", "and again", "sure", std::string("cc ") + kBobEmail}));
  ASSERT_FALSE(added.refused) << added.message;
  ASSERT_NE(added.automaton, nullptr);
  EXPECT_NE(added.automaton, one.automaton);
  EXPECT_EQ(restoreAll(*added.automaton, added.body),
            chatBody({ann, "ok", "and again", "sure", std::string("cc ") + kBobEmail}));
  // The old automaton does not restore Bob's pseudonym, so building the new one left the shared
  // old one unchanged.
  EXPECT_EQ(restoreAll(*one.automaton, added.body).find(kBobEmail), std::string::npos);

  // Going back starts a fresh map; once it holds as many pairs as the last
  // automaton was built from, the count alone must not bring that one back.
  const std::vector<std::string> shorter = {ann, "ok", std::string("cc ") + kBobEmail};
  const Outcome back = protectNow(d, chatRequest(shorter));
  ASSERT_FALSE(back.refused) << back.message;
  ASSERT_NE(back.automaton, nullptr);
  // Both maps hold the same pairs, which shows the kept automaton is not picked by pair count
  // alone.
  EXPECT_NE(back.automaton, added.automaton);
  EXPECT_EQ(restoreAll(*back.automaton, back.body), chatBody(shorter));
}

TEST(ProtectEngine, OutcomesThatSaveNothing) {
  struct Case {
    const char* name;
    Protocol protocol;
    std::string body;
    bool refused;
    std::string message;
    bool unrecognised;
  };
  const Case cases[] = {
      {"not json", Protocol::AnthropicMessages, "{\"messages\": [", true, "request body is not parseable JSON",
       false},
      {"unknown shape", Protocol::Unknown, std::string("plain ") + kAnnEmail, false, "", true},
      {"nothing personal", Protocol::AnthropicMessages, chatBody({"what is 2+2"}), false, "", false},
  };
  TempDir dir;
  Daemon d(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = protectNow(d, {"cli", "/v1/messages", c.protocol, c.body});
    EXPECT_EQ(outcome.refused, c.refused);
    EXPECT_EQ(outcome.message, c.message);
    // A refusal forwards an empty body; otherwise the body goes out unchanged because nothing in
    // it needed replacing.
    EXPECT_EQ(outcome.body, c.refused ? "" : c.body);
    EXPECT_EQ(outcome.unrecognised, c.unrecognised);
    EXPECT_TRUE(outcome.entitiesByType.empty());
    EXPECT_EQ(outcome.substitutions, 0u);
    EXPECT_EQ(outcome.automaton, nullptr);
  }
  // None of the three outcomes wrote a vault row.
  EXPECT_EQ(SqlProbe(dir.path("vault.sqlite")).integer("SELECT count(*) FROM vault_entries"), 0);
}

// A protection that fails forwards nothing and leaves its messages unchecked,
// so the resend is checked in full.
TEST(ProtectEngine, FailuresAreRefusalsAndTheResendIsCheckedInFull) {
  struct Case {
    const char* name;
    // Captureless lambdas turn into this function pointer, so each case can pick a detector from
    // its own Daemon.
    Detector* (*detector)(Daemon&);  // null: the pattern detector stays
    bool breakVault;
    std::string message;
  };
  const Case cases[] = {
      {"detector unavailable", [](Daemon& d) -> Detector* { return &d.unavailable; }, false,
       "detection unavailable: service unreachable"},
      {"detector throws", [](Daemon& d) -> Detector* { return &d.failing; }, false,
       "protection failed: model crashed"},
      {"vault cannot save", nullptr, true, "protection failed: vault: insert failed: disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Daemon d(dir);
    // One message, "hello", is now known, the baseline that the refusal must not raise.
    ASSERT_FALSE(protectNow(d, chatRequest({"hello"})).refused);

    const ProtectRequest next = chatRequest({"hello", "hi", std::string("mail ") + kAnnEmail});
    if (c.detector != nullptr) d.switcher.target = c.detector(d);
    SqlProbe probe(dir.path("vault.sqlite"));
    if (c.breakVault) {
      // The trigger aborts every insert with "disk is full", and that message appears at the end
      // of the refusal message.
      probe.exec("CREATE TRIGGER full BEFORE INSERT ON vault_entries BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    }
    const Outcome failed = protectNow(d, next);
    EXPECT_TRUE(failed.refused);
    EXPECT_EQ(failed.message, c.message);
    EXPECT_FALSE(failed.cancelled);
    EXPECT_EQ(failed.body, "");
    EXPECT_EQ(failed.automaton, nullptr);
    EXPECT_EQ(d.engine.inFlight(), 0u);
    // Still one: the failed request marked none of its messages as checked.
    EXPECT_EQ(knownMessages(d, next), 1u);

    // Both faults are removed, so the resend can go through.
    d.switcher.target = &d.pattern;
    if (c.breakVault) probe.exec("DROP TRIGGER full");
    const Outcome resent = protectNow(d, next);
    ASSERT_FALSE(resent.refused) << resent.message;
    EXPECT_EQ(resent.body.find(kAnnEmail), std::string::npos);
    // All three are committed; a resend of the same body still has its
    // newest message checked.
    EXPECT_EQ(knownMessages(d, next), 2u);
  }
}

// A refused request takes back the pairs it added, in a conversation large
// enough to keep its automata: the next request's new value is rewritten
// and restored, and only the pairs that went out are kept and saved.
TEST(ProtectEngine, ARefusedRequestTakesItsPairsBack) {
  TempDir dir;
  Daemon d(dir);
  std::string list = "Mail these:";
  // Eighty addresses, enough for the conversation's automata to be kept between requests.
  for (int k = 0; k < 80; ++k) list += " user" + std::to_string(k) + "@corp-mail.io";
  const Outcome first = protectNow(d, chatRequest({list}));
  ASSERT_FALSE(first.refused) << first.message;
  SqlProbe probe(dir.path("vault.sqlite"));
  ASSERT_EQ(probe.integer("SELECT COUNT(*) FROM vault_entries"), 80);

  // Only the second request's save fails; the 80 rows already written stay.
  probe.exec("CREATE TRIGGER full BEFORE INSERT ON vault_entries BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  const Outcome refused = protectNow(d, chatRequest({list, "Noted.", std::string("Also ") + kAnnEmail}));
  ASSERT_TRUE(refused.refused);
  probe.exec("DROP TRIGGER full");

  const std::string other = "bo.kim@corp-mail.io";
  const ProtectRequest next = chatRequest({list, "Noted.", "Only " + other});
  const Outcome sent = protectNow(d, next);
  ASSERT_FALSE(sent.refused) << sent.message;
  EXPECT_EQ(sent.body.find(other), std::string::npos) << sent.body;
  // An address from the first turn is still replaced after the refusal.
  EXPECT_EQ(sent.body.find("user7@corp-mail.io"), std::string::npos);
  ASSERT_NE(sent.automaton, nullptr);
  const std::string lastSent = Json::parse(sent.body)["messages"][2]["content"];
  // The third message's content, as sent, restores to the new address alone.
  EXPECT_EQ(restoreAll(*sent.automaton, lastSent), "Only " + other);

  uint64_t known = 0;
  const ConversationState& state = d.conversations.stateFor(next.app, next.target, next.protocol, next.body, known, 0);
  // Eighty from the first turn plus the new address; the pair made for Ann's address in the
  // refused request is gone, from memory and from the table.
  EXPECT_EQ(state.vault.byOriginal.size(), 81u);
  EXPECT_FALSE(state.vault.byOriginal.contains(kAnnEmail));
  EXPECT_TRUE(state.vault.byOriginal.contains(other));
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_entries"), 81);
}

// Enough new pairs that the answers' automaton is built beside the save: a
// failed save still refuses, and a good one stores every pair, restores every
// pseudonym and leaves nothing listed as unsaved for the next turn.
TEST(ProtectEngine, ManyNewPairsAreSavedWhileTheirAutomatonIsBuilt) {
  TempDir dir;
  Daemon d(dir);
  std::string many = std::string("write to ") + kAnnEmail;
  // Ann plus kBuildBesideSavePairs members, which is where the pairs count below comes from.
  for (size_t k = 0; k < kBuildBesideSavePairs; ++k) many += " m" + std::to_string(k) + "@corp-mail.io";
  const ProtectRequest first = chatRequest({many});
  SqlProbe probe(dir.path("vault.sqlite"));

  probe.exec("CREATE TRIGGER full BEFORE INSERT ON vault_entries BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  const Outcome failed = protectNow(d, first);
  EXPECT_TRUE(failed.refused);
  // The same refusal as when few pairs are saved, although this time the automaton was built
  // alongside the save.
  EXPECT_EQ(failed.message, "protection failed: vault: insert failed: disk is full");
  EXPECT_EQ(failed.automaton, nullptr);
  EXPECT_EQ(d.engine.inFlight(), 0u);
  probe.exec("DROP TRIGGER full");

  const Outcome one = protectNow(d, first);
  ASSERT_FALSE(one.refused) << one.message;
  ASSERT_NE(one.automaton, nullptr);
  EXPECT_EQ(restoreAll(*one.automaton, one.body), first.body);
  const int64_t pairs = static_cast<int64_t>(kBuildBesideSavePairs) + 1;
  EXPECT_EQ(probe.integer("SELECT count(*) FROM vault_entries"), pairs);
  uint64_t known = 0;
  // After a good save the conversation lists no pairs still waiting to be saved.
  EXPECT_TRUE(d.conversations.stateFor(first.app, first.target, first.protocol, first.body, known, 0)
                  .unsavedPairs.empty());

  const ProtectRequest next = chatRequest({many, "ok", std::string("cc ") + kBobEmail});
  const Outcome two = protectNow(d, next);
  ASSERT_FALSE(two.refused) << two.message;
  ASSERT_NE(two.automaton, nullptr);
  EXPECT_EQ(restoreAll(*two.automaton, two.body), next.body);
  // Only Bob's pair is new.
  EXPECT_EQ(probe.integer("SELECT count(*) FROM vault_entries"), pairs + 1);
}

// Editing or regenerating the last message resends the same count with new
// text; that text must still be checked.
TEST(ProtectEngine, EditedLastMessageIsCheckedAgain) {
  TempDir dir;
  Daemon d(dir);
  ASSERT_FALSE(protectNow(d, chatRequest({"hello", "hi"})).refused);
  // The same count of messages as before, two, but the last one has new text.
  const Outcome edited = protectNow(d, chatRequest({"hello", std::string("mail ") + kAnnEmail}));
  ASSERT_FALSE(edited.refused) << edited.message;
  EXPECT_EQ(edited.body.find(kAnnEmail), std::string::npos);
}

// Every session of one agent shares the key's inputs (app, model, system
// prompt, often the first message), so sessions share one state: another
// session's messages must not pass as known because they are as many.
TEST(ProtectEngine, MessagesOfAnotherSessionWithTheSameKeyAreDetected) {
  TempDir dir;
  Daemon d(dir);
  std::vector<std::string> a{"start the task"};
  // Session A sends seven messages; session B below sends eight and shares only the first.
  for (int i = 1; i < 7; ++i) a.push_back("step " + std::to_string(i));
  ASSERT_FALSE(protectNow(d, chatRequest(a)).refused);

  const std::string iban = "DE89 3704 0044 0532 0130 00";
  const std::string card = "4111 1111 1111 1111";
  const std::vector<std::string> b{"start the task",  std::string("mail ") + kAnnEmail,
                                   "iban " + iban,    "card " + card,
                                   std::string("cc ") + kBobEmail, "again " + iban + " and " + card,
                                   "last of the old", "new question"};
  const ProtectRequest request = chatRequest(b);
  // Only the shared first message counts as known, although B has more messages than A sent.
  EXPECT_EQ(knownMessages(d, request), 1u);
  const Outcome outcome = protectNow(d, request);
  ASSERT_FALSE(outcome.refused) << outcome.message;
  for (const std::string& value : {std::string(kAnnEmail), std::string(kBobEmail), iban, card}) {
    EXPECT_EQ(outcome.body.find(value), std::string::npos) << value;
  }
  // Ann's and Bob's addresses; the IBAN and card are only checked to be absent, their types are
  // not.
  EXPECT_EQ(outcome.entitiesByType.at("EMAIL"), 2u);
}

// Which leading messages count as known: only those unchanged, byte for
// byte and in place, since the last protection that succeeded.
TEST(ProtectEngine, OnlyUnchangedLeadingMessagesAreKnown) {
  struct Case {
    const char* name;
    std::vector<std::string> next;
    uint64_t known;
  };
  const std::vector<std::string> sent{"m0", "m1", "m2", "m3", "m4"};
  const Case cases[] = {
      {"a genuine follow-up", {"m0", "m1", "m2", "m3", "m4", "m5"}, 5},
      {"message 2 of 5 edited", {"m0", std::string("m1 ") + kAnnEmail, "m2", "m3", "m4", "m5"}, 1},
      {"one escape written differently", {"m0", "m1", "m\\u0032", "m3", "m4", "m5"}, 2},
      {"two messages swapped", {"m0", "m2", "m1", "m3", "m4", "m5"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Daemon d(dir);
    ASSERT_FALSE(protectNow(d, chatRequest(sent)).refused);
    std::string body = chatBody(c.next);
    // The escape must reach the body as written, not as the serialiser writes it.
    for (size_t at = body.find("\\\\u"); at != std::string::npos; at = body.find("\\\\u")) body.erase(at, 1);
    const ProtectRequest request{"cli", "/v1/messages", Protocol::AnthropicMessages, body};
    EXPECT_EQ(knownMessages(d, request), c.known);
    const Outcome outcome = protectNow(d, request);
    ASSERT_FALSE(outcome.refused) << outcome.message;
    EXPECT_EQ(outcome.body.find(kAnnEmail), std::string::npos);
  }
}

TEST(ProtectEngine, CancellingMidDetectionFreesTheSlot) {
  TempDir dir;
  Daemon d(dir);
  ASSERT_FALSE(protectNow(d, chatRequest({"hello"})).refused);

  const ProtectRequest next = chatRequest({"hello", "hi", std::string("mail ") + kAnnEmail});
  // The next detection blocks until it is cancelled.
  d.switcher.target = &d.blocking;
  auto cancel = std::make_shared<CancelState>();
  // Spawned first on the same loop, so it runs between the protection's awaits and cancels once
  // the detector has started.
  asio::co_spawn(d.io, cancelOnceEntered(d.blocking, cancel), asio::detached);
  const Outcome cancelled = test_support::runAwaitable(d.io, admitAndProtect(d.engine, next, cancel, nullptr));

  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.refused);
  EXPECT_EQ(cancelled.message, "");
  EXPECT_EQ(cancelled.body, "");
  EXPECT_TRUE(cancelled.entitiesByType.empty());
  EXPECT_EQ(cancelled.automaton, nullptr);
  // The slot came back although the detection never finished.
  EXPECT_EQ(d.engine.inFlight(), 0u);

  d.switcher.target = &d.pattern;
  const Outcome resent = protectNow(d, next);
  ASSERT_FALSE(resent.refused) << resent.message;
  EXPECT_EQ(resent.body.find(kAnnEmail), std::string::npos);
  // The address counts as new again: the cancelled request left no pair and no checked message
  // behind.
  EXPECT_EQ(resent.entitiesByType, (std::map<std::string, uint64_t>{{"EMAIL", 1}}));
}

// At shutdown no answer goes out: a protection in the middle of a detection
// stops at its next check, and one asked for afterwards does not start.
TEST(ProtectEngine, CancelAllStopsRunningAndLaterProtections) {
  TempDir dir;
  Daemon d(dir);
  d.switcher.target = &d.blocking;
  const auto cancelAllOnceEntered = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!d.blocking.entered) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    d.engine.cancelAll();
  };
  asio::co_spawn(d.io, cancelAllOnceEntered(), asio::detached);
  const auto request = chatRequest({"hello"});
  const Outcome running = protectNow(d, request);
  EXPECT_TRUE(running.cancelled);
  EXPECT_EQ(d.engine.inFlight(), 0u);

  d.switcher.target = &d.pattern;
  // Now using the pattern detector, which does not block; a request after cancelAll still comes
  // back cancelled without going out.
  EXPECT_TRUE(protectNow(d, request).cancelled);
}

TEST(ProtectEngine, CancelledBeforeItStartsTouchesNoConversation) {
  TempDir dir;
  Daemon d(dir);
  auto cancel = std::make_shared<CancelState>();
  // Cancelled before the coroutine is spawned.
  cancel->cancel();
  const Outcome outcome =
      test_support::runAwaitable(d.io, admitAndProtect(d.engine, chatRequest({kAnnEmail}), cancel, nullptr));
  EXPECT_TRUE(outcome.cancelled);
  // No conversation state was even created.
  EXPECT_EQ(d.conversations.size(), 0);
  // The text never reached the detector.
  EXPECT_EQ(d.switcher.timesAsked(kAnnEmail), 0);
}

TEST(ProtectEngine, DetectorFailureInABatchMarksTheNextProtectionDegraded) {
  TempDir dir;
  // In the composite daemon the switch is only one of the chain's detectors, so aiming it at a
  // failing detector leaves the pattern detector working.
  Daemon d(dir, /*composite=*/true);
  ASSERT_FALSE(protectNow(d, chatRequest({"hello"})).detectorDegraded);

  d.switcher.target = &d.unavailable;
  RedactRequest batch;
  batch.texts = {"nothing here"};
  const RedactBatchResult redacted = test_support::runAwaitable(d.io, admitAndRedact(d.engine, batch, 1000));
  EXPECT_TRUE(redacted.degraded);
  ASSERT_EQ(redacted.items.size(), 1u);
  // The detector failed and the pattern detector found nothing, so the text goes back unchanged,
  // with the batch marked degraded.
  EXPECT_EQ(redacted.items[0].redactedText, "nothing here");

  d.switcher.target = &d.none;
  // The next protection is marked degraded, although the switch now points at a detector that
  // works.
  EXPECT_TRUE(protectNow(d, chatRequest({"hello", "hi", "more"})).detectorDegraded);
  // The flag is not carried over to the protection after that.
  EXPECT_FALSE(protectNow(d, chatRequest({"hello", "hi", "more", "ok", "again"})).detectorDegraded);
  EXPECT_EQ(d.engine.inFlight(), 0u);
}

TEST(ProtectEngine, BatchWithoutRedactionCoreIsUnavailable) {
  TempDir dir;
  Daemon d(dir);
  // An engine with no redaction core set.
  ProtectEngine bare(&d.conversations, &d.pattern, 8);
  RedactRequest batch;
  batch.texts = {kAnnEmail};
  const RedactBatchResult result = test_support::runAwaitable(d.io, admitAndRedact(bare, batch, 1000));
  EXPECT_EQ(result.error, "redact_unavailable");
  EXPECT_TRUE(result.items.empty());
  EXPECT_FALSE(result.degraded);
  // The refused batch still released its slot.
  EXPECT_EQ(bare.inFlight(), 0u);
}

TEST(ProtectEngine, ClearingCachesMakesTheNextRequestDetectAgain) {
  TempDir dir;
  Daemon d(dir);
  // The system prompt is checked on every turn, through the cache.
  ASSERT_FALSE(protectNow(d, chatRequest({"hello"})).refused);
  ASSERT_FALSE(protectNow(d, chatRequest({"hello", "hi", "more"})).refused);
  // The second turn reused the first's detection of the system prompt.
  EXPECT_EQ(d.switcher.timesAsked("be brief"), 1);

  d.engine.clearDetectionCaches();
  ASSERT_FALSE(protectNow(d, chatRequest({"hello", "hi", "more", "ok", "again"})).refused);
  // After the clear the prompt went to the detector a second time.
  EXPECT_EQ(d.switcher.timesAsked("be brief"), 2);
}

std::string addressFor(int who, int turn) {
  // Distinct for every client and turn, so an outcome handed to the wrong coroutine would fail the
  // check below.
  return "user" + std::to_string(who) + "." + std::to_string(turn) + "@corp-mail.io";
}

// The outcome belongs to the body sent: the address left it, and its
// automaton brings back exactly what was sent.
bool isOutcomeOf(const Outcome& outcome, const std::string& sent, const std::string& address) {
  // The body must no longer hold the address, and the automaton must restore the body sent
  // exactly; an outcome meant for another request would fail both checks.
  return !outcome.refused && !outcome.cancelled && outcome.automaton != nullptr &&
         outcome.body.find(address) == std::string::npos && restoreAll(*outcome.automaton, outcome.body) == sent;
}

// Protections and batches from many coroutines at once, each awaiting the
// next as soon as the last came back, so completions reach the loop while it
// is busy resuming others and while it sleeps.
TEST(ProtectEngine, ManyConcurrentJobsEachResumeWithTheirOwnResult) {
  TempDir dir;
  asio::io_context io;
  // No vault store behind the conversations or the redaction core, so nothing here waits for a
  // sync.
  ConversationStore conversations(nullptr);
  LocalPatternDetector patterns(testSurrogateSecret());
  RedactionCore core(&patterns, nullptr, dir.path(""));
  ProtectEngine engine(&conversations, &patterns, 8);
  engine.setRedactionCore(&core);

  constexpr int kCoroutines = 24;
  constexpr int kTurns = 10;
  int rightProtections = 0;
  int rightBatches = 0;
  const auto client = [&](int who) -> asio::awaitable<void> {
    for (int turn = 0; turn < kTurns; ++turn) {
      const std::string address = addressFor(who, turn);
      // Turns 2, 5 and 8 are batches, 3 of the 10 turns; the other 7 are protections, hence the
      // totals below.
      if (turn % 3 == 2) {
        RedactRequest batch;
        batch.texts = {"to " + address, "nothing"};
        const RedactBatchResult result = co_await engine.redactBatch(std::move(batch), 1000);
        const bool right = result.items.size() == 2 && result.items[0].redactedText.find(address) == std::string::npos &&
                           result.items[0].byType == std::map<std::string, uint64_t>{{"EMAIL", 1}} &&
                           result.items[1].redactedText == "nothing";
        rightBatches += right ? 1 : 0;
        continue;
      }
      const ProtectRequest request = chatRequest({"write to " + address});
      // Called without an admission slot and with no cancel state, so all 24 coroutines can have
      // jobs out at once.
      const Outcome outcome = co_await engine.protect(request, nullptr);
      rightProtections += isOutcomeOf(outcome, request.body, address) ? 1 : 0;
    }
  };
  for (int who = 0; who < kCoroutines; ++who) asio::co_spawn(io, client(who), asio::detached);
  io.run_for(std::chrono::seconds(30));  // returns as soon as nothing is out on the worker

  // Twenty-four clients times seven protections each.
  EXPECT_EQ(rightProtections, kCoroutines * 7);
  EXPECT_EQ(rightBatches, kCoroutines * 3);
}

// A job's coroutine outlives the engine: it resumes on the loop, or is
// destroyed with a loop that never runs again, and touches nothing of the
// engine either way.
TEST(ProtectEngine, EngineDestroyedWithJobsInFlight) {
  struct Tally {
    int resumed = 0;
    int right = 0;
    int framesEnded = 0;
  };
  // Its destructor runs when the coroutine frame ends, whether the coroutine finished or was
  // destroyed without resuming.
  struct FrameProbe {
    std::shared_ptr<Tally> tally;
    ~FrameProbe() { ++tally->framesEnded; }
  };
  const auto protectAndNote = [](ProtectEngine& engine, int who, std::shared_ptr<Tally> tally) -> asio::awaitable<void> {
    const FrameProbe probe{tally};
    const std::string address = addressFor(who, 0);
    const ProtectRequest request = chatRequest({"write to " + address});
    const Outcome outcome = co_await engine.protect(request, nullptr);
    ++tally->resumed;
    tally->right += isOutcomeOf(outcome, request.body, address) ? 1 : 0;
  };

  // What the daemon's loop does at the end: destroys its pending handlers
  // before the engine goes.
  struct TearableLoop : asio::io_context {
    using asio::io_context::shutdown;
  };
  // The loop runs alongside the engine, runs only after the engine is gone, is never run again, or
  // is shut down before the engine goes.
  enum class Loop { RunsThroughout, RunsAfterwards, NeverRunsAgain, TornDownFirst };
  constexpr int kJobs = 6;
  for (const Loop loop : {Loop::RunsThroughout, Loop::RunsAfterwards, Loop::NeverRunsAgain, Loop::TornDownFirst}) {
    SCOPED_TRACE(static_cast<int>(loop));
    // Holds every detection until it is released, so all six jobs are still on the worker when the
    // engine is reset.
    test_support::GateDetector gate;
    ConversationStore conversations(nullptr);
    auto io = std::make_unique<TearableLoop>();
    auto engine = std::make_unique<ProtectEngine>(&conversations, &gate, 8);
    auto tally = std::make_shared<Tally>();
    for (int who = 0; who < kJobs; ++who) asio::co_spawn(*io, protectAndNote(*engine, who, tally), asio::detached);

    std::thread loopThread;
    if (loop == Loop::RunsThroughout) {
      loopThread = std::thread([&io] { io->run_for(std::chrono::seconds(30)); });
    } else {
      // Runs each spawned coroutine up to its first await, which hands the job to the worker.
      io->poll();  // every job is now out on the worker
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to ten seconds for a detection to reach the gate.
    while (!gate.wasEntered() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(gate.wasEntered());
    // Here the waiting handlers are destroyed before any job can hand its result back.
    if (loop == Loop::TornDownFirst) io->shutdown();
    gate.release();
    engine.reset();  // finishes every job first

    // The joined thread has run every completion the jobs posted.
    if (loop == Loop::RunsThroughout) loopThread.join();
    if (loop == Loop::RunsAfterwards) io->run_for(std::chrono::seconds(30));
    io.reset();
    // The jobs resume only in the cases where the loop runs after they finish; otherwise the
    // frames are destroyed without resuming, with the loop's shutdown or in io.reset.
    const bool resumes = loop == Loop::RunsThroughout || loop == Loop::RunsAfterwards;
    const int expected = resumes ? kJobs : 0;
    EXPECT_EQ(tally->resumed, expected);
    EXPECT_EQ(tally->right, expected);
    // Every frame ends in all four cases, none leaked and none ended twice.
    EXPECT_EQ(tally->framesEnded, kJobs);
  }
}

TEST(ProtectEngine, DestructionRunsQueuedJobsFirst) {
  class SlowDetector : public Detector {
   public:
    SlowDetector() : Detector(testSurrogateSecret()) {}
    std::vector<DetectedEntity> detect(std::string_view text, const Vault*) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (text.starts_with("job ")) ++calls;  // member names and roles are searched too
      return {};
    }
    std::atomic<int> calls{0};
  };

  asio::io_context io;
  ConversationStore conversations(nullptr);
  SlowDetector slow;
  // No admission is used; three jobs fit well within the capacity of 8.
  auto engine = std::make_unique<ProtectEngine>(&conversations, &slow, 8);
  std::vector<Outcome> outcomes;
  for (int i = 0; i < 3; ++i) {
    ProtectRequest request{"cli", "/v1/chat/completions", Protocol::OpenAiChat,
                           Json{{"messages", {{{"role", "user"}, {"content", "job " + std::to_string(i)}}}}}.dump()};
    asio::co_spawn(io, engine->protect(std::move(request), nullptr),
                   [&](std::exception_ptr, Outcome outcome) { outcomes.push_back(std::move(outcome)); });
  }
  io.poll();  // every job is now queued on the worker
  engine.reset();
  // Each job's detection ran during the reset, with about 20 ms each, rather than being dropped.
  EXPECT_EQ(slow.calls, 3);

  // restart clears the stopped state left after the loop ran out of work, so run can deliver the
  // completions now posted.
  io.restart();
  io.run();
  ASSERT_EQ(outcomes.size(), 3u);
  for (const Outcome& outcome : outcomes) {
    EXPECT_FALSE(outcome.refused) << outcome.message;
    EXPECT_FALSE(outcome.cancelled);
    // Each outcome carries its job's text; the detector found nothing, so the text is unchanged.
    EXPECT_THAT(outcome.body, HasSubstr("job "));
  }
}

// A new pair holds back its own request and every later one of its
// conversation until it is synced, and nothing else.
TEST(ProtectEngine, OnlyRequestsThatCarryUnsyncedPairsWaitForTheSync) {
  TempDir dir;
  Daemon d(dir);
  const std::string bob = std::string("cc ") + kBobEmail;
  const std::string ann = std::string("write to ") + kAnnEmail;
  // Bob's pair is made and synced before the gate is held.
  ASSERT_FALSE(protectNow(d, chatRequest({bob})).refused);

  // From here each sync waits at the gate.
  d.gate.hold();
  const int64_t syncs = d.gate.entered();
  std::optional<Outcome> newPair, sameConversation, noPairs, syncedPairs;
  startProtect(d, chatRequest({ann}), newPair);
  // Runs until the sync for Ann's new pair is waiting at the gate, so the request that made the
  // pair is the one held back.
  ASSERT_TRUE(test_support::runUntil(d.io, [&] { return d.gate.entered() > syncs; }));
  startProtect(d, chatRequest({ann, "ok", "and more"}), sameConversation);
  startProtect(d, chatRequest({"what is 2+2"}), noPairs);
  // One request in Ann's conversation that carries her still-unsynced pair, one that makes no
  // pair, and one in Bob's conversation, whose pair is already synced.
  startProtect(d, chatRequest({bob, "ok", "and more"}), syncedPairs);
  // The two requests that need no pending sync finish while the gate is still held.
  ASSERT_TRUE(test_support::runUntil(d.io, [&] { return noPairs && syncedPairs; }));
  d.io.restart();
  // A short extra run gives the held requests the chance to finish early, which the checks below
  // would catch.
  d.io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(newPair) << "left before its pair was synced";
  EXPECT_FALSE(sameConversation) << "left before the pair it carries was synced";
  EXPECT_FALSE(noPairs->refused) << noPairs->message;
  ASSERT_FALSE(syncedPairs->refused) << syncedPairs->message;
  EXPECT_EQ(syncedPairs->body.find(kBobEmail), std::string::npos);

  d.gate.release();
  // Releasing the gate lets both of Ann's requests through.
  ASSERT_TRUE(test_support::runUntil(d.io, [&] { return newPair && sameConversation; }));
  for (const Outcome* outcome : {&*newPair, &*sameConversation}) {
    ASSERT_FALSE(outcome->refused) << outcome->message;
    EXPECT_EQ(outcome->body.find(kAnnEmail), std::string::npos);
  }
  EXPECT_EQ(d.engine.inFlight(), 0u);
}

// The rows stay committed; the resend, which adds nothing, asks for the
// sync again.
TEST(ProtectEngine, AFailedSyncRefusesTheRequestAndTheResendSyncsAgain) {
  TempDir dir;
  Daemon d(dir);
  const ProtectRequest request = chatRequest({std::string("write to ") + kAnnEmail});
  // EIO is reported with its system text, "Input/output error", at the end of the refusal message.
  d.gate.failWith(EIO);
  const Outcome refused = protectNow(d, request);
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.message, "protection failed: vault: cannot sync the log: Input/output error");
  EXPECT_TRUE(refused.body.empty());
  EXPECT_EQ(refused.automaton, nullptr);

  // A failure value of 0 lets syncs succeed again.
  d.gate.failWith(0);
  const int64_t syncs = d.gate.entered();
  const Outcome resent = protectNow(d, request);
  ASSERT_FALSE(resent.refused) << resent.message;
  EXPECT_EQ(resent.body.find(kAnnEmail), std::string::npos);
  // The resend adds no row, yet it still asks for a sync, since the earlier one never succeeded.
  EXPECT_GT(d.gate.entered(), syncs);
  // The committed row was not written a second time.
  EXPECT_EQ(SqlProbe(dir.path("vault.sqlite")).integer("SELECT count(*) FROM vault_entries"), 1);
}

TEST(ProtectEngine, BatchAnswersWaitForTheSyncOfTheirPairs) {
  TempDir dir;
  Daemon d(dir);
  RedactRequest batch;
  batch.texts = {std::string("mail ") + kAnnEmail};
  d.gate.hold();
  const int64_t syncs = d.gate.entered();
  std::optional<RedactBatchResult> answer;
  asio::co_spawn(d.io, admitAndRedact(d.engine, batch, 1000),
                 [&](std::exception_ptr, RedactBatchResult result) { answer = std::move(result); });
  // The batch's pair is now waiting at the gate for its sync.
  ASSERT_TRUE(test_support::runUntil(d.io, [&] { return d.gate.entered() > syncs; }));
  d.io.restart();
  d.io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(answer) << "answered before its pair was synced";
  d.gate.release();
  ASSERT_TRUE(test_support::runUntil(d.io, [&] { return answer.has_value(); }));
  ASSERT_EQ(answer->error, "");
  ASSERT_EQ(answer->items.size(), 1u);
  EXPECT_EQ(answer->items[0].redactedText.find(kAnnEmail), std::string::npos);

  d.gate.failWith(EIO);
  batch.texts = {std::string("mail ") + kBobEmail};
  // With the sync failing, the test expects a runtime_error from the awaited batch, not an answer
  // holding an error string.
  EXPECT_THROW(test_support::runAwaitable(d.io, admitAndRedact(d.engine, batch, 2000)), std::runtime_error);
  // The slot was released despite the throw.
  EXPECT_EQ(d.engine.inFlight(), 0u);
}

}  // namespace
}  // namespace velmora
