#include "protect/conversation_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "observe/compact_json.h"
#include "observe/json_walker.h"
#include "observe/request_info.h"
#include "observe/top_level_members.h"
#include "protect/conversation_fields.h"
#include "protect/rewrite_memo.h"
#include "protect/field_policy.h"

namespace velmora {

namespace {

using Json = nlohmann::json;

class KeyDigest {
 public:
  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      value ^= static_cast<unsigned char>(c);
      value *= 0x100000001b3ULL;
    }
  }
  std::string text() const {
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
    return out;
  }

 private:
  uint64_t value = 0x14650fb0739d0383ULL;
};

// A prompt-cache marker: a client moves it to its newest blocks every turn,
// so the key reads its inputs as if it were absent.
constexpr std::string_view kCacheMarker = "cache_control";

// Feeds exactly the bytes of node.dump() (compact, keys in ascending order,
// UTF-8 unescaped), less every cache marker, without recursion: a client can
// nest a message thousands of levels deep, far past what a recursive
// serialiser's stack survives.
void feedCompact(KeyDigest& digest, const Json& node) {
  struct Frame {
    const Json* container;
    Json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  const auto open = [&](const Json& value) {
    if (value.is_object() || value.is_array()) {
      if (value.empty()) {
        digest.feed(value.is_object() ? "{}" : "[]");
      } else {
        digest.feed(value.is_object() ? "{" : "[");
        stack.push_back({&value, value.cbegin(), true});
      }
    } else {
      digest.feed(value.dump());
    }
  };
  open(node);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.container->cend()) {
      digest.feed(frame.container->is_object() ? "}" : "]");
      stack.pop_back();
      continue;
    }
    if (frame.container->is_object() && frame.next.key() == kCacheMarker) {
      ++frame.next;
      continue;
    }
    if (!frame.first) digest.feed(",");
    frame.first = false;
    if (frame.container->is_object()) {
      digest.feed(Json(frame.next.key()).dump());
      digest.feed(":");
    }
    const Json& child = *frame.next;
    ++frame.next;
    open(child);  // may grow the stack; frame is not used after this
  }
}

// What the library writes for a value's text, without its document where
// that can be done.
void feedCompactText(KeyDigest& digest, std::string_view text) {
  if (const std::optional<std::string> written = compactJsonText(text, kCacheMarker)) {
    digest.feed(*written);
  } else {
    feedCompact(digest, parseFieldValue(text));
  }
}

// The first of "messages", "input" that holds an array, or null.
const ConversationFields::Candidate* messageArray(const ConversationFields& fields) {
  if (!fields.object) return nullptr;
  for (const auto* candidate : {&fields.messages, &fields.input}) {
    if (candidate->array) return candidate;
  }
  return nullptr;
}

std::string keyFromFields(std::string_view app, const ConversationFields& fields) {
  KeyDigest digest;
  digest.feed(app);
  if (!fields.object) return digest.text();
  if (fields.model) digest.feed(*fields.model);
  if (fields.system) feedCompactText(digest, *fields.system);
  if (const auto* messages = messageArray(fields); messages != nullptr && messages->size > 0) {
    feedCompactText(digest, messages->first);
  } else if (messages == nullptr && fields.inputText) {
    // As the message a client sends it in once the conversation goes on
    // as a list: {"content": ..., "role": "user"}.
    digest.feed("{\"content\":");
    feedCompactText(digest, *fields.inputText);
    digest.feed(",\"role\":\"user\"}");
  }
  return digest.text();
}

std::string webAppKey(std::string_view app, std::string_view id) {
  KeyDigest digest;
  digest.feed(app);
  digest.feed(id);
  return digest.text();
}

// The id a body gives its new conversation.
std::string createdConversationId(std::string_view body) {
  constexpr std::string_view kNames[] = {"uuid"};
  const TopLevelMembers top = readTopLevelMembers(body, kNames);
  const std::optional<RawJsonMember>& uuid = top.members.front();
  if (!uuid || uuid->value.kind != JsonKind::String) return {};
  return rawJsonStringText(body, uuid->value);
}

// The web app's requests are keyed by their conversation: the one the
// path names, or for the call that creates it, the one its body names, so
// that its calls beside the chat (a title, a name) share the chat's
// pseudonyms.
std::optional<std::string> webRequestKey(std::string_view app, std::string_view path, Protocol protocol,
                                         std::string_view body) {
  const WebConversationPath where = webConversationPath(path);
  if (protocol == Protocol::ClaudeWebCompletion) return webAppKey(app, where.id);
  if (protocol != Protocol::Unknown || !where.inApp) return std::nullopt;
  if (!where.id.empty()) return webAppKey(app, where.id);
  const std::string created = createdConversationId(body);
  if (created.empty()) return std::nullopt;
  return webAppKey(app, created);
}

// a - b as a signed value that wraps instead of overflowing.
int64_t wrappingDifference(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

uint64_t countFromFields(const ConversationFields& fields) {
  const auto* messages = messageArray(fields);
  return messages != nullptr ? messages->size : 0;
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("conversation: SHA-256 unavailable");
    }
  }
  void feed(const void* bytes, size_t size) { EVP_DigestUpdate(context_.get(), bytes, size); }
  void feed(std::string_view bytes) { feed(bytes.data(), bytes.size()); }
  void feed(uint64_t number) { feed(&number, sizeof number); }
  MessageDigest finish() {
    MessageDigest digest{};
    EVP_DigestFinal_ex(context_.get(), digest.data(), nullptr);
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

constexpr size_t kMaxJsonDepth = 64;

}  // namespace

std::vector<MessageDigest> messageDigests(std::string_view body, uint64_t count) {
  if (count == 0) return {};
  // One running digest per message that has strings; a message's strings may
  // stand apart (a second "messages" member), so each is fed where it is met.
  std::vector<std::unique_ptr<Sha256>> running(count);
  const auto feedString = [&](const std::vector<PathStep>& path, StringSpan span) {
    const std::optional<uint64_t> message = messageIndexOf(path);
    if (!message || *message >= count) return;
    auto& digest = running[*message];
    if (!digest) digest = std::make_unique<Sha256>();
    // Lengths first, so no two different sequences feed the same bytes.
    digest->feed(uint64_t{path.size()});
    for (const PathStep& step : path) {
      digest->feed(uint64_t{step.is_index});
      digest->feed(step.is_index ? step.index : uint64_t{step.key.size()});
      digest->feed(step.key);
    }
    digest->feed(uint64_t{span.end - span.begin});
    digest->feed(body.substr(span.begin, span.end - span.begin));
  };
  walkJsonStrings(body, feedString, kMaxJsonDepth);
  std::vector<MessageDigest> digests(count);
  for (size_t i = 0; i < running.size(); ++i) {
    if (running[i]) digests[i] = running[i]->finish();
  }
  return digests;
}

std::string conversationKeyFromBody(std::string_view app, std::string_view body) {
  return keyFromFields(app, readConversationFields(body));
}

std::string conversationKey(std::string_view app, std::string_view path, Protocol protocol,
                            std::string_view body) {
  if (std::optional<std::string> key = webRequestKey(app, path, protocol, body)) return std::move(*key);
  return conversationKeyFromBody(app, body);
}

uint64_t countMessages(std::string_view body) { return countFromFields(readConversationFields(body)); }

ConversationStore::ConversationStore(VaultStore* vaultStore) : vaultStore(vaultStore) {}

ConversationStore::~ConversationStore() {
  std::vector<ConversationState*> all;
  for (auto& [key, state] : states) all.push_back(state.get());
  try {
    saveSent(all, std::nullopt);
  } catch (...) {
    // The store failed: these forms are rewritten again after a restart.
  }
}

ConversationState& ConversationStore::stateFor(std::string_view app, std::string_view path, Protocol protocol,
                                               std::string_view body, uint64_t& known, int64_t nowMs) {
  // Before the lookup, so the state handed out below is never the one dropped.
  if (vaultStore != nullptr && (!lastPurgeMs || wrappingDifference(nowMs, *lastPurgeMs) >= kPurgeIntervalMs)) {
    purgeIdle(nowMs, kIdleLimitMs);
    lastPurgeMs = nowMs;
  }

  // One reading serves both the key and the message count.
  const ConversationFields fields = readConversationFields(body);
  std::optional<std::string> continued;
  if (protocol == Protocol::OpenAiResponses && fields.previousResponseId) {
    continued = continuedConversation(app, *fields.previousResponseId);
  }
  const bool continues = continued.has_value();
  std::optional<std::string> webKey;
  if (!continues) webKey = webRequestKey(app, path, protocol, body);
  const std::string key = continues ? std::move(*continued) : webKey ? std::move(*webKey) : keyFromFields(app, fields);

  auto found = states.find(key);
  if (found == states.end()) found = states.emplace(key, std::make_unique<ConversationState>()).first;
  ConversationState& state = *found->second;
  if (state.key.empty()) {
    // Set before loading, so a state is loaded once whatever the load finds.
    state.key = key;
    if (vaultStore != nullptr) {
      vaultStore->load(key, state.vault);
      vaultStore->loadSent(key, state.sent);
      state.sent.setDigestOf(
          [store = vaultStore](std::string_view path, std::string_view raw, bool nested) {
            return store->sentDigest(path, raw, nested);
          });
    }
  }

  if (continues) {
    // The provider keeps the conversation: the request carries only what is
    // new, none of it checked before, and the history known stays as it is.
    known = 0;
    state.pendingMessages = state.lastMessages;
    state.lastSeenMs = nowMs;
    return state;
  }

  const uint64_t count = countFromFields(fields);
  if (count < state.lastMessages.size()) {
    // The client went back in the conversation, or another session of it
    // sent its shorter history: start afresh in memory. What its strings
    // were found to hold stays true, so none of them is analysed again.
    state.vault = Vault();
    state.savedPairs = 0;
    state.restore.reset();
    state.cache.clearRewrites();
    state.lastMessages.clear();
    // Their forms hold pseudonyms of the map gone; those not stored yet are
    // stored first, as the store keeps the others.
    saveSent({&state}, nowMs);
    state.sent.clear();
  }
  // Conversations that share the key's inputs (one agent's sessions) share
  // this state, and a client may edit an earlier message: a message is known
  // only while it and every one before it are unchanged. The newest message
  // is never taken as checked: a client that regenerates its last message
  // resends the same count with new text.
  std::vector<MessageDigest> digests = messageDigests(body, count);
  const uint64_t comparable = std::min<uint64_t>(state.lastMessages.size(), count > 0 ? count - 1 : 0);
  known = 0;
  while (known < comparable && digests[known] == state.lastMessages[known]) ++known;
  state.pendingMessages = std::move(digests);
  state.lastSeenMs = nowMs;
  return state;
}

std::shared_ptr<const RestoreAutomaton> restoreAutomatonFor(ConversationState& state) {
  if (state.vault.byOriginal.empty()) return nullptr;
  if (state.restore) {
    try {
      const auto added = pairsAddedSince(state.unsavedPairs, state.restore->pairs(), state.vault);
      if (added && state.restore->add(state.vault, *added)) return state.restore->shared();
    } catch (...) {
      // Half grown, it would restore some pairs and not others.
      state.restore.reset();
      throw;
    }
  }
  auto automaton = std::make_unique<PairAutomaton>(PairPatterns::Restore);
  automaton->build(state.vault);
  std::shared_ptr<const RestoreAutomaton> built = automaton->shared();
  if (automaton->patternCount() < kKeptAutomatonPatterns) {
    state.restore.reset();
  } else {
    state.restore = std::move(automaton);
  }
  return built;
}

void forgetSavedPairs(ConversationState& state) {
  constexpr size_t kKeptRoom = 1024;
  if (state.unsavedPairs.capacity() > kKeptRoom) {
    PairList().swap(state.unsavedPairs);
  } else {
    state.unsavedPairs.clear();
  }
}

void forgetPairsSince(ConversationState& state, size_t listed) {
  if (listed >= state.unsavedPairs.size()) return;
  const auto gone = std::span(state.unsavedPairs).subspan(listed);
  state.vault.erase(gone);
  state.vault.assigned -= std::min<uint64_t>(state.vault.assigned, gone.size());
  state.unsavedPairs.resize(listed);
  // The rewrites and automata of the memo may stand for the pairs gone.
  state.cache.rewrites().clear();
  if (state.restore && state.restore->pairs() > state.vault.byOriginal.size()) state.restore.reset();
}

void ConversationStore::commitMessages(ConversationState& state) {
  state.lastMessages = state.pendingMessages;
}

// Pairs are only ever added to a state's map (a reset starts the count
// again), so an unchanged count means nothing new to seal: the save, and the
// log sync of its commit, waits until the last-seen time is due.
void ConversationStore::persist(ConversationState& state, int64_t nowMs) {
  if (save(state, nowMs)) forgetSavedPairs(state);
}

bool ConversationStore::save(ConversationState& state, int64_t nowMs) {
  // Without a store nothing is ever saved, so nothing stays listed either.
  if (vaultStore == nullptr) return true;
  if (state.key.empty() || state.vault.byOriginal.empty()) return false;
  const size_t pairs = state.vault.byOriginal.size();
  if (pairs == state.savedPairs && state.savedAtMs &&
      wrappingDifference(nowMs, *state.savedAtMs) < kLastSeenRefreshMs) {
    return false;
  }
  // Before the pairs, which may change their literals; their sync covers
  // both.
  saveSent({&state}, nowMs);
  // The listed pairs are all that is missing only while they account for
  // every pair added since the last save: pairs put in by other means (or a
  // reset since) make the whole map go, which writes the same rows.
  const auto listed = [&](const std::pair<std::string, std::string>& pair) {
    const auto found = state.vault.byOriginal.find(pair.first);
    return found != state.vault.byOriginal.end() && found->second == pair.second;
  };
  const bool onlyListed = state.savedPairs + state.unsavedPairs.size() == pairs &&
                          std::all_of(state.unsavedPairs.begin(), state.unsavedPairs.end(), listed);
  const PendingSync written = onlyListed ? vaultStore->saveAdded(state.key, state.unsavedPairs, nowMs, &state.vault)
                                         : vaultStore->save(state.key, state.vault, nowMs);
  state.savedPairs = pairs;
  state.savedAtMs = nowMs;
  if (written.syncer != nullptr) state.pendingSync = written;
  return true;
}

void ConversationStore::keepSent(ConversationState& state, const std::vector<SentLiteral>& sent, int64_t nowMs) {
  if (sent.empty()) return;
  state.sent.keep(sent);
  if (vaultStore == nullptr || state.key.empty()) return;
  state.unsavedSent.reserve(state.unsavedSent.size() + sent.size());
  for (const SentLiteral& literal : sent) {
    ConversationState::UnsavedSent& row = state.unsavedSent.emplace_back();
    const std::string digest = vaultStore->sentDigest(literal.path, literal.raw, literal.nested);
    if (digest.size() != row.digest.size()) throw std::runtime_error("vault: unexpected digest length");
    std::copy(digest.begin(), digest.end(), row.digest.begin());
    row.placed = SentLiterals::placedKey(literal.key, literal.path);
  }
  // Written before the request goes out: a crash must not lose how it went,
  // or a pair saved later would rewrite it on its resend. Not waited for:
  // the log keeps commits in order, so the sync of any pair saved later
  // covers these rows too.
  saveSent({&state}, nowMs);
}

void ConversationStore::saveSent(const std::vector<ConversationState*>& saved, std::optional<int64_t> nowMs) {
  if (vaultStore == nullptr) return;
  std::vector<VaultStore::ScopeSentRows> scopes;
  for (const ConversationState* state : saved) {
    if (state->unsavedSent.empty() || state->key.empty()) continue;
    std::vector<SentRow>& rows =
        scopes.emplace_back(VaultStore::ScopeSentRows{state->key, {}, nowMs.value_or(state->lastSeenMs)}).rows;
    rows.reserve(state->unsavedSent.size());
    for (const ConversationState::UnsavedSent& row : state->unsavedSent) {
      if (const SentForm* form = state->sent.kept(row.placed)) {
        rows.push_back({std::string(row.digest.begin(), row.digest.end()), *form});
      }
    }
  }
  if (scopes.empty()) return;
  // Not waited for: the sync of the next pairs saved covers them.
  vaultStore->saveSent(scopes);
  for (ConversationState* state : saved) std::vector<ConversationState::UnsavedSent>().swap(state->unsavedSent);
}

std::optional<std::string> ConversationStore::continuedConversation(std::string_view app,
                                                                     std::string_view responseId) {
  if (const std::string* key = responses.find(app, responseId)) return *key;
  if (vaultStore == nullptr) return std::nullopt;
  std::optional<std::string> stored = vaultStore->responseScope(app, responseId);
  if (stored) responses.note(app, responseId, *stored);
  return stored;
}

void ConversationStore::noteResponse(std::string_view app, std::string_view responseId, std::string_view key,
                                     int64_t nowMs) {
  if (responseId.empty() || key.empty()) return;
  if (const std::string* known = responses.find(app, responseId); known != nullptr && *known == key) return;
  responses.note(app, responseId, key);
  if (vaultStore != nullptr) vaultStore->saveResponse(app, responseId, key, nowMs);
}

void ConversationStore::clearCaches() {
  for (auto& [key, state] : states) state->cache.clear();
}

int64_t ConversationStore::purgeIdle(int64_t nowMs, int64_t maxIdleMs) {
  const auto idle = [&](const ConversationState& state) {
    return wrappingDifference(nowMs, state.lastSeenMs) > maxIdleMs;
  };
  std::vector<ConversationState*> going;
  for (auto& [key, state] : states) {
    if (idle(*state)) going.push_back(state.get());
  }
  if (going.empty()) return 0;
  try {
    saveSent(going, nowMs);
  } catch (const std::exception&) {
    // Kept until a later purge can write their forms.
    return 0;
  }
  return static_cast<int64_t>(std::erase_if(states, [&](const auto& entry) { return idle(*entry.second); }));
}

}  // namespace velmora
