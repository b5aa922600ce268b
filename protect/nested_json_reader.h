#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A JSON text in a string may hold, in one of its own strings, another JSON
// text (a tool result whose payload is itself serialised JSON), and so on:
// each level's reader resolves that level's escapes once more. This reader
// gives the text as the innermost readers see it, in one pass, with a map
// back to how each byte was spelled. A string whose text begins with "{" or
// "[" is read as a JSON text of the next level, whether or not it turns out
// to be one: a stream cannot wait for its end, and a whole text must read
// the same.

// One group of read bytes spelled otherwise: where its read bytes begin and
// how many bytes it spans on either side (one escape, possibly spelled with
// escapes of the levels above).
struct JsonTextEscape {
  uint32_t decodedAt = 0;
  uint32_t decodedLength = 0;
  uint32_t rawLength = 0;
};

// From `decodedAt` on, the read bytes are the content of this many nested
// strings (1: a string of the text itself, 2: a string of a JSON text in
// one of those); until the first entry, 1. Each JSON text in a string
// spells its own strings: bit k of the masks tells how the text k strings
// deep (from 1 to 31) has written its escapes so far, as jsonSpellingOf
// tells of a literal.
struct JsonTextDepth {
  uint32_t decodedAt = 0;
  uint32_t depth = 1;
  uint32_t asciiOnly = 0;
  uint32_t upperHex = 0;
  uint32_t escapedSlash = 0;
};

// Whether a byte is a hex digit of a \u escape.
bool isJsonHexDigit(char c);
// Writes the UTF-8 form of a code point (four bytes at most) to `out`;
// returns its length.
uint8_t appendUtf8Char(char* out, uint32_t cp);
// Appends what the escape beginning at `at` (a backslash) stands for, when
// it is well formed and whole within `left` bytes, else the backslash
// itself; returns the raw bytes read.
size_t appendWholeEscape(const char* at, size_t left, std::string& decoded);

// The whole `text` as the reader below gives it, appended to `decoded`,
// when none of its strings holds a JSON text: then one pass resolving its
// own escapes reads it. False, with `decoded` as it was, where a string's
// first byte other than white space is "{", "[" or an escape; only the
// reader can tell what such a string holds.
bool readFlatJsonText(std::string_view text, std::string& decoded);

// The reading state of one text that arrives in pieces.
class NestedJsonReader {
 public:
  // Levels read at most, the text's own included.
  static constexpr size_t kMaxLevels = 64;

  // Reads raw[from..) on from where the last call stopped, appending the
  // read bytes to `decoded`, and to `escapes` and `depths` (when given) what
  // they note, at positions counted from `base` + the size `decoded` had.
  // A backslash that starts no well-formed escape stands for itself. Unless
  // `final`, it stops before an escape, at any level, that the end of `raw`
  // may have cut short, and returns where it stopped; the next call is to
  // begin with those bytes.
  size_t read(std::string_view raw, size_t from, bool final, std::string& decoded,
              std::vector<JsonTextEscape>* escapes, std::vector<JsonTextDepth>* depths, size_t base);

  // Whether the text is outside any string that holds a JSON text: there a
  // piece without a backslash reads as it is spelled.
  bool shallow() const { return !levels_[0].nested; }
  // Follows a piece without a backslash, read as it is spelled.
  void skipPlain(std::string_view piece);

 private:
  struct Level {
    bool inString = false;
    bool awaitFirst = false;  // in a string whose first byte other than white space is still to come
    bool nested = false;      // in a string read as a JSON text of the next level
  };
  // Bytes that one level reads as one: a byte, or what an escape stands for.
  struct Unit {
    char bytes[4] = {};
    uint8_t n = 0;
    uint32_t rawBegin = 0;
    uint32_t rawEnd = 0;
  };
  struct Escape {
    Unit units[12];
    size_t size = 0;
  };
  // How the JSON texts in strings spell their escapes, as JsonTextDepth
  // notes them; a text that begins anew has written none yet.
  struct Spellings {
    uint32_t asciiOnly = 0;
    uint32_t upperHex = 0;
    uint32_t hexKnown = 0;
    uint32_t escapedSlash = 0;
    bool operator==(const Spellings&) const = default;
  };
  struct Snapshot {
    std::vector<Level> levels;
    uint32_t lastDepth = 1;
    Spellings spellings;
    Spellings lastSpellings;
    size_t raw = 0;
    size_t decoded = 0;
    size_t escapes = 0;
    size_t depths = 0;
  };

  // Whether a run of bytes without quotes or backslashes reads as it
  // stands, and how deep in strings it then is.
  bool plainRunDepth(uint32_t& depth) const;
  size_t readOuterEscape(std::string_view raw, size_t at);
  void feed(size_t level, const Unit& unit, bool atEnd);
  void resolve(size_t level, bool atEnd);
  void notAnEscape(size_t level, bool atEnd);
  void take(size_t level, const Unit& unit, bool escaped);
  void closeFrom(size_t level);
  void emit(const Unit& unit, uint32_t depth);
  // Notes where the depth or a text's spelling changes.
  void noteDepth(uint32_t at, uint32_t depth);
  // The text at `level` wrote a \u escape (its hex digits from `digits`)
  // or an escaped slash.
  void noteUnicodeEscape(size_t level, const Unit* digits, size_t count);
  void noteEscapedSlash(size_t level);
  // The texts at `level` and deeper begin anew.
  void forgetSpellingsFrom(size_t level);
  void beginPending(size_t raw);
  void endPending();

  std::vector<Level> levels_ = std::vector<Level>(1);
  uint32_t lastDepth_ = 1;  // of the last byte read
  Spellings spellings_;
  Spellings lastSpellings_;  // as last noted

  // Of the call in progress.
  std::vector<Escape> escapes_;  // per level, the escape begun there
  size_t pending_ = 0;           // levels with an escape begun
  bool keepSnapshot_ = false;
  Snapshot snapshot_;
  std::string* decoded_ = nullptr;
  std::vector<JsonTextEscape>* escapeList_ = nullptr;
  std::vector<JsonTextDepth>* depthList_ = nullptr;
  size_t base_ = 0;
};

}  // namespace velmora
