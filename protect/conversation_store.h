#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "observe/protocol.h"
#include "protect/detection_cache.h"
#include "detect/vault.h"
#include "protect/vault_store.h"

namespace velmora {

// The key of a conversation: 16 lowercase hex digits of a 64-bit FNV-1a
// digest over what stays the same from one request to the next. For the chat
// web app that is the conversation id in the path; for every other protocol
// the client label, the model, the system prompt and the first message.
std::string conversationKey(std::string_view app, std::string_view path, Protocol protocol,
                            std::string_view body);
std::string conversationKeyFromBody(std::string_view app, std::string_view body);

// Elements of the first of "messages", "input" that is an array; 0 when there
// is none or the body is not a JSON object.
uint64_t countMessages(std::string_view body);

// What protection keeps per conversation.
struct ConversationState {
  Vault vault;
  std::string key;  // empty only while the state is being created
  DetectionCache cache;
  // Messages covered by the latest protection that succeeded; the protector
  // treats that many leading messages as already checked.
  uint64_t lastMessageCount = 0;
  // Messages of the request now being protected; they become known only
  // through ConversationStore::commitMessages.
  uint64_t pendingMessageCount = 0;
  int64_t lastSeenMs = 0;
};

// Conversation states keyed by conversation key, with pseudonym maps loaded
// from and saved to the vault store (none in monitor mode). With a store,
// states idle for kIdleLimitMs are dropped, at most once per
// kPurgeIntervalMs, on the way into stateFor: every pair that went upstream
// is saved, so a conversation that comes back is loaded again and only its
// detection cache and known-message count start afresh. Without a store
// nothing is dropped, as the map exists nowhere else. Not synchronised: only
// the protection worker touches it.
class ConversationStore {
 public:
  static constexpr int64_t kIdleLimitMs = 1800000;
  static constexpr int64_t kPurgeIntervalMs = 60000;

  explicit ConversationStore(VaultStore* vaultStore);
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  // The conversation's state, created and loaded from the vault store on
  // first use (again after it was dropped for idleness). known receives how
  // many leading messages earlier protections have covered; a request with
  // fewer messages than that starts the conversation afresh (known 0).
  ConversationState& stateFor(std::string_view app, std::string_view path, Protocol protocol,
                              std::string_view body, uint64_t& known, int64_t nowMs);

  // After a protection succeeded: its messages count as known from now on.
  // Not called after a refusal, failure or cancellation, so a resend is
  // checked in full.
  void commitMessages(ConversationState& state);

  // Saves the state's pairs when there is a store, a key and at least one
  // pair. What VaultStore::save throws passes through.
  void persist(ConversationState& state, int64_t nowMs);

  // Empties every detection cache; maps and counts stay.
  void clearCaches();

  // Drops (unsaved) the states last seen more than maxIdleMs before now;
  // returns how many.
  int64_t purgeIdle(int64_t nowMs, int64_t maxIdleMs);

  int64_t size() const { return static_cast<int64_t>(states.size()); }

 private:
  std::map<std::string, std::unique_ptr<ConversationState>, std::less<>> states;
  VaultStore* vaultStore;
  std::optional<int64_t> lastPurgeMs;
};

}  // namespace velmora
