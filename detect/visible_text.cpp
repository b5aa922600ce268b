#include "detect/visible_text.h"

#include <algorithm>
#include <cstring>

namespace velmora {
namespace {

// A layout character at a byte: its length in the text and what it reads
// as (0 for nothing); length 0 when there is none.
struct LayoutCharacter {
  size_t length = 0;
  char reads = 0;
};

LayoutCharacter layoutCharacterAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t k) { return at + k < text.size() ? static_cast<uint8_t>(text[at + k]) : 0; };
  switch (byte(0)) {
    case 0xC2:
      if (byte(1) == 0xA0) return {2, ' '};  // no-break space
      if (byte(1) == 0xAD) return {2, 0};    // soft hyphen
      return {};
    case 0xE2: {
      const uint8_t b1 = byte(1);
      const uint8_t b2 = byte(2);
      if (b1 == 0x80) {
        if (b2 >= 0x80 && b2 <= 0x8A) return {3, ' '};  // en quad to hair space, figure space among them
        if (b2 >= 0x8B && b2 <= 0x8D) return {3, 0};    // zero-width space, non-joiner, joiner
        if (b2 == 0x91) return {3, '-'};                // no-break hyphen
        if (b2 == 0xAF) return {3, ' '};                // narrow no-break space
      } else if (b1 == 0x81) {
        if (b2 == 0x9F) return {3, ' '};  // medium mathematical space
        if (b2 == 0xA0) return {3, 0};    // word joiner
      }
      return {};
    }
    case 0xE3:
      if (byte(1) == 0x80 && byte(2) == 0x80) return {3, ' '};  // ideographic space
      return {};
    case 0xEF:
      if (byte(1) == 0xBB && byte(2) == 0xBF) return {3, 0};  // zero-width no-break space
      return {};
    default:
      return {};
  }
}

constexpr std::string_view kLeadBytes = "\xC2\xE2\xE3\xEF";

bool isContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

size_t codePointsIn(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !isContinuation(c); }));
}

}  // namespace

bool holdsLayoutCharacter(std::string_view text) {
  // One memchr pass per lead byte: most texts hold none of them, and a
  // long one is passed over at the speed of memory.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char lead : kLeadBytes) {
    for (const void* p = std::memchr(begin, lead, text.size()); p != nullptr;) {
      const auto at = static_cast<size_t>(static_cast<const char*>(p) - begin);
      if (layoutCharacterAt(text, at).length != 0) return true;
      p = std::memchr(begin + at + 1, lead, static_cast<size_t>(end - (begin + at + 1)));
    }
  }
  return false;
}

std::string plainReading(std::string_view text) {
  if (!holdsLayoutCharacter(text)) return std::string(text);
  return std::string(VisibleText(text).text());
}

VisibleText::VisibleText(std::string_view text) : size_(text.size()) {
  if (!holdsLayoutCharacter(text)) return;
  plain_.reserve(text.size());
  from_.reserve(text.size());
  width_.reserve(text.size());
  size_t copied = 0;
  const auto copyUpTo = [&](size_t end) {
    plain_.append(text.substr(copied, end - copied));
    for (size_t k = copied; k < end; ++k) from_.push_back(k);
    width_.insert(width_.end(), end - copied, 1);
  };
  for (size_t at = text.find_first_of(kLeadBytes); at != std::string_view::npos;) {
    const LayoutCharacter found = layoutCharacterAt(text, at);
    if (found.length == 0) {
      at = text.find_first_of(kLeadBytes, at + 1);
      continue;
    }
    copyUpTo(at);
    places_.push_back(plain_.size());
    if (found.reads != 0) {
      plain_.push_back(found.reads);
      from_.push_back(at);
      width_.push_back(static_cast<uint8_t>(found.length));
    }
    copied = at + found.length;
    at = text.find_first_of(kLeadBytes, copied);
  }
  copyUpTo(text.size());
  // A text of nothing but left-out characters still holds something.
  if (from_.empty()) from_.push_back(text.size());
}

size_t VisibleText::originalStart(size_t at) const { return at < plain_.size() ? from_[at] : size_; }

size_t VisibleText::originalEnd(size_t at) const {
  if (at == 0 || plain_.empty()) return 0;
  at = std::min(at, plain_.size());
  return from_[at - 1] + width_[at - 1];
}

std::string inWritingOf(std::string_view plain, std::string_view written) {
  if (!holdsLayoutCharacter(written)) return std::string(plain);
  // How `written` writes each space and hyphen of its plain reading, in
  // order, and the characters it leaves out with the number of characters
  // of the plain reading before each.
  std::vector<std::string_view> spaces;
  std::vector<std::string_view> hyphens;
  std::vector<std::pair<size_t, std::string_view>> leftOut;
  size_t characters = 0;
  for (size_t at = 0; at < written.size();) {
    const LayoutCharacter found = layoutCharacterAt(written, at);
    if (found.length == 0) {
      const char c = written[at];
      if (c == ' ') spaces.push_back(written.substr(at, 1));
      if (c == '-') hyphens.push_back(written.substr(at, 1));
      characters += isContinuation(c) ? 0 : 1;
      ++at;
      continue;
    }
    const std::string_view writing = written.substr(at, found.length);
    if (found.reads == ' ') spaces.push_back(writing);
    if (found.reads == '-') hyphens.push_back(writing);
    if (found.reads == 0) {
      leftOut.emplace_back(characters, writing);
    } else {
      ++characters;
    }
    at += found.length;
  }
  // A left-out character stands as far into the replacement as into the
  // value, yet inside it, where it changes nothing a reader sees.
  const size_t total = codePointsIn(plain);
  for (auto& [place, writing] : leftOut) place = std::clamp<size_t>(place, total > 1 ? 1 : 0, total > 1 ? total - 1 : total);

  std::string out;
  out.reserve(plain.size() + written.size());
  size_t space = 0;
  size_t hyphen = 0;
  size_t character = 0;
  size_t nextLeftOut = 0;
  for (size_t at = 0; at < plain.size(); ++at) {
    const char c = plain[at];
    if (!isContinuation(c)) {
      while (nextLeftOut < leftOut.size() && leftOut[nextLeftOut].first <= character) {
        out += leftOut[nextLeftOut++].second;
      }
      ++character;
    }
    if (c == ' ' && space < spaces.size()) {
      out += spaces[space++];
    } else if (c == '-' && hyphen < hyphens.size()) {
      out += hyphens[hyphen++];
    } else {
      out.push_back(c);
    }
  }
  for (; nextLeftOut < leftOut.size(); ++nextLeftOut) out += leftOut[nextLeftOut].second;
  return out;
}

}  // namespace velmora
