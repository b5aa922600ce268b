#include "detect/validators.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "detect/iban_countries.h"

namespace velmora {

namespace {

// What a number broken over lines or grouped holds between its groups.
bool isGroupBreak(char c) { return c == ' ' || c == '-' || c == '\n' || c == '\r'; }

}  // namespace

bool isValidIban(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (isGroupBreak(c)) continue;
    compact.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (compact.size() < 15 || compact.size() > 34) return false;
  const size_t length = ibanLengthOf(compact.substr(0, 2));
  if (length != 0 && length != compact.size()) return false;
  const std::string rotated = compact.substr(4) + compact.substr(0, 4);
  unsigned value = 0;
  for (const char c : rotated) {
    if (c >= '0' && c <= '9') {
      value = (value * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      value = (value * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return value == 1;
}

bool isValidCardNumber(std::string_view text) {
  if (text.empty()) return false;
  char digits[19];
  size_t count = 0;
  for (const char c : text) {
    if (isGroupBreak(c) || c == '.') continue;
    if (c < '0' || c > '9') return false;
    if (count == sizeof digits) return false;
    digits[count++] = c;
  }
  if (count < 13) return false;
  unsigned sum = 0;
  for (size_t i = 0; i < count; ++i) {
    unsigned d = static_cast<unsigned>(digits[count - 1 - i] - '0');
    if (i % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

namespace {

bool isDecimalByte(char c) { return c >= '0' && c <= '9'; }

bool isHexByte(char c) { return isDecimalByte(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The runs of digits of a number and the byte after each run but the last.
struct DigitGroups {
  std::vector<size_t> sizes;
  std::string separators;
};

DigitGroups digitGroups(std::string_view text) {
  DigitGroups groups;
  size_t run = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    if (isDecimalByte(text[k])) {
      ++run;
      continue;
    }
    if (run > 0) {
      groups.sizes.push_back(run);
      groups.separators += text[k];
      run = 0;
    }
  }
  if (run > 0) groups.sizes.push_back(run);
  if (groups.separators.size() >= groups.sizes.size() && !groups.separators.empty()) groups.separators.pop_back();
  return groups;
}

bool isDateShape(const DigitGroups& g) {
  if (g.sizes.size() != 3 || g.separators[0] != g.separators[1]) return false;
  const auto& n = g.sizes;
  const bool dayFirst = n[0] <= 2 && n[1] <= 2 && (n[2] == 2 || n[2] == 4);
  const bool yearFirst = n[0] == 4 && n[1] <= 2 && n[2] <= 2;
  return dayFirst || yearFirst;
}

}  // namespace

bool isPlausiblePhone(std::string_view text) {
  // A national number's code never starts with a zero after the trunk zero:
  // "00" opens an international number, "000" a padded one.
  if (text.substr(0, 3) == "000") return false;
  const DigitGroups groups = digitGroups(text);
  const bool international = text.find_first_of("+(") != std::string_view::npos;
  if (!international && isDateShape(groups)) return false;
  if (groups.sizes == std::vector<size_t>{3, 7, 7} && groups.separators == "--") return false;
  const auto dots = std::count(text.begin(), text.end(), '.');
  if (dots > 0) {
    // "0011.2233.4455" is a hardware address; nobody dots a number dialled
    // with "00".
    if (dots < 2 || text.substr(0, 2) == "00") return false;
    // Thousands: every group after the first of three digits.
    if (std::all_of(groups.sizes.begin() + 1, groups.sizes.end(), [](size_t n) { return n == 3; })) return false;
  }
  return true;
}

bool standsAsPhone(std::string_view text, size_t start, size_t end) {
  const std::string_view number = text.substr(start, end - start);
  const DigitGroups groups = digitGroups(number);
  if (groups.sizes != std::vector<size_t>{3, 3, 3} || groups.separators != "  " || number.size() != 11) return true;
  constexpr size_t kReach = 32;
  const size_t from = start > kReach ? start - kReach : 0;
  std::string before(text.substr(from, start - from));
  for (char& c : before) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Phone, mobile, call and number in the languages that write numbers so.
  for (const std::string_view word : {"tel", "phone", "mobil", "m\xC3\xB3vil", "movil", "kom", "fax", "call", "sms",
                                      "whatsapp", "llam", "zadzw", "numer", "n\xC3\xBAmero"}) {
    if (before.find(word) != std::string::npos) return true;
  }
  return false;
}

bool isPlausibleIpv6(std::string_view text) {
  const size_t gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
  std::vector<size_t> sizes;
  bool digit = false;
  size_t run = 0;
  for (size_t k = 0; k <= text.size(); ++k) {
    if (k < text.size() && isHexByte(text[k])) {
      digit = digit || isDecimalByte(text[k]);
      if (++run > 4) return false;
      continue;
    }
    if (k < text.size() && text[k] != ':') return false;
    if (run > 0) sizes.push_back(run);
    run = 0;
  }
  if (!digit) return false;
  if (gap == std::string_view::npos) {
    if (text.front() == ':' || text.back() == ':') return false;
    // Eight groups of two are a hardware address; of one, a count or the
    // loopback address written out.
    return sizes.size() == 8 && !std::all_of(sizes.begin(), sizes.end(), [](size_t n) { return n <= 2; });
  }
  if (sizes.size() >= 3) return sizes.size() <= 7;
  return sizes.size() == 2 && std::max(sizes[0], sizes[1]) >= 3;
}

bool isPlausibleIpv4(std::string_view text) {
  uint32_t address = 0;
  int parts = 0;
  uint32_t part = 0;
  size_t digits = 0;
  for (size_t k = 0; k <= text.size(); ++k) {
    if (k < text.size() && isDecimalByte(text[k])) {
      part = part * 10 + static_cast<uint32_t>(text[k] - '0');
      if (++digits > 3 || part > 255) return false;
      continue;
    }
    if ((k < text.size() && text[k] != '.') || digits == 0) return false;
    address = address << 8 | part;
    ++parts;
    part = 0;
    digits = 0;
  }
  if (parts != 4) return false;
  const uint32_t first = address >> 24;
  if (first == 0 || first == 127) return false;
  // A netmask is ones then zeros; the broadcast address is all ones.
  const uint32_t hostBits = ~address;
  return (hostBits & (hostBits + 1)) != 0;
}

namespace {

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool standsAsIpv4(std::string_view text, size_t start, size_t) {
  // A version follows its word across quotes, brackets and a colon or an
  // equals sign: `AssemblyVersion("1.0.0.0")`, "version: 2.4.0.17".
  size_t k = start;
  while (k > 0 && start - k < 4 && std::string_view(" \t:=(\"'").find(text[k - 1]) != std::string_view::npos) --k;
  constexpr std::string_view kWord = "version";
  if (k < kWord.size()) return true;
  for (size_t i = 0; i < kWord.size(); ++i) {
    if (lowerByte(text[k - kWord.size() + i]) != kWord[i]) return true;
  }
  return false;
}

bool standsAsEmail(std::string_view text, size_t start, size_t end) {
  // "host:path" right after it: a copy path, not a mailbox.
  if (end + 1 < text.size() && text[end] == ':') {
    const char c = text[end + 1];
    if (isDecimalByte(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~' || c == '/' ||
        c == '.' || c == '_' || c == '-') {
      return false;
    }
  }
  // The user and password of a URL run back to its "://".
  size_t k = start;
  while (k > 0 && !isSpaceByte(text[k - 1]) && text[k - 1] != '/' && text[k - 1] != '@' && text[k - 1] != '"' &&
         text[k - 1] != '\'' && text[k - 1] != '<' && start - k < 256) {
    --k;
  }
  return !(k >= 3 && text.substr(k - 3, 3) == "://");
}

}  // namespace velmora
