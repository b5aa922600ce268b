#pragma once

#include <string_view>
#include <vector>

#include "protect/restore_automaton.h"

namespace velmora {

// Whether a pair stands for a coded value (an address, a number, an
// account): a pseudonym that holds a digit for an original that is such a
// value on its own, not words a detector's span took in with it. Such a
// pseudonym is restored only as a whole token.
bool isCodedPair(std::string_view pseudonym, std::string_view original);

// Whether a coded pseudonym is an address, e-mail or IPv6: its letters mean
// the same in either case, and a model writes them in any mix of the two.
// Its pattern is met in any case (RestorePattern::anyCase); for an e-mail
// address the writings below give the two the original can follow.
bool isCodedAddress(std::string_view pseudonym);

// Whether a coded pseudonym's letters mean the same in either case: an
// address or an IBAN. Its pattern is met in any case.
bool isCaseFreeCode(std::string_view pseudonym);

// The other writings a model gives a coded pseudonym, `pattern` being the
// pseudonym and its original: an IBAN grouped in fours (in any case) and
// one so grouped written compact, a
// card number with its groups joined by nothing, hyphens or dots, an address in
// capitals or with a capital first, a phone number with its groups joined
// by nothing, hyphens or dots, or its area code in brackets. Each restores
// to the original written the same way where the original allows it, else
// to the original as it is. Whole-token patterns, none equal to the given.
std::vector<RestorePattern> codedWritingPatterns(const RestorePattern& pattern);

// The most patterns codedWritingPatterns gives for one value.
inline constexpr size_t kMaxCodedWritings = 6;

}  // namespace velmora
