/*
 * Maps each client label and response id to its conversation key, keeping only the newest
 * kMaxResponses lookups and forgetting in order of first note.
 */
#include "protect/response_conversations.h"

namespace velmora {

std::string ResponseConversations::lookupOf(std::string_view app, std::string_view responseId) {
  // The label's length first: no two pairs of texts give the same lookup.
  std::string lookup = std::to_string(app.size());
  lookup += ':';
  lookup += app;
  lookup += responseId;
  return lookup;
}

void ResponseConversations::note(std::string_view app, std::string_view responseId, std::string_view key) {
  std::string lookup = lookupOf(app, responseId);
  if (const auto found = keys_.find(lookup); found != keys_.end()) {
    // A repeated note only updates the key; its place in the order stays at its first note.
    found->second.assign(key);
    return;
  }
  if (keys_.size() >= kMaxResponses && !order_.empty()) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  keys_.emplace(lookup, std::string(key));
  order_.push_back(std::move(lookup));
}

const std::string* ResponseConversations::find(std::string_view app, std::string_view responseId) const {
  const auto found = keys_.find(lookupOf(app, responseId));
  return found != keys_.end() ? &found->second : nullptr;
}

}  // namespace velmora
