#include "protect/encoded_runs.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "detect/utf8_validity.h"
#include "detect/vault.h"
#include "protect/nested_json_reader.h"

namespace velmora {
namespace {

bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int escapeHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

EncodedRun makeRun(uint32_t begin, uint32_t end, RunEncoding encoding) {
  EncodedRun run;
  run.begin = begin;
  run.end = end;
  run.encoding = encoding;
  return run;
}

bool isRunSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text a reader would show: well-formed UTF-8 without control characters
// other than white space. Anything else is taken for bytes that only look like
// escapes ("%02d", "x=1F").
bool readsAsText(std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) return false;
  }
  return isValidUtf8(bytes);
}

size_t utf8LengthOf(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

// The bytes of a run of three-byte escapes (a mark and two hex digits) from
// `at`; `upperOnly` for quoted-printable, whose digits are upper-case.
std::string hexTriplets(std::string_view raw, size_t at, size_t end, char mark, bool upperOnly, size_t& used) {
  std::string bytes;
  size_t i = at;
  const auto hex = [&](char c) { return upperOnly ? isUpperHexDigit(c) : isJsonHexDigit(c); };
  while (i + 3 <= end && raw[i] == mark && hex(raw[i + 1]) && hex(raw[i + 2])) {
    bytes.push_back(static_cast<char>(escapeHexValue(raw[i + 1]) * 16 + escapeHexValue(raw[i + 2])));
    i += 3;
  }
  used = i - at;
  return bytes;
}

// Where a URL or form token may end.
bool endsToken(char c) {
  return isRunSpace(c) || std::string_view("\"'<>`()[]{}|\\").find(c) != std::string_view::npos;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool containsNoCase(std::string_view text, std::string_view needle) {
  for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
    if (startsWithNoCase(text.substr(at), needle)) return true;
  }
  return false;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  size_t padding = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (value < 0 || padding > 0) return std::nullopt;
    bits = bits << 6 | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>(bits >> count & 0xFF));
    }
  }
  if ((text.size() % 4) != 0 || padding > 2) return std::nullopt;
  return out;
}

bool equalsNoCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && startsWithNoCase(text, lower);
}

bool isUtf8Charset(std::string_view charset) {
  return equalsNoCase(charset, "utf-8") || equalsNoCase(charset, "utf8") || equalsNoCase(charset, "us-ascii");
}

// Western European mail is often written in these; their letters beyond
// ASCII are Latin-1's (the euro sign aside).
bool isLatin1Charset(std::string_view charset) {
  return equalsNoCase(charset, "iso-8859-1") || equalsNoCase(charset, "iso-8859-15") ||
         equalsNoCase(charset, "latin1") || equalsNoCase(charset, "windows-1252");
}

// Whether a text declares a Latin-1 charset for its body ("charset=iso-8859-1").
bool declaresLatin1(std::string_view raw) {
  for (size_t at = 0; at + 8 < raw.size(); ++at) {
    if (!startsWithNoCase(raw.substr(at), "charset=")) continue;
    size_t from = at + 8;
    if (from < raw.size() && raw[from] == '"') ++from;
    size_t end = from;
    while (end < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[end])) || raw[end] == '-')) ++end;
    return isLatin1Charset(raw.substr(from, end - from));
  }
  return false;
}

// An encoded word ("=?UTF-8?Q?J=C3=BCrgen?=") at a position of the text.
struct Word {
  size_t payloadBegin = 0;
  size_t payloadEnd = 0;
  size_t end = 0;  // after its "?="
  bool base64 = false;
  bool latin1 = false;
  std::string read;
};

std::optional<Word> wordAt(std::string_view raw, size_t at) {
  if (raw.substr(at, 2) != "=?") return std::nullopt;
  const size_t charsetEnd = raw.find('?', at + 2);
  if (charsetEnd == std::string_view::npos || charsetEnd + 3 > raw.size() || raw[charsetEnd + 2] != '?') {
    return std::nullopt;
  }
  // A language tag may follow a star.
  std::string_view charset = raw.substr(at + 2, charsetEnd - at - 2);
  charset = charset.substr(0, charset.find('*'));
  bool latin1 = false;
  if (!isUtf8Charset(charset) && !(latin1 = isLatin1Charset(charset))) return std::nullopt;
  const char kind = raw[charsetEnd + 1];
  Word word;
  word.latin1 = latin1;
  word.base64 = kind == 'B' || kind == 'b';
  if (!word.base64 && kind != 'Q' && kind != 'q') return std::nullopt;
  word.payloadBegin = charsetEnd + 3;
  size_t i = word.payloadBegin;
  while (i < raw.size() && raw[i] != '?' && !isRunSpace(raw[i])) ++i;
  if (i + 1 >= raw.size() || raw[i] != '?' || raw[i + 1] != '=') return std::nullopt;
  word.payloadEnd = i;
  word.end = i + 2;
  const std::string_view payload = raw.substr(word.payloadBegin, word.payloadEnd - word.payloadBegin);
  if (word.base64) {
    std::optional<std::string> bytes = decodeBase64(payload);
    if (!bytes) return std::nullopt;
    word.read = std::move(*bytes);
  } else {
    for (size_t k = 0; k < payload.size(); ++k) {
      if (payload[k] == '_') {
        word.read.push_back(' ');
      } else if (payload[k] == '=' && k + 2 < payload.size() && isJsonHexDigit(payload[k + 1]) &&
                 isJsonHexDigit(payload[k + 2])) {
        word.read.push_back(static_cast<char>(escapeHexValue(payload[k + 1]) * 16 + escapeHexValue(payload[k + 2])));
        k += 2;
      } else if (payload[k] == '=') {
        return std::nullopt;
      } else {
        word.read.push_back(payload[k]);
      }
    }
  }
  if (word.latin1) word.read = latin1ToUtf8(word.read);
  if (word.read.empty() || !readsAsText(word.read)) return std::nullopt;
  return word;
}

// Whether a text is a quoted-printable body (or holds one): it says so, or
// it holds escapes of characters beyond ASCII outside encoded words.
bool isQuotedPrintable(std::string_view raw) {
  for (size_t at = raw.find('='); at != std::string_view::npos; at = raw.find('=', at + 1)) {
    size_t used = 0;
    const std::string bytes = hexTriplets(raw, at, raw.size(), '=', true, used);
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) >= 0x80 && readsAsText(bytes)) return true;
    at += used > 0 ? used - 1 : 0;
  }
  return containsNoCase(raw, "quoted-printable");
}

// How a line holds escapes of a JSON text: not at all, by escaped quotes
// only, or by \u escapes too (an odd run of backslashes before the letter).
// Only the last reads its line breaks and tabs as escapes: a shell line's
// "\n" may as well be a name's first letter after a backslash.
enum class JsonEscapes { None, Quotes, Unicode };

JsonEscapes jsonEscapesIn(std::string_view line) {
  JsonEscapes found = JsonEscapes::None;
  for (size_t at = line.find('\\'); at != std::string_view::npos; at = line.find('\\', at)) {
    size_t run = 0;
    while (at + run < line.size() && line[at + run] == '\\') ++run;
    const size_t letter = at + run;
    at = letter;
    if (run % 2 == 0 || letter >= line.size()) continue;
    if (line[letter] == '"') found = JsonEscapes::Quotes;
    if (line[letter] == 'u' && letter + 5 <= line.size() && isJsonHexDigit(line[letter + 1]) &&
        isJsonHexDigit(line[letter + 2]) && isJsonHexDigit(line[letter + 3]) && isJsonHexDigit(line[letter + 4])) {
      return JsonEscapes::Unicode;
    }
  }
  return found;
}

class Reader {
 public:
  explicit Reader(std::string_view raw) : raw_(raw) {}

  EncodedText read() {
    printable_ = raw_.find('=') != std::string_view::npos && isQuotedPrintable(raw_);
    printableLatin1_ = printable_ && declaresLatin1(raw_);
    out_.text.reserve(raw_.size());
    for (size_t line = 0; line < raw_.size();) {
      const size_t newline = raw_.find('\n', line);
      const size_t end = newline == std::string_view::npos ? raw_.size() : newline + 1;
      readLine(line, end);
      line = end;
      // A file shown with line numbers: the number of a line a soft break
      // joins on is the viewer's, not the mail's, and reads as nothing
      // with the break.
      if (joinsNextLine_) {
        const size_t number = lineNumberAfter(line);
        out_.groups.back().rawLength += static_cast<uint32_t>(number);
        line += number;
      }
    }
    closePrintable();
    if (out_.groups.empty()) return {};
    return std::move(out_);
  }

 private:
  struct Token {
    size_t begin = 0;
    size_t end = 0;
    bool plusForSpace = false;  // reads a "+" as a space
    bool writesPlus = false;    // and writes spaces so
    bool lowerHex = false;
  };

  uint32_t at() const { return static_cast<uint32_t>(out_.text.size()); }

  void group(size_t rawAt, size_t rawLength, std::string_view read) {
    out_.groups.push_back({at(), static_cast<uint32_t>(read.size()), static_cast<uint32_t>(rawAt),
                           static_cast<uint32_t>(rawLength)});
    out_.text.append(read);
  }

  // Escaped bytes, three raw bytes each, in groups of one character.
  void tripletGroups(size_t rawAt, std::string_view bytes, bool latin1 = false) {
    if (latin1) {
      for (size_t k = 0; k < bytes.size(); ++k) group(rawAt + 3 * k, 3, latin1ToUtf8(bytes.substr(k, 1)));
      return;
    }
    for (size_t k = 0; k < bytes.size();) {
      const size_t length = std::min(utf8LengthOf(static_cast<unsigned char>(bytes[k])), bytes.size() - k);
      group(rawAt + 3 * k, 3 * length, bytes.substr(k, length));
      k += length;
    }
  }

  // The tokens of a line that hold percent escapes of readable text.
  std::vector<Token> tokensIn(size_t begin, size_t end) const {
    std::vector<Token> tokens;
    for (size_t at = raw_.find('%', begin); at < end; at = raw_.find('%', at + 1)) {
      if (!tokens.empty() && at < tokens.back().end) continue;
      size_t used = 0;
      const std::string bytes = hexTriplets(raw_, at, end, '%', false, used);
      if (bytes.empty() || !readsAsText(bytes)) continue;
      Token token;
      token.begin = at;
      const size_t floor = tokens.empty() ? begin : tokens.back().end;
      while (token.begin > floor && !endsToken(raw_[token.begin - 1])) --token.begin;
      token.end = at;
      while (token.end < end && !endsToken(raw_[token.end])) ++token.end;
      const std::string_view text = raw_.substr(token.begin, token.end - token.begin);
      token.plusForSpace = text.find('=') != std::string_view::npos;
      token.writesPlus = token.plusForSpace && text.find('+') != std::string_view::npos &&
                         text.find("%20") == std::string_view::npos;
      token.lowerHex = std::any_of(text.begin(), text.end(), [&](const char& c) {
        const size_t k = static_cast<size_t>(&c - raw_.data());
        return c >= 'a' && c <= 'f' && k >= 1 && (raw_[k - 1] == '%' || (k >= 2 && raw_[k - 2] == '%'));
      });
      tokens.push_back(token);
    }
    return tokens;
  }

  void readLine(size_t begin, size_t end) {
    const std::string_view line = raw_.substr(begin, end - begin);
    const JsonEscapes escapes = line.find('\\') != std::string_view::npos ? jsonEscapesIn(line) : JsonEscapes::None;
    const bool json = escapes != JsonEscapes::None;
    const std::vector<Token> tokens =
        line.find('%') != std::string_view::npos ? tokensIn(begin, end) : std::vector<Token>{};
    const uint32_t lineAt = at();
    if (!printableOpen_) printableBegin_ = lineAt;
    size_t token = 0;
    std::optional<EncodedRun> open;  // the percent token being read
    size_t i = begin;
    size_t plain = begin;  // bytes from here on not yet copied
    const auto flush = [&](size_t to) {
      out_.text.append(raw_.substr(plain, to - plain));
      plain = to;
    };
    while (i < end) {
      // An escape read whole may step over a token's first or last byte.
      while (!open && token < tokens.size() && i >= tokens[token].end) ++token;
      if (!open && token < tokens.size() && i >= tokens[token].begin && i < tokens[token].end) {
        flush(i);
        open = makeRun(at(), at(), RunEncoding::Percent);
        open->plusForSpace = tokens[token].writesPlus;
        open->lowerHex = tokens[token].lowerHex;
      }
      if (open && i >= tokens[token].end) {
        flush(i);
        open->end = at();
        out_.percentTokens.push_back(*open);
        open.reset();
        ++token;
        continue;
      }
      const char c = raw_[i];
      size_t used = 0;
      if (c == '\\' && json &&
          (escapes == JsonEscapes::Unicode ||
           (i + 1 < end && (raw_[i + 1] == '"' || raw_[i + 1] == '\\' || raw_[i + 1] == '/')))) {
        flush(i);
        std::string bytes;
        used = appendWholeEscape(raw_.data() + i, end - i, bytes);
        // A backslash that starts no escape stands for itself.
        if (used > 1) {
          group(i, used, bytes);
        } else {
          used = 0;
        }
      } else if (c == '%' && open) {
        flush(i);
        const std::string bytes = hexTriplets(raw_, i, tokens[token].end, '%', false, used);
        if (!bytes.empty() && readsAsText(bytes)) {
          tripletGroups(i, bytes);
        } else {
          used = 0;
        }
      } else if (c == '+' && open && tokens[token].plusForSpace) {
        flush(i);
        group(i, 1, " ");
        used = 1;
      } else if (c == '=') {
        flush(i);
        used = readEquals(i, end, open.has_value());
      } else if ((c == ' ' || c == '\t') && i == wordEnd_) {
        flush(i);
        used = readBetweenWords(i, end);
      }
      if (used == 0) {
        ++i;
        continue;
      }
      i += used;
      plain = i;
    }
    flush(end);
    if (open) {
      open->end = at();
      out_.percentTokens.push_back(*open);
    }
    if (json) {
      EncodedRun run = makeRun(lineAt, at(), RunEncoding::JsonEscapes);
      run.json = jsonSpellingOf(line);
      out_.jsonLines.push_back(run);
    }
    // A soft line break joins this line to the next.
    joinsNextLine_ = printableOpen_ && softBreakAtEnd_;
    if (!joinsNextLine_) closePrintable();
    softBreakAtEnd_ = false;
  }

  // An encoded word, a soft line break or quoted-printable escapes at `i`;
  // the raw bytes read, or 0.
  size_t readEquals(size_t i, size_t end, bool inToken) {
    if (std::optional<Word> word = wordAt(raw_, i)) {
      readWord(i, *word);
      return word->end - i;
    }
    if (!printable_ || inToken) return 0;
    if (i + 1 < end && (raw_[i + 1] == '\n' || (raw_[i + 1] == '\r' && i + 2 < end && raw_[i + 2] == '\n'))) {
      const size_t used = raw_[i + 1] == '\n' ? 2 : 3;
      group(i, used, "");
      printableOpen_ = true;
      softBreakAtEnd_ = true;
      return used;
    }
    size_t used = 0;
    const std::string bytes = hexTriplets(raw_, i, end, '=', true, used);
    if (bytes.empty() || !readsAsText(printableLatin1_ ? latin1ToUtf8(bytes) : bytes)) return 0;
    tripletGroups(i, bytes, printableLatin1_);
    printableOpen_ = true;
    return used;
  }

  // The line number that begins the line at `at` ("    25\t", "25→"),
  // where the line before began with the number before it; its length, or
  // 0.
  size_t lineNumberAfter(size_t at) const {
    const auto numberAt = [&](size_t from, uint64_t& number) -> size_t {
      size_t k = from;
      while (k < raw_.size() && raw_[k] == ' ') ++k;
      const size_t digits = k;
      number = 0;
      while (k < raw_.size() && k - digits < 9 && raw_[k] >= '0' && raw_[k] <= '9') {
        number = number * 10 + static_cast<uint64_t>(raw_[k] - '0');
        ++k;
      }
      if (k == digits) return 0;
      if (k < raw_.size() && raw_[k] == '\t') return k + 1 - from;
      if (raw_.substr(k, 3) == "\xE2\x86\x92") return k + 3 - from;
      return 0;
    };
    uint64_t number = 0;
    const size_t length = numberAt(at, number);
    if (length == 0 || at < 2) return 0;
    // The line the soft break ends: from after the line break before it.
    const size_t previous = raw_.rfind('\n', at - 2);
    uint64_t before = 0;
    if (numberAt(previous == std::string_view::npos ? 0 : previous + 1, before) == 0 || before + 1 != number) {
      return 0;
    }
    return length;
  }

  void readWord(size_t i, const Word& word) {
    group(i, word.payloadBegin - i, "");
    EncodedRun run = makeRun(at(), at(), RunEncoding::EncodedWord);
    run.base64 = word.base64;
    run.latin1 = word.latin1;
    run.rawBegin = static_cast<uint32_t>(word.payloadBegin);
    run.rawEnd = static_cast<uint32_t>(word.payloadEnd);
    if (word.base64) {
      group(word.payloadBegin, word.payloadEnd - word.payloadBegin, word.read);
    } else {
      for (size_t k = word.payloadBegin; k < word.payloadEnd;) {
        if (raw_[k] == '_') {
          group(k, 1, " ");
          ++k;
        } else if (raw_[k] == '=') {
          size_t used = 0;
          const std::string bytes = hexTriplets(raw_, k, word.payloadEnd, '=', false, used);
          tripletGroups(k, bytes, word.latin1);
          k += used;
        } else {
          out_.text.push_back(raw_[k]);
          ++k;
        }
      }
    }
    run.end = at();
    out_.words.push_back(run);
    group(word.payloadEnd, 2, "");
    wordEnd_ = word.end;
  }

  // White space between two encoded words reads as nothing.
  size_t readBetweenWords(size_t i, size_t end) {
    size_t next = i;
    while (next < end && (raw_[next] == ' ' || raw_[next] == '\t')) ++next;
    if (!wordAt(raw_, next)) return 0;
    group(i, next - i, "");
    return next - i;
  }

  void closePrintable() {
    if (printableOpen_ && at() > printableBegin_) {
      EncodedRun run = makeRun(printableBegin_, at(), RunEncoding::QuotedPrintable);
      run.latin1 = printableLatin1_;
      out_.printableLines.push_back(run);
    }
    printableOpen_ = false;
  }

  std::string_view raw_;
  EncodedText out_;
  bool printable_ = false;
  bool printableLatin1_ = false;
  bool printableOpen_ = false;
  bool softBreakAtEnd_ = false;
  bool joinsNextLine_ = false;  // the line read last ended in a soft break
  uint32_t printableBegin_ = 0;
  size_t wordEnd_ = std::string_view::npos;
};

}  // namespace

namespace {

// Calls look(at) on each `c` in the text that two more bytes follow, until
// one returns true; most texts hold few of them, and memchr passes over the
// rest quickly.
template <typename Look>
bool anyAt(std::string_view text, char c, Look&& look) {
  if (text.size() < 3) return false;
  const char* data = text.data();
  const size_t last = text.size() - 2;  // positions before it have two bytes after them
  for (const void* found = std::memchr(data, c, last); found != nullptr;) {
    const auto at = static_cast<size_t>(static_cast<const char*>(found) - data);
    if (look(at)) return true;
    found = at + 1 < last ? std::memchr(data + at + 1, c, last - at - 1) : nullptr;
  }
  return false;
}

}  // namespace

bool mayHoldEncodedRuns(std::string_view text, bool jsonEscapes) {
  const char* data = text.data();
  // Of a control character ("%02d") it is none.
  if (anyAt(text, '%', [&](size_t at) {
        const char a = data[at + 1];
        return isJsonHexDigit(a) && isJsonHexDigit(data[at + 2]) && a != '0' && a != '1';
      })) {
    return true;
  }
  bool softBreak = false;
  // An encoded word, or a quoted-printable lead byte of a character beyond
  // ASCII; "x=10" and "amount=91.50" are code and numbers.
  if (anyAt(text, '=', [&](size_t at) {
        const char a = data[at + 1];
        const char b = data[at + 2];
        // A soft line break, as it stands or in a literal's raw content.
        softBreak = softBreak || a == '\n' || a == '\r' || (a == '\\' && (b == 'n' || b == 'r'));
        return (a == '?' && ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))) ||
               (a >= 'C' && a <= 'F' && isUpperHexDigit(b));
      })) {
    return true;
  }
  if (jsonEscapes && anyAt(text, '\\', [&](size_t at) {
        const char a = data[at + 1];
        return a == '"' || (a == 'u' && isJsonHexDigit(data[at + 2]));
      })) {
    return true;
  }
  // A quoted-printable body of ASCII only may still break a value with a
  // soft line break.
  return softBreak && (text.find("uoted-printable") != std::string_view::npos ||
                       text.find("UOTED-PRINTABLE") != std::string_view::npos);
}

bool mayHoldEncodedRunsInLiteral(std::string_view raw) {
  if (mayHoldEncodedRuns(raw, false)) return true;
  // "\\u00fc" in the literal is the text's \u escape. Its escaped quotes
  // ("\\\"") hide nothing but quotes and backslashes.
  const char* data = raw.data();
  return anyAt(raw, '\\', [&](size_t at) {
    return data[at + 1] == '\\' && data[at + 2] == 'u' && at + 3 < raw.size() && isJsonHexDigit(data[at + 3]);
  });
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    char utf8[4];
    out.append(utf8, appendUtf8Char(utf8, static_cast<unsigned char>(c)));
  }
  return out;
}

std::string utf8ToLatin1(std::string_view text) {
  std::string out;
  for (size_t k = 0; k < text.size();) {
    const auto lead = static_cast<unsigned char>(text[k]);
    const size_t length = std::min(utf8LengthOf(lead), text.size() - k);
    if (length == 2 && (lead == 0xC2 || lead == 0xC3)) {
      out.push_back(static_cast<char>((lead & 0x03) << 6 | (static_cast<unsigned char>(text[k + 1]) & 0x3F)));
    } else {
      out.append(text.substr(k, length));
    }
    k += length;
  }
  return out;
}

EncodedText readEncodedRuns(std::string_view text) { return Reader(text).read(); }

std::string readEncodedText(std::string_view text, int rounds) {
  std::string out(text);
  for (int round = 0; round < rounds && mayHoldEncodedRuns(out); ++round) {
    EncodedText read = readEncodedRuns(out);
    if (!read.holdsRuns()) break;
    out = std::move(read.text);
  }
  return out;
}

}  // namespace velmora
