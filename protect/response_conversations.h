#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "detect/vault.h"

namespace velmora {

// Which conversation each response of the provider's belongs to, by the
// client label and the response id: a request that names the response it
// continues goes on in that conversation, whatever it sends as new. Holds
// the latest kMaxResponses; older ones are forgotten first (the vault store
// keeps them all).
class ResponseConversations {
 public:
  static constexpr size_t kMaxResponses = 16384;

  void note(std::string_view app, std::string_view responseId, std::string_view key);
  // The conversation key, or null; valid until the next note.
  const std::string* find(std::string_view app, std::string_view responseId) const;
  size_t size() const { return keys_.size(); }

 private:
  static std::string lookupOf(std::string_view app, std::string_view responseId);

  std::unordered_map<std::string, std::string, TransparentStringHash, std::equal_to<>> keys_;
  std::deque<std::string> order_;  // the lookups, oldest first
};

}  // namespace velmora
