/*
 * Keeps each literal's first outgoing form under a key that mixes its byte key with its path. find
 * looks in that map first, then in forms loaded from the vault store by digest, and moves a digest
 * hit into the keyed map. keep and addStored both use try_emplace, so the first form stored for a
 * key stays.
 */
#include "protect/sent_literals.h"

#include <utility>

namespace velmora {

// That of its bytes mixed with that of the path.
LiteralKey SentLiterals::placedKey(const LiteralKey& key, std::string_view path) {
  const LiteralKey place = RewriteMemo::keyOf(path, false);
  LiteralKey placed = key;
  // The +1 makes a zero path half still change the key: place.low of 0 gives XOR with 1.
  placed.low ^= place.low * 0x9e3779b97f4a7c15ULL + 1;
  placed.high ^= place.high * 0xc2b2ae3d27d4eb4fULL + 1;
  return placed;
}

const SentForm* SentLiterals::kept(const LiteralKey& placed) const {
  const auto found = kept_.find(placed);
  return found != kept_.end() ? &found->second : nullptr;
}

const SentForm* SentLiterals::find(const LiteralKey& key, std::string_view path, std::string_view raw,
                                   bool nested) {
  const LiteralKey placed = placedKey(key, path);
  if (const auto found = kept_.find(placed); found != kept_.end()) return &found->second;
  // Skips computing the digest when nothing could match it.
  if (stored_.empty() || !digestOf_) return nullptr;
  const auto stored = stored_.find(digestOf_(path, raw, nested));
  if (stored == stored_.end()) return nullptr;
  // Found by its key from now on; the digest is worked out once.
  SentForm& form = kept_.try_emplace(placed, std::move(stored->second)).first->second;
  // Its form was moved out above, so the emptied entry is dropped.
  stored_.erase(stored);
  return &form;
}

void SentLiterals::keep(const std::vector<SentLiteral>& sent) {
  for (const SentLiteral& literal : sent) kept_.try_emplace(placedKey(literal.key, literal.path), literal.form);
}

void SentLiterals::addStored(std::string digest, SentForm form) {
  stored_.try_emplace(std::move(digest), std::move(form));
}

void SentLiterals::clear() {
  kept_.clear();
  stored_.clear();
}

}  // namespace velmora
