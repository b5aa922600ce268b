#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protect/rewrite_memo.h"

namespace velmora {

// How a rewritable literal went out the first time.
struct SentForm {
  bool edited = false;  // false: as it came
  std::string encoded;  // the content that went out, when edited
  uint64_t replacements = 0;  // values it stands in for, when edited
};

// One literal of a request as it goes out, kept once the request does.
struct SentLiteral {
  LiteralKey key;        // RewriteMemo::keyOf of its bytes
  std::string path;      // jsonPathText of its place in the body
  std::string_view raw;  // the request body's bytes
  bool nested = false;
  SentForm form;
};

// A literal's first form as the vault store keeps it: by the keyed digest
// of the literal and its place.
struct SentRow {
  std::string digest;
  SentForm form;
};

// The first outgoing form of each rewritable literal of a conversation at
// its place, so that a client's resend goes out byte for byte as it went,
// whatever pairs arrived since: the provider has read it that way, its cache
// holds it that way, and the answers written from it hold its pseudonyms.
// The same text in a new message is new and is rewritten with every pair
// known. Those kept in the vault store are loaded by the keyed digest of
// the literal and its place, and found by it on their first resend. Not
// synchronised.
class SentLiterals {
 public:
  // The keyed digest of a literal as the vault store keys its form.
  using DigestOf = std::function<std::string(std::string_view path, std::string_view raw, bool nested)>;

  // How the literal (`key` that of its bytes) went out first at the path,
  // or null when it did not go out yet.
  const SentForm* find(const LiteralKey& key, std::string_view path, std::string_view raw, bool nested);

  // Keeps the forms of a request that went out; a literal kept already
  // keeps its first form.
  void keep(const std::vector<SentLiteral>& sent);

  // The key a literal is kept by at its place, and its kept form by that
  // key (null when none is kept).
  static LiteralKey placedKey(const LiteralKey& key, std::string_view path);
  const SentForm* kept(const LiteralKey& placed) const;

  // A form the vault store holds, by its digest; `digestOf` finds it.
  void addStored(std::string digest, SentForm form);
  void setDigestOf(DigestOf digestOf) { digestOf_ = std::move(digestOf); }

  void clear();

 private:
  std::unordered_map<LiteralKey, SentForm, LiteralKeyHash> kept_;
  std::unordered_map<std::string, SentForm> stored_;
  DigestOf digestOf_;
};

}  // namespace velmora
