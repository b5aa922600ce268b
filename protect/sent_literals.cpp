#include "protect/sent_literals.h"

#include <utility>

namespace velmora {

const SentForm* SentLiterals::find(const LiteralKey& key, std::string_view raw, bool nested) {
  if (const auto found = kept_.find(key); found != kept_.end()) return &found->second;
  if (stored_.empty() || !digestOf_) return nullptr;
  const auto stored = stored_.find(digestOf_(raw, nested));
  if (stored == stored_.end()) return nullptr;
  // Found by its key from now on; the digest is worked out once.
  SentForm& form = kept_.try_emplace(key, std::move(stored->second)).first->second;
  stored_.erase(stored);
  return &form;
}

void SentLiterals::keep(const std::vector<SentLiteral>& sent) {
  for (const SentLiteral& literal : sent) kept_.try_emplace(literal.key, literal.form);
}

void SentLiterals::addStored(std::string digest, SentForm form) {
  stored_.try_emplace(std::move(digest), std::move(form));
}

void SentLiterals::clear() {
  kept_.clear();
  stored_.clear();
}

}  // namespace velmora
