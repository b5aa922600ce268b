#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "detect/vault.h"
#include "protect/restore_automaton.h"

namespace velmora {

// A value that stands as a JSON number (a card number, a phone number in a
// tool call's input) must stay a number of the same length there, and
// what the model writes from it must come back as the value: the
// pseudonym takes a writing of its own in that place.

// Whether `text` is a JSON number of digits alone without a leading zero,
// as a card or a phone number stands in a tool's data.
bool isPlainJsonInteger(std::string_view text);

// Whether a JSON text is a number alone (white space around it aside).
bool isBareJsonNumber(std::string_view text);

// Whether a JSON text is a plain JSON integer (white space around it
// aside) as long as a card or a phone number, 7 to 19 digits: a detector
// can tell such a number alone; a shorter one is a quantity.
bool mayBeCardOrPhone(std::string_view text);

// The writing of `pseudonym` where `original`, a plain JSON integer, stands
// as a number: as many digits as the original, the first no zero, made of
// the pseudonym's digits (its last four kept, zeros filled in or the
// middle cut short; a hash's digits for a pseudonym without any), never
// the original itself. Empty when the original is no plain JSON integer.
std::string numberWritingOf(std::string_view pseudonym, std::string_view original);

// For a pair's restore pattern (pseudonym to original): the pattern that
// gives the original back from its number writing, where it has one that
// differs from the pseudonym.
std::optional<RestorePattern> numberWritingPattern(const RestorePattern& pattern);

// A JSON text with each of its numbers that is one of the vault's originals
// written as that original's number writing (the numbers of the text
// itself, not those of a JSON text in one of its strings), and the number
// of them; nothing when none is, or the text is no JSON.
std::optional<std::string> withNumberWritings(const Vault& vault, std::string_view text, uint64_t& replaced);

}  // namespace velmora
