/*
 * Gives a vault original that stands as a JSON integer a writing of its pseudonym's digits with
 * the same length, and maps that writing back to the original. numberWritingPattern builds the
 * restore pattern from a pseudonym-to-original pattern, and withNumberWritings rewrites the
 * matching numbers of a JSON text. Both call numberWritingOf with the same pseudonym and original,
 * so the digits written out are the digits restored.
 */
#include "protect/number_writings.h"

#include <algorithm>
#include <vector>

#include "observe/json_edits.h"
#include "observe/json_walker.h"

namespace velmora {
namespace {

constexpr size_t kMaxJsonDepth = 64;
// The digits a writing keeps from the end of the pseudonym's: those a
// reader of a card or an account number looks at.
constexpr size_t kKeptTail = 4;
// The digits of the shortest phone number and of the longest card number.
constexpr size_t kMinValueDigits = 7;
constexpr size_t kMaxValueDigits = 19;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string digitsOf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (isDigit(c)) out += c;
  }
  return out;
}

// FNV-1a: digits for a pseudonym that has none, the same on every run.
std::string hashDigits(std::string_view text) {
  uint64_t hash = 1469598103934665603ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // The decimal form of the 64-bit hash, at most 20 digits, which numberWritingOf then pads or
  // cuts like any other digits.
  return std::to_string(hash);
}

}  // namespace

bool isPlainJsonInteger(std::string_view text) {
  // A lone 0 fails as well, and a sign, point or exponent fails the all-digits test.
  return !text.empty() && text.front() != '0' && std::all_of(text.begin(), text.end(), isDigit);
}

bool isBareJsonNumber(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '-' || isDigit(text[first]));
}

bool mayBeCardOrPhone(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  const std::string_view number = text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
  return isPlainJsonInteger(number) && number.size() >= kMinValueDigits && number.size() <= kMaxValueDigits;
}

std::string numberWritingOf(std::string_view pseudonym, std::string_view original) {
  if (!isPlainJsonInteger(original)) return {};
  std::string digits = digitsOf(pseudonym);
  if (digits.empty()) digits = hashDigits(pseudonym);
  const size_t length = original.size();
  // Up to four trailing digits; with fewer, all of them form the tail and the head is empty.
  const size_t tailSize = std::min(kKeptTail, digits.size());
  const std::string_view head = std::string_view(digits).substr(0, digits.size() - tailSize);
  const std::string_view tail = std::string_view(digits).substr(digits.size() - tailSize);
  std::string writing;
  // For digits 55512345 (head 5551, tail 2345): a 3-digit original gets 345, a 7-digit one gets
  // 555 then 2345, and a 16-digit one gets 5551, eight zeros, then 2345.
  if (length <= tail.size()) {
    writing = tail.substr(tail.size() - length);
  } else if (head.size() + tail.size() >= length) {
    writing = std::string(head.substr(0, length - tail.size())) + std::string(tail);
  } else {
    writing = std::string(head) + std::string(length - head.size() - tail.size(), '0') + std::string(tail);
  }
  if (writing.front() == '0') writing.front() = '9';
  // The first digit is 1 to 9 here, so 9 becomes 8 and any other goes up by one: the writing then
  // differs from the original without gaining a leading zero.
  if (writing == original) writing.front() = writing.front() == '9' ? '8' : static_cast<char>(writing.front() + 1);
  return writing;
}

std::optional<RestorePattern> numberWritingPattern(const RestorePattern& pattern) {
  if (pattern.personName) return std::nullopt;
  std::string writing = numberWritingOf(pattern.from, pattern.to);
  // Empty means the original is no plain integer; a writing equal to the pseudonym is already
  // restored by the pair's own pattern.
  if (writing.empty() || writing == pattern.from) return std::nullopt;
  return RestorePattern{std::move(writing), pattern.to, false, false, true, false};
}

std::optional<std::string> withNumberWritings(const Vault& vault, std::string_view text, uint64_t& replaced) {
  std::vector<JsonEdit> edits;
  const auto onNumber = [&](const std::vector<PathStep>&, StringSpan span) {
    const std::string_view number = text.substr(span.begin, span.end - span.begin);
    if (!isPlainJsonInteger(number)) return;
    const auto pair = vault.byOriginal.find(number);
    if (pair == vault.byOriginal.end()) return;
    edits.push_back({span.begin, span.end, numberWritingOf(pair->second, number)});
  };
  const auto none = [](const std::vector<PathStep>&, StringSpan) {};
  std::string out;
  // No edits, a failed walk or failed edits give nothing, and `replaced` keeps its value.
  if (!walkJsonStrings(text, none, none, onNumber, kMaxJsonDepth) || edits.empty() || !applyEdits(text, edits, out)) {
    return std::nullopt;
  }
  replaced = edits.size();
  return out;
}

}  // namespace velmora
