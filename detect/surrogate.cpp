#include "detect/surrogate.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "detect/national_numbers.h"

namespace velmora {
namespace {

// Reserved for documentation, so a surrogate address or link never reaches
// anyone.
constexpr const char* kExampleDomain = "example.com";

bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

// How a part of an address is written: all small, all capitals, or a
// capital first and the rest small; anything else counts as small.
enum class PartCase { Small, Capitals, CapitalFirst };

PartCase caseOf(std::string_view part) {
  bool upper = false;
  bool lower = false;
  for (const char c : part) {
    upper = upper || isAsciiUpper(c);
    lower = lower || isAsciiLower(c);
  }
  if (upper && !lower) return PartCase::Capitals;
  if (!part.empty() && isAsciiUpper(part[0]) && upper &&
      std::none_of(part.begin() + 1, part.end(), isAsciiUpper)) {
    return PartCase::CapitalFirst;
  }
  return PartCase::Small;
}

void writeAs(std::string::iterator begin, std::string::iterator end, PartCase writing) {
  for (auto it = begin; it != end; ++it) {
    const bool capital = writing == PartCase::Capitals || (writing == PartCase::CapitalFirst && it == begin);
    if (capital && isAsciiLower(*it)) *it = static_cast<char>(*it - 'a' + 'A');
  }
}

// An address's letters mean the same in either case: one address in every
// writing has one pseudonym, taken from its small letters and written as
// the address is, local part and domain each.
std::string addressSurrogate(const SurrogateSecret& secret, std::string_view value) {
  std::string small(value);
  for (char& c : small) {
    if (isAsciiUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  std::string out = makeSurrogate(secret, "EMAIL", small);
  const size_t at = value.rfind('@');
  const size_t outAt = out.find('@');
  if (at == std::string_view::npos || outAt == std::string::npos) return out;
  writeAs(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outAt), caseOf(value.substr(0, at)));
  writeAs(out.begin() + static_cast<std::ptrdiff_t>(outAt) + 1, out.end(), caseOf(value.substr(at + 1)));
  return out;
}

bool isAlnumByte(char c) { return isAsciiUpper(c) || isAsciiLower(c) || (c >= '0' && c <= '9'); }

// The letters and digits of `fake` laid out as the value's: what stands
// between the value's letters and digits stands between the same places of
// the fake (as far as it reaches), and its letters are small where the
// value's are all small.
std::string inLayoutOf(std::string_view fake, std::string_view value) {
  const bool small = std::any_of(value.begin(), value.end(), isAsciiLower) &&
                     std::none_of(value.begin(), value.end(), isAsciiUpper);
  std::string out;
  size_t used = 0;
  for (const char c : value) {
    if (isAlnumByte(c)) {
      if (used < fake.size()) out += fake[used++];
    } else if (used > 0 && used < fake.size()) {
      out += c;
    }
  }
  out.append(fake.substr(used));
  if (small) {
    for (char& c : out) {
      if (isAsciiUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool isIbanBreak(char c) { return c == ' ' || c == '-' || c == '\n' || c == '\r'; }

// An IBAN's pseudonym is one for the account in every writing, taken from
// its letters and digits in capitals, and written as the IBAN is: in the
// same groups, broken where it is broken, in small letters where it is, so
// that a model that writes a writing of the pseudonym gets the account back
// in that writing. A value of another shape gets it compact, or in groups
// of four when it holds a space.
std::string ibanSurrogate(const SurrogateSecret& secret, std::string_view value) {
  std::string compact;
  for (const char c : value) {
    if (!isIbanBreak(c)) compact += isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
  }
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "XX00VELM%012u", secret.words(compact)[0] % 1000000000u);
  const std::string_view plain(buf, n > 0 ? static_cast<size_t>(n) : 0);
  const bool writing = std::all_of(value.begin(), value.end(), [](char c) { return isAlnumByte(c) || isIbanBreak(c); });
  const auto isDigitByte = [](char c) { return c >= '0' && c <= '9'; };
  if (writing && compact.size() >= 4 && isAsciiUpper(compact[0]) && isAsciiUpper(compact[1]) &&
      isDigitByte(compact[2]) && isDigitByte(compact[3])) {
    return inLayoutOf(plain, value);
  }
  if (value.find(' ') == std::string_view::npos) return std::string(plain);
  std::string grouped;
  for (size_t at = 0; at < plain.size(); at += 4) {
    if (at > 0) grouped += ' ';
    grouped.append(plain.substr(at, 4));
  }
  return grouped;
}

}  // namespace

std::string makeSurrogate(const SurrogateSecret& secret, std::string_view type, std::string_view value) {
  // The type stays out of the hash, so one value's surrogates under
  // different types are related; the pools draw on the other words.
  const uint32_t h = secret.words(value)[0];
  char buf[64];
  int n = -1;
  if (type == "EMAIL" && std::any_of(value.begin(), value.end(), isAsciiUpper)) {
    return addressSurrogate(secret, value);
  }
  if (type == "EMAIL") {
    n = std::snprintf(buf, sizeof buf, "user%06u@%s", h % 1000000u, kExampleDomain);
  } else if (type == "IP_ADDRESS" && value.find(':') != std::string_view::npos) {
    // An IPv6 address of the documentation prefix, its two groups of four
    // digits written as RFC 5952 writes them (no leading zero, small letters).
    n = std::snprintf(buf, sizeof buf, "2001:db8::%x:%x", 0x1000u + (h >> 16) % 0xF000u,
                      0x1000u + (h & 0xFFFFu) % 0xF000u);
  } else if (type == "IP_ADDRESS") {
    n = std::snprintf(buf, sizeof buf, "192.0.2.%u", h % 254u + 1u);
  } else if (type == "PHONE") {
    n = std::snprintf(buf, sizeof buf, "+1 555 01%02u", h % 100u);
  } else if (type == "CREDIT_CARD") {
    n = std::snprintf(buf, sizeof buf, "4000 0000 0000 %04u", h % 10000u);
  } else if (type == "IBAN") {
    return ibanSurrogate(secret, value);
  } else if (type == "SSN") {
    // A national number of another country than the United States gets a
    // fake one of its own kind.
    const std::string fake = fakeNationalNumber(h, value);
    if (!fake.empty()) return inLayoutOf(fake, value);
    n = std::snprintf(buf, sizeof buf, "666-%02u-%04u", h % 100u, (h / 100u) % 10000u);
  } else if (type == "ITIN") {
    n = std::snprintf(buf, sizeof buf, "9%02u-93-%04u", h % 100u, (h / 100u) % 10000u);
  } else if (type == "EIN") {
    n = std::snprintf(buf, sizeof buf, "00-%07u", h % 10000000u);
  } else if (type == "URL") {
    n = std::snprintf(buf, sizeof buf, "https://%s/p%06u", kExampleDomain, h % 1000000u);
  } else if (type == "USERNAME") {
    n = std::snprintf(buf, sizeof buf, "user%06u", h % 1000000u);
  } else if (type == "DATE_OF_BIRTH") {
    n = std::snprintf(buf, sizeof buf, "1900-%02u-%02u", h % 12u + 1u, (h / 12u) % 28u + 1u);
  } else if (type == "STREET_ADDRESS") {
    n = std::snprintf(buf, sizeof buf, "Musterstra\xC3\x9F" "e %03u", h % 999u + 1u);
  } else {
    std::string prefix(type.substr(0, 3));
    n = std::snprintf(buf, sizeof buf, "%.3s%06u", prefix.c_str(), h % 1000000u);
  }
  // Every format fits in the buffer; snprintf would cut at 63 bytes anyway.
  if (n < 0) return {};
  return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

std::string fallbackSurrogate(const SurrogateSecret& secret, std::string_view type, std::string_view value,
                              int attempt) {
  constexpr int kTypedFallbacks = 16;
  std::string seed(value);
  seed += '#';
  seed += std::to_string(attempt);
  if (attempt <= kTypedFallbacks) return makeSurrogate(secret, type, seed);
  const std::string_view tag = type.empty() ? std::string_view("OTHER") : type;
  return makeSurrogate(secret, tag.substr(0, 3), seed);
}

}  // namespace velmora
