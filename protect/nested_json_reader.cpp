/*
 * Decodes raw JSON text into its bytes and follows every string whose first non-blank byte is "{"
 * or "[" down into a further level, so {"a":"{\"b\":\"x\"}"} decodes to {"a":"{"b":"x"}"} with the
 * x at depth 2. read drives it: runs of plain bytes and whole escapes of the outer text take fast
 * paths, and every other byte is fed unit by unit to level 0, whose take decodes it and hands each
 * unit of a nested string on to the next level. emit appends each result and, when asked, notes
 * each span whose raw length differs from its decoded one and each point where the depth or the
 * per-level spellings change. A read that is not final and ends inside an escape rolls back to the
 * snapshot taken at that escape's backslash and returns where reading must resume.
 * readFlatJsonText and appendWholeEscape decode the one-level case on their own.
 */
#include "protect/nested_json_reader.h"

#include <algorithm>
#include <cstring>

#include "observe/json_string.h"

namespace velmora {
namespace {

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Levels whose spelling is noted; the outermost text's is its literal's,
// known otherwise.
constexpr size_t kSpelledLevels = 32;

}  // namespace

bool isJsonHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Writes the code point into out, which needs room for four bytes, and returns how many it wrote:
// 0xE9 gives C3 A9, two bytes. A surrogate value takes the three-byte form like any other value
// below 0x10000.
uint8_t appendUtf8Char(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | cp >> 6);
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | cp >> 18);
  out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

size_t appendWholeEscape(const char* at, size_t left, std::string& decoded) {
  char bytes[4];
  size_t length = 0;
  size_t used = 0;
  if (left >= 2 && at[1] != 'u') {
    if (const unsigned char byte = jsonShortEscapeByte(at[1])) {
      bytes[0] = static_cast<char>(byte);
      length = 1;
      used = 2;
    }
  } else if (left >= 6) {
    const int32_t unit = readHex4(at + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int32_t low = left >= 12 && at[6] == '\\' && at[7] == 'u' ? readHex4(at + 8) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        length = appendUtf8Char(bytes, 0x10000 + (static_cast<uint32_t>(unit) - 0xD800) * 0x400 +
                                           (static_cast<uint32_t>(low) - 0xDC00));
        used = 12;
      }
    }
    if (unit >= 0 && used == 0) {
      length = appendUtf8Char(bytes, static_cast<uint32_t>(unit));
      used = 6;
    }
  }
  if (used == 0) {
    decoded.push_back('\\');
    return 1;
  }
  decoded.append(bytes, length);
  return used;
}

// Decodes a text one level deep, for a text whose strings hold no JSON text: quotes open and close
// strings, and escapes resolve through appendWholeEscape. It returns false, with decoded cut back
// to its size on entry, as soon as a string's first byte after blanks is "{", "[" or a backslash,
// since an escape there may decode to one of the other two.
bool readFlatJsonText(std::string_view text, std::string& decoded) {
  const size_t before = decoded.size();
  const size_t n = text.size();
  const char* data = text.data();
  bool inString = false;
  size_t i = 0;
  while (i < n) {
    size_t stop = i;
    while (stop < n && data[stop] != '"' && data[stop] != '\\') ++stop;
    decoded.append(data + i, stop - i);
    i = stop;
    if (i == n) break;
    // An escaped quote never reaches this point, because appendWholeEscape consumes it, so the
    // quotes seen here alternate between opening and closing strings.
    if (data[i] == '"') {
      decoded.push_back('"');
      ++i;
      inString = !inString;
      if (!inString) continue;
      size_t first = i;
      while (first < n && isWhiteSpace(data[first])) ++first;
      if (first < n && (data[first] == '{' || data[first] == '[' || data[first] == '\\')) {
        decoded.resize(before);
        return false;
      }
      continue;
    }

    // An escape, resolved as the reader's first level resolves it.
    i += appendWholeEscape(data + i, n - i, decoded);
  }
  return true;
}

// Decodes raw from from to its end onto decoded; escape and depth entries take positions offset by
// base. The levels and spellings carry over between calls. It returns the size of raw, or, when a
// read that is not final ends inside an escape, the raw offset of that escape's first byte, after
// putting the state back to what it was there.
size_t NestedJsonReader::read(std::string_view raw, size_t from, bool final, std::string& decoded,
                              std::vector<JsonTextEscape>* escapes, std::vector<JsonTextDepth>* depths,
                              size_t base) {
  decoded_ = &decoded;
  escapeList_ = escapes;
  depthList_ = depths;
  base_ = base;
  keepSnapshot_ = !final;
  pending_ = 0;
  // The escape buffers start empty each call: a read that was not final rolled back any escape it
  // left open, and a final one settled them.
  escapes_.assign(levels_.size(), Escape{});
  // Nothing noted yet: what comes first stands where the last byte read did.
  if (depths != nullptr && depths->empty() && (lastDepth_ != 1 || lastSpellings_ != Spellings{})) {
    depths->push_back({static_cast<uint32_t>(base + decoded.size()), lastDepth_, lastSpellings_.asciiOnly,
                       lastSpellings_.upperHex, lastSpellings_.escapedSlash});
  }

  const size_t n = raw.size();
  const char* data = raw.data();
  // The next quote and backslash, found once each however many runs end there.
  size_t quote = std::string_view::npos;
  size_t backslash = std::string_view::npos;
  const auto next = [&](size_t& cached, char c, size_t i) {
    // The search runs again only once the cached hit lies behind i; the value n means none is
    // left.
    if (cached == std::string_view::npos || cached < i) {
      const void* found = std::memchr(data + i, c, n - i);
      cached = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : n;
    }
    return cached;
  };
  size_t i = from;
  while (i < n) {
    // A byte that is neither a quote nor a backslash is itself at every
    // level, and changes no level's state once each knows what its string
    // holds: up to the next quote or backslash, the bytes read as they stand.
    uint32_t depth = 1;
    // A pending escape must take every byte through feed, and a string awaiting its first byte
    // must see that byte, so the fast path is taken only where neither holds.
    if (pending_ == 0 && plainRunDepth(depth)) {
      const size_t stop = std::min(next(quote, '"', i), next(backslash, '\\', i));
      if (stop > i) {
        noteDepth(static_cast<uint32_t>(base_ + decoded.size()), depth);
        decoded.append(data + i, stop - i);
        i = stop;
        continue;
      }
    }
    // Only with nothing pending, so no byte can overtake an escape that is still being collected.
    if (pending_ == 0 && data[i] == '\\') {
      if (const size_t used = readOuterEscape(raw, i)) {
        i += used;
        continue;
      }
    }
    Unit unit;
    unit.bytes[0] = data[i];
    unit.n = 1;
    unit.rawBegin = static_cast<uint32_t>(i);
    unit.rawEnd = static_cast<uint32_t>(i + 1);
    // Level 0 sees raw bytes one at a time; each unit carries its raw span, which widens as
    // escapes combine units.
    feed(0, unit, false);
    ++i;
  }

  if (final) {
    // Escapes the end cut short are none: their backslashes stand for
    // themselves, the outer levels' first, since they feed the inner ones.
    for (size_t level = 0; level < escapes_.size(); ++level) resolve(level, true);
    return n;
  }
  // Nothing was cut short, so the state is whole and all of raw has been read.
  if (pending_ == 0) return n;
  // An escape is still open: everything produced since its backslash is dropped, the outputs are
  // cut back to their saved sizes and the levels restored, so its bytes are read afresh next time.
  levels_ = std::move(snapshot_.levels);
  lastDepth_ = snapshot_.lastDepth;
  spellings_ = snapshot_.spellings;
  lastSpellings_ = snapshot_.lastSpellings;
  decoded.resize(snapshot_.decoded);
  if (escapes != nullptr) escapes->resize(snapshot_.escapes);
  if (depths != nullptr) depths->resize(snapshot_.depths);
  pending_ = 0;
  return snapshot_.raw;
}

// The common escape needs no level's machinery: one in a string of the text
// itself that holds no JSON text, whole in `raw`, is that string's content
// at once. Anything else (a level below, a cut-off or malformed escape) is
// left to the byte-by-byte reading; returns the raw bytes read, or 0.
size_t NestedJsonReader::readOuterEscape(std::string_view raw, size_t at) {
  const Level& top = levels_[0];
  // A string awaiting its first byte is left out because an escape there may decode to "{" or "["
  // and open a level; the escapes of a nested string belong to the level below.
  if (!top.inString || top.awaitFirst || top.nested || at + 1 >= raw.size()) return 0;
  const char* data = raw.data() + at;
  const size_t left = raw.size() - at;
  Unit unit;
  unit.rawBegin = static_cast<uint32_t>(at);
  if (data[1] != 'u') {
    const unsigned char byte = jsonShortEscapeByte(data[1]);
    if (byte == 0) return 0;
    unit.bytes[0] = static_cast<char>(byte);
    unit.n = 1;
    unit.rawEnd = static_cast<uint32_t>(at + 2);
    emit(unit, 1);
    return 2;
  }
  const auto hex4At = [&](size_t k) {
    return k + 4 <= left && isJsonHexDigit(data[k]) && isJsonHexDigit(data[k + 1]) && isJsonHexDigit(data[k + 2]) &&
                   isJsonHexDigit(data[k + 3])
               ? readHex4(data + k)
               : -1;
  };
  const int32_t high = hex4At(2);
  if (high < 0) return 0;
  uint32_t cp = static_cast<uint32_t>(high);
  size_t used = 6;
  if (high >= 0xD800 && high <= 0xDBFF) {
    // Whether a low surrogate's escape follows is known only with its bytes.
    if (left < 12) return 0;
    const int32_t low = data[6] == '\\' && data[7] == 'u' ? hex4At(8) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + (static_cast<uint32_t>(high) - 0xD800) * 0x400 + (static_cast<uint32_t>(low) - 0xDC00);
      used = 12;
    }
  }
  // Level 0 notes no spellings, so nothing else is recorded; the unit goes out at depth 1 like any
  // other byte of a level-0 string.
  unit.n = appendUtf8Char(unit.bytes, cp);
  unit.rawEnd = static_cast<uint32_t>(at + used);
  emit(unit, 1);
  return used;
}

// Finds the depth a plain byte would be emitted at by walking down through the strings that hold
// nested text: outside a string it is the level, inside one the level plus one, and never below 1.
// It returns false where some string still awaits its first byte. The walk ends because a level is
// marked nested only once the next level exists.
bool NestedJsonReader::plainRunDepth(uint32_t& depth) const {
  for (size_t level = 0;; ++level) {
    const Level& at = levels_[level];
    if (at.inString && at.awaitFirst) return false;
    if (at.inString && at.nested) continue;
    depth = std::max<uint32_t>(static_cast<uint32_t>(at.inString ? level + 1 : level), 1);
    return true;
  }
}

// Moves level 0 across a piece without decoding it or touching decoded: every quote toggles the
// outer string, and a string's first non-blank "{" or "[" starts level 1 afresh; backslashes get
// no special reading. Afterwards the last noted depth is 1 with the current spellings, so the next
// depth entry is compared with that.
void NestedJsonReader::skipPlain(std::string_view piece) {
  for (const char c : piece) {
    Level& top = levels_[0];
    if (c == '"') {
      top = Level{!top.inString, !top.inString, false};
    } else if (top.inString && top.awaitFirst && !isWhiteSpace(c)) {
      top.awaitFirst = false;
      if (c == '{' || c == '[') {
        top.nested = true;
        levels_.resize(std::max<size_t>(levels_.size(), 2));
        levels_[1] = Level{};
        forgetSpellingsFrom(1);
      }
    }
  }
  lastDepth_ = 1;
  lastSpellings_ = spellings_;
}

// Outside an escape, any unit but a single backslash is taken at once; a backslash starts
// collecting an escape, counted as pending, and later units join it until resolve decides. Above
// level 0 the units are bytes the level below decoded, so one unit may hold several bytes.
void NestedJsonReader::feed(size_t level, const Unit& unit, bool atEnd) {
  if (escapes_.size() <= level) escapes_.resize(level + 1);
  if (escapes_[level].size == 0) {
    if (unit.n != 1 || unit.bytes[0] != '\\') {
      take(level, unit, false);
      return;
    }
    beginPending(unit.rawBegin);
  }
  Escape& escape = escapes_[level];
  escape.units[escape.size++] = unit;
  resolve(level, atEnd);
}

// Decides a level's collected escape as soon as its units allow: it waits while more units could
// change the reading, unless atEnd, when it decides on what is there. A decided escape is taken as
// one escaped unit spanning the raw bytes of all its units; a failed one gives its backslash back
// as itself. The loop covers units that notAnEscape feeds back, which may begin another escape.
void NestedJsonReader::resolve(size_t level, bool atEnd) {
  for (;;) {
    Escape& escape = escapes_[level];
    const size_t size = escape.size;
    if (size == 0) return;
    const Unit* units = escape.units;
    const auto byteAt = [&](size_t k) { return units[k].n == 1 ? units[k].bytes[0] : '\0'; };
    const auto hexUpTo = [&](size_t from, size_t to) {
      for (size_t k = from; k < std::min(size, to); ++k) {
        if (!isJsonHexDigit(byteAt(k))) return false;
      }
      return true;
    };
    const auto hex4 = [&](size_t from) {
      const char digits[4] = {byteAt(from), byteAt(from + 1), byteAt(from + 2), byteAt(from + 3)};
      return readHex4(digits);
    };
    // A lone backslash waits for more, or stands for itself at the end.
    if (size < 2) {
      if (!atEnd) return;
      notAnEscape(level, atEnd);
      continue;
    }
    Unit out;
    out.rawBegin = units[0].rawBegin;
    if (byteAt(1) != 'u') {
      const unsigned char byte = jsonShortEscapeByte(byteAt(1));
      if (byte == 0) {
        notAnEscape(level, atEnd);
        continue;
      }
      out.bytes[0] = static_cast<char>(byte);
      out.n = 1;
      out.rawEnd = units[1].rawEnd;
      if (byte == '/') noteEscapedSlash(level);
      escape.size = 0;
      take(level, out, true);
      endPending();
      return;
    }
    if (!hexUpTo(2, 6)) {
      notAnEscape(level, atEnd);
      continue;
    }
    if (size < 6) {
      if (!atEnd) return;
      notAnEscape(level, atEnd);
      continue;
    }
    const int32_t unit = hex4(2);
    size_t used = 6;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF && size > 6) {
      // A low surrogate's escape may follow.
      const bool mayPair = byteAt(6) == '\\' && (size < 8 || byteAt(7) == 'u') && hexUpTo(8, 12);
      if (mayPair && size < 12 && !atEnd) return;
      const int32_t low = mayPair && size == 12 ? hex4(8) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + (static_cast<uint32_t>(unit) - 0xD800) * 0x400 + (static_cast<uint32_t>(low) - 0xDC00);
        used = 12;
      }
    } else if (unit >= 0xD800 && unit <= 0xDBFF && !atEnd) {
      return;
    }
    // A lone surrogate takes its own three-byte form, as the decoder of
    // literals gives it.
    out.n = appendUtf8Char(out.bytes, cp);
    out.rawEnd = units[used - 1].rawEnd;
    noteUnicodeEscape(level, units + 2, used - 2);
    // No more than twelve units are ever collected, so the ones past used fit here.
    Unit rest[12];
    const size_t restSize = size - used;
    std::copy(units + used, units + size, rest);
    escape.size = 0;
    take(level, out, true);
    endPending();
    // The units after the escape go through feed again and may begin a new escape.
    for (size_t k = 0; k < restSize; ++k) feed(level, rest[k], atEnd);
    return;
  }
}

// The first unit, the backslash, is taken as itself and unescaped; the copy keeps the rest while
// feed refills the level's buffer, so "\q" gives a backslash and then q as text.
void NestedJsonReader::notAnEscape(size_t level, bool atEnd) {
  const Escape escape = escapes_[level];
  escapes_[level].size = 0;
  take(level, escape.units[0], false);
  endPending();
  for (size_t k = 1; k < escape.size; ++k) feed(level, escape.units[k], atEnd);
}

// An unescaped quote opens or closes a string; an escaped one is content, and inside a nested
// string it reaches the next level as a plain quote, which is how \" at level 0 becomes a quote at
// level 1. A string's first non-blank unit decides nesting, allowed only below kMaxLevels. Content
// of a nested string goes on to the next level, other content is emitted at depth level + 1, and
// quotes and structure at depth level.
void NestedJsonReader::take(size_t level, const Unit& unit, bool escaped) {
  const bool quote = !escaped && unit.n == 1 && unit.bytes[0] == '"';
  const auto depth = static_cast<uint32_t>(level);
  if (!levels_[level].inString) {
    if (quote) levels_[level] = Level{true, true, false};
    emit(unit, depth);
    return;
  }
  if (quote) {
    // Closing a string that held nested text ends every deeper level, settling their open escapes
    // as at the end of the text.
    if (levels_[level].nested) closeFrom(level + 1);
    levels_[level] = Level{};
    emit(unit, depth);
    return;
  }
  if (levels_[level].awaitFirst) {
    const char c = unit.n == 1 ? unit.bytes[0] : '\0';
    if (!isWhiteSpace(c)) {
      levels_[level].awaitFirst = false;
      if ((c == '{' || c == '[') && level + 1 < kMaxLevels) {
        levels_[level].nested = true;
        if (levels_.size() < level + 2) levels_.resize(level + 2);
        if (escapes_.size() < level + 2) escapes_.resize(level + 2);
        levels_[level + 1] = Level{};
        forgetSpellingsFrom(level + 1);
      }
    }
  }
  if (levels_[level].nested) {
    feed(level + 1, unit, false);
  } else {
    emit(unit, depth + 1);
  }
}

void NestedJsonReader::closeFrom(size_t level) {
  for (size_t k = level; k < escapes_.size(); ++k) resolve(k, true);
  for (size_t k = level; k < levels_.size(); ++k) levels_[k] = Level{};
  forgetSpellingsFrom(level);
}

// An escape entry is written only when the raw span differs from the decoded length: "\\n" read
// across two levels spans 3 raw bytes for one decoded byte.
void NestedJsonReader::emit(const Unit& unit, uint32_t depth) {
  depth = std::max<uint32_t>(depth, 1);
  const auto at = static_cast<uint32_t>(base_ + decoded_->size());
  noteDepth(at, depth);
  if (escapeList_ != nullptr && unit.rawEnd - unit.rawBegin != unit.n) {
    escapeList_->push_back({at, unit.n, unit.rawEnd - unit.rawBegin});
  }
  decoded_->append(unit.bytes, unit.n);
}

// Entries mark points of change only: each one holds from its position up to the next entry.
void NestedJsonReader::noteDepth(uint32_t at, uint32_t depth) {
  if (depth == lastDepth_ && spellings_ == lastSpellings_) return;
  if (depthList_ != nullptr) {
    depthList_->push_back({at, depth, spellings_.asciiOnly, spellings_.upperHex, spellings_.escapedSlash});
  }
  lastDepth_ = depth;
  lastSpellings_ = spellings_;
}

void NestedJsonReader::noteUnicodeEscape(size_t level, const Unit* digits, size_t count) {
  if (level == 0 || level >= kSpelledLevels) return;
  const uint32_t bit = uint32_t{1} << level;
  spellings_.asciiOnly |= bit;
  if ((spellings_.hexKnown & bit) != 0) return;
  for (size_t k = 0; k < count; ++k) {
    const char c = digits[k].n == 1 ? digits[k].bytes[0] : '\0';
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      spellings_.hexKnown |= bit;
      if (c <= 'F') spellings_.upperHex |= bit;
      return;
    }
  }
}

void NestedJsonReader::noteEscapedSlash(size_t level) {
  if (level == 0 || level >= kSpelledLevels) return;
  spellings_.escapedSlash |= uint32_t{1} << level;
}

// Clears the bits of this level and every deeper one, for a level begun afresh: for level 2 the
// mask is 0b11, keeping the bits of levels 0 and 1.
void NestedJsonReader::forgetSpellingsFrom(size_t level) {
  if (level >= kSpelledLevels) return;
  const uint32_t kept = (uint32_t{1} << level) - 1;
  spellings_.asciiOnly &= kept;
  spellings_.upperHex &= kept;
  spellings_.hexKnown &= kept;
  spellings_.escapedSlash &= kept;
}

// The state now is the state before `raw`: what an escape that turned out
// to be none gives back to be read again begins there, not at the byte
// being read.
void NestedJsonReader::beginPending(size_t raw) {
  // pending_ counts the open escapes across all levels, and only the first of them saves, so the
  // snapshot stands before the raw bytes of every escape still open; final reads never roll back
  // and save nothing.
  if (pending_++ != 0 || !keepSnapshot_) return;
  snapshot_.levels = levels_;
  snapshot_.lastDepth = lastDepth_;
  snapshot_.spellings = spellings_;
  snapshot_.lastSpellings = lastSpellings_;
  snapshot_.raw = raw;
  snapshot_.decoded = decoded_->size();
  snapshot_.escapes = escapeList_ != nullptr ? escapeList_->size() : 0;
  snapshot_.depths = depthList_ != nullptr ? depthList_->size() : 0;
}

void NestedJsonReader::endPending() { --pending_; }

}  // namespace velmora
