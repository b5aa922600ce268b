#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observe/json_walker.h"
#include "protect/egress_guard.h"
#include "protect/literal_key.h"
#include "protect/protector.h"

namespace velmora {

// Detection, pseudonym assignment and substitution over the recorded spans of
// one body, with what they add to the result. What it works out per literal
// goes into the conversation's rewrite memo (a memo of its own without a
// cache), so that a resent literal is neither decoded nor rewritten again
// while the pairs that matter to it stay the same.
class Pseudonymiser {
 public:
  Pseudonymiser(const Protector& protector, std::string_view body, Protector::Result& result);
  ~Pseudonymiser();
  Pseudonymiser(const Pseudonymiser&) = delete;
  Pseudonymiser& operator=(const Pseudonymiser&) = delete;

  // The edited body, or nothing when no literal changed or the body was
  // refused (then `refused` is set).
  std::optional<std::string> run(const std::vector<ProtectSpan>& spans);

  // What finds the vault's originals, for the guard.
  OriginalsIndex originals();
  // What the guard found clean in the conversation's earlier bodies; null
  // without a conversation memo.
  CleanLiterals* cleanLiterals();

  // Rewritable literals that were left as they are for broken escapes.
  const std::vector<StringSpan>& invalidLiterals() const;
  // Where the literals that went out before stand in the body sent, in
  // body order.
  const std::vector<StringSpan>& resentLiterals() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
