#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observe/protocol.h"
#include "protect/detection_cache.h"
#include "protect/pair_automaton.h"
#include "detect/vault.h"
#include "protect/response_conversations.h"
#include "protect/restore_automaton.h"
#include "protect/sent_literals.h"
#include "protect/vault_store.h"

namespace velmora {

// The key of a conversation: 16 lowercase hex digits of a 64-bit FNV-1a
// digest over what stays the same from one request to the next. For the chat
// web app that is the conversation id in the path, which its other calls on
// the conversation (of an unknown protocol) share, the one that creates it
// giving it as the body's "uuid"; for every other request the client label,
// the model, the system prompt and the first message (an "input" given as
// one string stands as that message from the user), each without its
// prompt-cache markers ("cache_control" members), which a client moves to
// its newest blocks from one turn to the next.
std::string conversationKey(std::string_view app, std::string_view path, Protocol protocol,
                            std::string_view body);
std::string conversationKeyFromBody(std::string_view app, std::string_view body);

// Elements of the first of "messages", "input" that is an array; 0 when there
// is none or the body is not a JSON object.
uint64_t countMessages(std::string_view body);

// SHA-256 over the strings of one message as they stand in the raw body,
// each with its path, so a message is known only while the protector would
// see exactly the same strings at the same places.
using MessageDigest = std::array<unsigned char, 32>;

// One digest per message below `count` (the body's message count).
std::vector<MessageDigest> messageDigests(std::string_view body, uint64_t count);

// A conversation's detection results: room for the strings of every session
// that shares the conversation, up to a request at the body limit, so that
// none of them goes to a detection service twice while the state is kept.
// Only results are kept (the text covered is what the bytes count), most of
// them a few hundred bytes.
inline constexpr uint64_t kConversationCacheEntries = 65'536;
inline constexpr uint64_t kConversationCacheBytes = 67'108'864;

// What protection keeps per conversation.
struct ConversationState {
  Vault vault;
  std::string key;  // empty only while the state is being created
  DetectionCache cache{kConversationCacheEntries, kConversationCacheBytes};
  // The digest of each message of the latest protection that succeeded. A
  // leading message counts as already checked only while it is the same,
  // byte for byte, as the one at its position there.
  std::vector<MessageDigest> lastMessages;
  // Those of the request now being protected; they become known only through
  // ConversationStore::commitMessages.
  std::vector<MessageDigest> pendingMessages;
  int64_t lastSeenMs = 0;
  // Pairs of `vault` as of its last save, and when that was; a request that
  // added none is not saved again until the scope's last-seen time is due.
  size_t savedPairs = 0;
  std::optional<int64_t> savedAtMs;
  // The pairs the protector added to `vault` since its last save, in order
  // (see Protector::addedPairs).
  std::vector<std::pair<std::string, std::string>> unsavedPairs;
  // The sync the saved pairs of `vault` wait for: a request of the
  // conversation leaves only once it is durable.
  PendingSync pendingSync;
  // How each rewritable literal went out first; loaded with the pairs.
  SentLiterals sent;
  // Those of `sent` not in the vault store yet, in the order they went out:
  // the digest the store keys each by, and the key `sent` keeps its form by.
  struct UnsavedSent {
    std::array<char, 64> digest;
    LiteralKey placed;
  };
  std::vector<UnsavedSent> unsavedSent;
  // The answers' restore automaton over `vault`, grown with it; null until
  // first needed, while it would be small, and after a reset.
  std::unique_ptr<PairAutomaton> restore;
};

// The automaton that restores every pseudonym of the state's map; null while
// the map is empty. Pairs are never changed or removed short of a reset,
// which drops it, so the pairs added since (the tail of `unsavedPairs`) are
// added to it in place; built over the whole map only when they are not
// listed there. Reads the state's map and list and writes only `restore`, so
// it may run beside ConversationStore::save of the same state.
std::shared_ptr<const RestoreAutomaton> restoreAutomatonFor(ConversationState& state);

// Empties the state's list of unsaved pairs once they are saved. The room a
// pasted list's thousands of pairs took is given back, not kept for the
// conversation's life.
void forgetSavedPairs(ConversationState& state);

// Takes out of the state the pairs its `unsavedPairs` lists from position
// `listed` on: those a protection added before it was refused or given up.
// None of them went out, so the conversation goes on as if that request had
// never come; what was worked out with them is dropped.
void forgetPairsSince(ConversationState& state, size_t listed);

// Conversation states keyed by conversation key, with pseudonym maps loaded
// from and saved to the vault store (none in monitor mode). With a store,
// states idle for kIdleLimitMs are dropped, at most once per
// kPurgeIntervalMs, on the way into stateFor: every pair that went upstream
// is saved, so a conversation that comes back is loaded again and only its
// detection cache and known-message count start afresh. Without a store
// nothing is dropped, as the map exists nowhere else. Not synchronised: only
// the protection worker touches it, but for one state's automaton built
// beside save (see restoreAutomatonFor).
class ConversationStore {
 public:
  static constexpr int64_t kIdleLimitMs = 1800000;
  static constexpr int64_t kPurgeIntervalMs = 60000;
  // How stale a scope's last-seen time in the vault store may grow while
  // nothing new is saved.
  static constexpr int64_t kLastSeenRefreshMs = 60000;

  explicit ConversationStore(VaultStore* vaultStore);
  // Writes what is left of every state's first forms.
  ~ConversationStore();
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  // The conversation's state, created and loaded from the vault store on
  // first use (again after it was dropped for idleness). known receives how
  // many leading messages are the same as in the latest protection that
  // succeeded (never the newest one); a request with fewer messages than that
  // one starts the conversation afresh (known 0). An OpenAI Responses
  // request that names a previous response noted with noteResponse goes on
  // in that response's conversation, and none of its messages is known.
  ConversationState& stateFor(std::string_view app, std::string_view path, Protocol protocol,
                              std::string_view body, uint64_t& known, int64_t nowMs);

  // After a protection succeeded: its messages count as known from now on.
  // Not called after a refusal, failure or cancellation, so a resend is
  // checked in full.
  void commitMessages(ConversationState& state);

  // Saves the state's pairs when there is a store, a key and at least one
  // pair, and notes in the state the sync they wait for. What VaultStore
  // throws passes through.
  void persist(ConversationState& state, int64_t nowMs);
  // persist without emptying the state's list of unsaved pairs, so others may
  // read it meanwhile; true when persist would have emptied it. Reads the
  // state's key, map and list, and writes only savedPairs, savedAtMs,
  // unsavedSent and pendingSync.
  bool save(ConversationState& state, int64_t nowMs);
  bool hasVaultStore() const { return vaultStore != nullptr; }

  // Keeps the literals a request that goes out sends for the first time, in
  // the state and in the vault store, before the request leaves: after a
  // stop of any kind, a pair saved later could otherwise change them. What
  // VaultStore throws passes through.
  void keepSent(ConversationState& state, const std::vector<SentLiteral>& sent, int64_t nowMs);

  // Notes that the provider's response `responseId` answers a request of
  // the conversation `key` from the client label `app`, in memory and in
  // the vault store: an OpenAI Responses request that names it as its
  // previous response goes on in that conversation. What VaultStore throws
  // passes through, the note in memory kept.
  void noteResponse(std::string_view app, std::string_view responseId, std::string_view key, int64_t nowMs);

  // Empties every detection cache; maps and counts stay.
  void clearCaches();

  // Drops the states last seen more than maxIdleMs before now, once their
  // first forms are written; returns how many.
  int64_t purgeIdle(int64_t nowMs, int64_t maxIdleMs);

  int64_t size() const { return static_cast<int64_t>(states.size()); }

 private:
  // Writes the unsaved first forms of the states, in one transaction, as
  // seen at `nowMs` (none: each when it was last seen).
  void saveSent(const std::vector<ConversationState*>& states, std::optional<int64_t> nowMs);

  // The conversation the response a request continues belongs to, when it
  // is known.
  std::optional<std::string> continuedConversation(std::string_view app, std::string_view responseId);

  std::map<std::string, std::unique_ptr<ConversationState>, std::less<>> states;
  ResponseConversations responses;
  VaultStore* vaultStore;
  std::optional<int64_t> lastPurgeMs;
};

}  // namespace velmora
