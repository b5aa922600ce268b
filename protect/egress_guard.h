#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "observe/json_walker.h"
#include "observe/protocol.h"
#include "protect/literal_key.h"
#include "protect/restore_automaton.h"
#include "detect/vault.h"

namespace velmora {

// Where the known originals still stand in a rewritten body. Each original is
// listed at most once, in one of the lists, in ascending byte order.
struct LeakSplit {
  std::vector<std::string> inRewritableFields;  // grounds for refusing the request
  // Found in a URL the provider fetches as written (of a message not sent
  // before), which no rewrite can change: grounds for refusing too.
  std::vector<std::string> inFetchedUrls;
  std::vector<std::string> inFrozenFields;  // found only where nothing is rewritten: a warning
};

// How many leaked originals one body is examined for, however large the vault.
inline constexpr size_t kEgressGuardLimit = 64;

// Whether an escape in a literal's raw content can change where a text made
// of the `held` bytes matches: a \u escape, a malformed one, one for a held
// byte, any escape when a backslash is held, or escaped backslashes that
// begin such an escape for a JSON text inside the literal, at any level.
// Where none can, such a text matches the raw content wherever it matches
// the decoded one.
bool escapesMayChangeMatches(std::string_view raw, const std::array<bool, 256>& held);

// The originals of the vault (ascending) that occur in the text, at most
// `limit` of them (0 counts as 1). An occurrence that lies wholly inside an
// occurrence of a pseudonym does not count: those bytes are the pseudonym
// itself, not the original.
std::vector<std::string> findKnownOriginals(const Vault& vault, std::string_view text, size_t limit);

// The originals of the vault (ascending) that a body sent as it is, not
// read as JSON, holds: in its bytes or in what its encoded runs spell
// ("anna%40example.org" in a form). At most `limit` of them (0 counts as
// 1); an occurrence that is part of a pseudonym does not count.
std::vector<std::string> originalsInRawText(const Vault& vault, std::string_view text, size_t limit);

// Looks for the vault's originals in the body's string values as the provider
// will read them (escapes resolved, those of a JSON text inside a string
// too), and sorts each one found by whether some
// string that holds it should have been rewritten. `protocol` and
// `knownMessages` must be those the body was protected with.
LeakSplit splitLeaksByRewritability(const Vault& vault, Protocol protocol, std::string_view body,
                                    uint64_t knownMessages);

// Marks every byte of an original and of its pseudonym.
void markBytes(std::array<bool, 256>& held, std::string_view original, std::string_view pseudonym);

// What tells the guard whether a text holds any of the vault's originals: an
// automaton whose patterns include every original (what the replacements
// are does not matter), and the bytes of every original and pseudonym (see
// markBytes); either may be null, and the guard works it out.
struct OriginalsIndex {
  const RestoreAutomaton* automaton = nullptr;
  // Which patterns of the automaton are originals; null when all are, none
  // whole-word.
  std::function<bool(size_t pattern)> isOriginal;
  const std::array<bool, 256>* held = nullptr;
  // Where an original may begin, with isOriginal; null: wherever any
  // pattern may.
  const StartFilter* originalStarts = nullptr;
};

// The same, reusing `originals`. Null: the guard builds its own. The strings
// at `sentBefore` (in body order) leave as they left before: what they hold
// counts as found where nothing is rewritten. `clean`, when given, spares
// the decoding of literals found clean before and keeps those found now.
LeakSplit splitLeaksByRewritability(const Vault& vault, Protocol protocol, std::string_view body,
                                    uint64_t knownMessages, const OriginalsIndex* originals,
                                    const std::vector<StringSpan>* sentBefore = nullptr,
                                    CleanLiterals* clean = nullptr);

}  // namespace velmora
