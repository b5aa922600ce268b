#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "observe/json_string.h"

namespace velmora {

// Plain text often carries values in an encoding of their own: a file read
// of JSON written with \u escapes ("J\u00fcrgen", after a line number, a
// fence or a log prefix, in JSON Lines), a URL or a form body
// ("J%C3%BCrgen%20M%C3%BCller"), an e-mail's quoted-printable body
// ("J=C3=BCrgen", soft line breaks) and its headers' encoded words
// ("=?UTF-8?Q?J=C3=BCrgen?="). Such runs are read as their readers read
// them, so that detection, the rewrite and the egress guard see the
// values; kept bytes keep their spelling, and a replacement is written in
// the encoding of the run it stands in.

// Bytes of the read text spelled otherwise: from `readAt`, `readLength`
// bytes that the source spells as `rawLength` bytes from `rawAt`. A soft
// line break or an encoded word's frame reads as nothing.
struct EncodedGroup {
  uint32_t readAt = 0;
  uint32_t readLength = 0;
  uint32_t rawAt = 0;
  uint32_t rawLength = 0;
};

enum class RunEncoding : uint8_t { JsonEscapes, Percent, QuotedPrintable, EncodedWord };

// A stretch of the read text whose replacements are written in one
// encoding, with the choices its writer made.
struct EncodedRun {
  uint32_t begin = 0;  // in the read text
  uint32_t end = 0;
  RunEncoding encoding = RunEncoding::JsonEscapes;
  JsonSpelling json;          // of a line of escaped JSON
  bool lowerHex = false;      // percent escapes with lower-case hex digits
  bool plusForSpace = false;  // a query or form body that writes a space as "+"
  bool base64 = false;        // an encoded word in the B encoding
  bool latin1 = false;        // an e-mail's encoding of ISO-8859-1 bytes, not UTF-8
  uint32_t rawBegin = 0;      // an encoded word's payload in the source
  uint32_t rawEnd = 0;
};

struct EncodedText {
  std::string text;                  // as read
  std::vector<EncodedGroup> groups;  // in order
  // Per encoding, in order; runs of different encodings may nest (a URL in
  // a line of escaped JSON), the innermost's encoding is written.
  std::vector<EncodedRun> jsonLines;
  std::vector<EncodedRun> percentTokens;
  std::vector<EncodedRun> printableLines;
  std::vector<EncodedRun> words;

  // Whether anything reads otherwise than it is spelled.
  bool holdsRuns() const { return !groups.empty(); }
};

// Whether the text may hold an encoded run: cheap, and false for most
// texts. Without `jsonEscapes`, \u escapes are not looked for (a JSON
// literal's raw content is full of escapes of its own).
bool mayHoldEncodedRuns(std::string_view text, bool jsonEscapes = true);

// The same for the text a JSON literal's raw content decodes to, as far as
// the runs can hide a value (escaped quotes alone hide none).
bool mayHoldEncodedRunsInLiteral(std::string_view raw);

// The text with its encoded runs read; holds no runs (and no text) when
// nothing in it is encoded.
EncodedText readEncodedRuns(std::string_view text);

// Latin-1 bytes as UTF-8, and back where every character has a byte there
// (others keep their UTF-8 bytes).
std::string latin1ToUtf8(std::string_view bytes);
std::string utf8ToLatin1(std::string_view text);

// The text as read, or the text itself when nothing in it is encoded;
// with more `rounds`, what the reading shows encoded once more ("J\\u00fc"
// of JSON quoted in a log line, "%2540") is read again, as often.
std::string readEncodedText(std::string_view text, int rounds = 1);

}  // namespace velmora
