#include "protect/coded_writings.h"

#include <algorithm>
#include <string>

#include "detect/letter_case.h"

namespace velmora {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isDigit(c) || isUpper(c) || isLower(c); }

// Country, check digits, then 11 to 30 letters and digits, no spaces.
bool isIban(std::string_view text) {
  if (text.size() < 15 || text.size() > 34) return false;
  if (!isUpper(text[0]) || !isUpper(text[1]) || !isDigit(text[2]) || !isDigit(text[3])) return false;
  return std::all_of(text.begin() + 4, text.end(), [](char c) { return isDigit(c) || isUpper(c); });
}

std::string groupedInFours(std::string_view compact) {
  std::string out;
  for (size_t at = 0; at < compact.size(); at += 4) {
    if (at > 0) out += ' ';
    out.append(compact.substr(at, 4));
  }
  return out;
}

// "DE89 3704 0044 0532 0130 00": an IBAN in groups of four.
bool isGroupedIban(std::string_view text) {
  if (text.find(' ') == std::string_view::npos) return false;
  std::string compact;
  for (const char c : text) {
    if (c != ' ') compact += c;
  }
  return isIban(compact) && groupedInFours(compact) == text;
}

// "+1 555 0161": a plus, then groups of digits between single spaces.
bool isSpacedPhone(std::string_view text) {
  if (text.size() < 5 || text[0] != '+' || !isDigit(text[1]) || !isDigit(text.back())) return false;
  bool spaced = false;
  for (size_t k = 1; k < text.size(); ++k) {
    if (text[k] == ' ') {
      if (text[k - 1] == ' ') return false;
      spaced = true;
    } else if (!isDigit(text[k])) {
      return false;
    }
  }
  return spaced;
}

std::string withSpacesAs(std::string_view text, std::string_view separator) {
  std::string out;
  for (const char c : text) {
    if (c == ' ') {
      out.append(separator);
    } else {
      out += c;
    }
  }
  return out;
}

// "4000 0000 0000 4473": groups of digits between single spaces, 13 to 19
// digits in all, as card numbers are written.
bool isSpacedCard(std::string_view text) {
  if (text.empty() || !isDigit(text.front()) || !isDigit(text.back())) return false;
  size_t digits = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    if (isDigit(text[k])) {
      ++digits;
    } else if (text[k] != ' ' || text[k - 1] == ' ') {
      return false;
    }
  }
  return digits >= 13 && digits <= 19 && text.find(' ') != std::string_view::npos;
}

// The number's groups joined by `separator` where the original is digits
// grouped by spaces, hyphens or dots; else the original as it is.
std::string regrouped(std::string_view original, std::string_view separator) {
  std::string out;
  for (const char c : original) {
    if (isDigit(c)) {
      out += c;
    } else if (c == ' ' || c == '-' || c == '.') {
      out.append(separator);
    } else {
      return std::string(original);
    }
  }
  return out;
}

// An original made of digits, spaces and a leading plus only, whose groups
// another separator can join as the pseudonym's are.
bool isPlainNumber(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return isDigit(c) || c == ' ' || c == '+'; });
}

std::string digitsOf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (isDigit(c) || c == '+') out += c;
  }
  return out;
}

// An e-mail address; its letters may lie past ASCII ("jürgen.weiß@") but no
// control byte nor space is part of one.
bool isAddress(std::string_view text) {
  const size_t at = text.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < text.size() &&
         std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20; });
}

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An IPv6 address: hexadecimal groups and colons, with at least two colons.
bool isIpv6(std::string_view text) {
  return std::count(text.begin(), text.end(), ':') >= 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return isHex(c) || c == ':'; });
}

// An address as a URL's query writes it: "user%40example.com".
std::string percentEncoded(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string capitalFirst(std::string_view text) {
  std::string out(text);
  if (!out.empty() && isLower(out[0])) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

bool isCodedPair(std::string_view pseudonym, std::string_view original) {
  if (!std::any_of(pseudonym.begin(), pseudonym.end(), isDigit) || original.empty()) return false;
  if (original.find(' ') == std::string_view::npos && isAddress(original)) return true;
  if (isGroupedIban(original)) return true;
  // Digits, letters and the punctuation of numbers, dates and accounts; a
  // space before a letter begins a word.
  if (!std::any_of(original.begin(), original.end(), isDigit)) return false;
  for (size_t k = 0; k < original.size(); ++k) {
    const char c = original[k];
    if (isAlnum(c)) {
      if (k > 0 && original[k - 1] == ' ' && !isDigit(c)) return false;
      continue;
    }
    if (std::string_view(" +-./:()_").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool isCodedAddress(std::string_view pseudonym) {
  return pseudonym.find(' ') == std::string_view::npos && (isAddress(pseudonym) || isIpv6(pseudonym));
}

bool isCaseFreeCode(std::string_view pseudonym) {
  return isCodedAddress(pseudonym) || isIban(pseudonym) || isGroupedIban(pseudonym);
}

std::vector<RestorePattern> codedWritingPatterns(const RestorePattern& pattern) {
  std::vector<RestorePattern> out;
  const auto add = [&](std::string from, std::string to, bool anyCase = false) {
    if (from == pattern.from) return;
    for (const RestorePattern& held : out) {
      if (held.from == from) return;
    }
    out.push_back({std::move(from), std::move(to), false, false, true, anyCase});
  };
  const std::string_view from = pattern.from;
  const std::string_view to = pattern.to;
  if (isIban(from)) {
    const bool compactable = std::all_of(to.begin(), to.end(), [](char c) { return isAlnum(c) || c == ' '; });
    // Grouped, the letters are read in any case as the compact form's are.
    add(groupedInFours(from), compactable ? groupedInFours(withSpacesAs(to, "")) : std::string(to), true);
  } else if (isGroupedIban(from)) {
    // A pseudonym in fours stands for an account the user wrote so; written
    // compact, as a dump or a search has it, it gives the account compact.
    const bool compactable = std::all_of(to.begin(), to.end(), [](char c) { return isAlnum(c) || c == ' '; });
    add(withSpacesAs(from, ""), compactable ? withSpacesAs(to, "") : std::string(to), true);
  } else if (isSpacedCard(from)) {
    add(withSpacesAs(from, ""), regrouped(to, ""));
    add(withSpacesAs(from, "-"), regrouped(to, "-"));
    add(withSpacesAs(from, "."), regrouped(to, "."));
  } else if (isAddress(from)) {
    add(upperCase(from), upperCase(to));
    add(capitalFirst(from), capitalFirst(to));
    // Percent-encoded, as a link or a query holds it: a stream is restored
    // before any URL in it is whole enough to read.
    add(percentEncoded(from), percentEncoded(to), true);
  } else if (isSpacedPhone(from)) {
    const bool plain = isPlainNumber(to);
    add(withSpacesAs(from, ""), digitsOf(to));
    add(withSpacesAs(from, "-"), plain ? withSpacesAs(to, "-") : std::string(to));
    add(withSpacesAs(from, "."), plain ? withSpacesAs(to, ".") : std::string(to));
    // "+1 (555) 0161" and "+1 555-0161": the area code in brackets, the
    // last group joined by a hyphen.
    const size_t first = from.find(' ');
    const size_t second = from.find(' ', first + 1);
    if (second != std::string_view::npos) {
      const std::string bracketed = std::string(from.substr(0, first)) + " (" +
                                    std::string(from.substr(first + 1, second - first - 1)) + ")" +
                                    std::string(from.substr(second));
      add(bracketed, std::string(to));
    }
    const size_t last = from.rfind(' ');
    add(std::string(from.substr(0, last)) + "-" + std::string(from.substr(last + 1)), std::string(to));
  }
  return out;
}

}  // namespace velmora
