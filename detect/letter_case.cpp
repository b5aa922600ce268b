#include "detect/letter_case.h"

#include <cstdint>

namespace velmora {
namespace {

enum class Case { Upper, Lower };

// In Latin Extended-A the two cases of a letter stand next to each other;
// which of the two comes first changes from block to block.
bool capitalFirstInPair(uint32_t cp) {
  return (cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177);
}
bool smallFirstInPair(uint32_t cp) { return (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E); }

uint32_t changeCase(uint32_t cp, Case to) {
  if (to == Case::Upper) {
    if (cp >= 'a' && cp <= 'z') return cp - 0x20;
    if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 0x20;
    if (cp == 0xFF) return 0x178;
    // The dotless i has no capital of its own; the dotted capital I has no
    // small letter of its own either (0x130, 0x131).
    if (cp == 0x131) return cp;
    if (capitalFirstInPair(cp) && cp % 2 == 1) return cp - 1;
    if (smallFirstInPair(cp) && cp % 2 == 0) return cp - 1;
    return cp;
  }
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  if (cp == 0x178) return 0xFF;
  if (cp == 0x130) return cp;
  if (capitalFirstInPair(cp) && cp % 2 == 0) return cp + 1;
  if (smallFirstInPair(cp) && cp % 2 == 1) return cp + 1;
  return cp;
}

// Every letter this file changes is one or two bytes long, and so is its
// other case.
void appendChanged(std::string& out, std::string_view text, size_t& at, Case to) {
  const auto lead = static_cast<uint8_t>(text[at]);
  if (lead < 0x80) {
    out.push_back(static_cast<char>(changeCase(lead, to)));
    ++at;
    return;
  }
  if ((lead == 0xC3 || lead == 0xC4 || lead == 0xC5) && at + 1 < text.size() &&
      (static_cast<uint8_t>(text[at + 1]) & 0xC0) == 0x80) {
    const uint32_t cp = (uint32_t{lead} & 0x1F) << 6 | (static_cast<uint8_t>(text[at + 1]) & 0x3F);
    const uint32_t changed = changeCase(cp, to);
    out.push_back(static_cast<char>(0xC0 | changed >> 6));
    out.push_back(static_cast<char>(0x80 | (changed & 0x3F)));
    at += 2;
    return;
  }
  // Anything else, a whole character at a time, so that a later letter is
  // never read from the middle of one.
  do {
    out.push_back(text[at++]);
  } while (at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80);
}

std::string changed(std::string_view text, bool title, Case all) {
  std::string out;
  out.reserve(text.size());
  bool wordStart = true;
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    appendChanged(out, text, at, title && wordStart ? Case::Upper : all);
    wordStart = c == ' ' || c == '-';
  }
  return out;
}

}  // namespace

std::string upperCase(std::string_view text) { return changed(text, false, Case::Upper); }

std::string lowerCase(std::string_view text) { return changed(text, false, Case::Lower); }

std::string titleCase(std::string_view text) { return changed(text, true, Case::Lower); }

}  // namespace velmora
