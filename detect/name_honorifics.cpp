#include "detect/name_honorifics.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "detect/letter_case.h"
#include "detect/lexicon.h"
#include "detect/name_tokens.h"

namespace velmora::gazetteer {
namespace {

// The honorifics before a name in one writing by their first byte, and the
// pairs of bytes they and "Herrn" begin with; every one has at least two
// bytes.
struct HonorificTable {
  std::deque<std::string> texts;  // what the views refer to; never moved
  std::array<std::vector<std::string_view>, 256> byFirstByte;
  std::array<uint64_t, 65536 / 64> firstTwoBytes{};
  std::string_view herrn;

  explicit HonorificTable(bool capitals) {
    for (const Honorific& h : honorificList()) {
      if (h.afterName) continue;
      std::string_view text = h.text;
      if (capitals) {
        const std::string& upper = texts.emplace_back(upperCase(h.text));
        // "M." is written so either way; the table as listed has it.
        if (upper == h.text) continue;
        text = upper;
      }
      byFirstByte[static_cast<unsigned char>(text[0])].push_back(text);
      markPair(text);
    }
    herrn = capitals ? "HERRN" : "Herrn";
    markPair(herrn);
  }

  void markPair(std::string_view t) {
    const uint32_t pair = static_cast<unsigned char>(t[0]) << 8 | static_cast<unsigned char>(t[1]);
    firstTwoBytes[pair >> 6] |= uint64_t{1} << (pair & 63);
  }

  // False when no honorific can begin with these two bytes.
  bool mayBegin(char a, char b) const {
    const uint32_t pair = static_cast<unsigned char>(a) << 8 | static_cast<unsigned char>(b);
    return (firstTwoBytes[pair >> 6] >> (pair & 63) & 1) != 0;
  }

  // Nearly every capitalised word is turned away by its first two bytes.
  size_t lengthAt(std::string_view text, size_t pos) const {
    if (pos + 1 >= text.size()) return 0;
    if (!mayBegin(text[pos], text[pos + 1])) return 0;
    const std::string_view rest = text.substr(pos);
    size_t best = 0;
    for (const std::string_view h : byFirstByte[static_cast<unsigned char>(text[pos])]) {
      if (h.size() <= best || h.size() > rest.size() || h[1] != rest[1] || rest.compare(0, h.size(), h) != 0) {
        continue;
      }
      if (h.back() != '.' && wordCharAt(text, pos + h.size())) continue;
      best = h.size();
    }
    if (best <= 4 && rest.starts_with(herrn) && !wordCharAt(text, pos + 5)) best = 5;
    if (best != 0 && pos > 0 && isWordChar(codePointBefore(text, pos))) return 0;
    return best;
  }
};

}  // namespace

size_t honorificAt(std::string_view text, size_t pos) {
  static const HonorificTable table(false);
  return table.lengthAt(text, pos);
}

size_t capitalHonorificAt(std::string_view text, size_t pos) {
  static const HonorificTable table(true);
  return table.lengthAt(text, pos);
}

bool isWordHonorific(std::string_view honorific) {
  // Abbreviations hold a full stop ("Dr.", "Sig.ra"), or are no word of
  // any language ("Mme").
  if (honorific.empty() || honorific.find('.') != std::string_view::npos) return false;
  const std::string small = lowerCase(honorific);
  return small != "mme" && small != "mlle";
}

}  // namespace velmora::gazetteer
