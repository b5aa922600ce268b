#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// Most bodies a provider sends are plain JSON: printable ASCII strings without
// escapes, short integers. For such text the events of the library's strict
// SAX parser are easy to give without its per-byte input machinery.
enum class PlainParse { Parsed, NotPlain };

// Feeds `sax` exactly the events nlohmann's strict parse would for `text`,
// provided the text is plain: strings of bytes 0x20-0x7F without escapes,
// integers of at most 18 digits, nesting up to 64 deep, no byte order mark.
// Anything else, invalid text included, answers NotPlain, possibly after some
// events: the caller then starts over with a fresh handler and the library.
// A handler that refuses an event also gives NotPlain.
template <typename Sax>
PlainParse saxParsePlain(std::string_view text, Sax& sax) {
  constexpr int kMaxDepth = 64;
  constexpr auto kUnknownSize = static_cast<std::size_t>(-1);
  char open[kMaxDepth];
  int depth = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  std::string scratch;

  const auto skipSpace = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // The content of the string opening at text[i] into scratch; i past it.
  // Escapes and bytes past 0x7F never get here: the scan below refuses them first.
  const auto readString = [&] {
    const std::size_t from = ++i;
    while (i < n) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') {
        scratch.assign(text.data() + from, i - from);
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      ++i;
    }
    return false;
  };
  const auto literal = [&](std::string_view word) {
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  const auto readNumber = [&] {
    const bool negative = text[i] == '-';
    if (negative) ++i;
    const std::size_t from = i;
    uint64_t value = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') value = value * 10 + static_cast<uint64_t>(text[i++] - '0');
    const std::size_t digits = i - from;
    if (digits == 0 || digits > 18 || (digits > 1 && text[from] == '0')) return false;
    if (i < n && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return false;
    return negative ? sax.number_integer(-static_cast<int64_t>(value))
                    : sax.number_unsigned(value);
  };

  // Escapes and non-ASCII bytes are settled before any event, so that text
  // which is not plain costs one quick pass, not a half parse.
  for (const char c : text) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return PlainParse::NotPlain;
  }

  skipSpace();
  for (;;) {
    // A value is due at text[i].
    if (i >= n) return PlainParse::NotPlain;
    bool ok = true;
    bool opened = false;
    switch (text[i]) {
      case '{':
      case '[':
        if (depth == kMaxDepth) return PlainParse::NotPlain;
        if (!(text[i] == '{' ? sax.start_object(kUnknownSize) : sax.start_array(kUnknownSize))) {
          return PlainParse::NotPlain;
        }
        open[depth++] = text[i++];
        opened = true;
        break;
      case '"':
        ok = readString() && sax.string(scratch);
        break;
      case 't':
        ok = literal("true") && sax.boolean(true);
        break;
      case 'f':
        ok = literal("false") && sax.boolean(false);
        break;
      case 'n':
        ok = literal("null") && sax.null();
        break;
      default:
        ok = (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) && readNumber();
    }
    if (!ok) return PlainParse::NotPlain;

    // Punctuation up to the next value due.
    enum class Due { After, Key, KeyOrClose, ValueOrClose };
    Due due = !opened ? Due::After : open[depth - 1] == '{' ? Due::KeyOrClose : Due::ValueOrClose;
    for (;;) {
      skipSpace();
      if (due == Due::Key || due == Due::KeyOrClose) {
        if (due == Due::Key || i >= n || text[i] != '}') {
          if (i >= n || text[i] != '"' || !readString() || !sax.key(scratch)) return PlainParse::NotPlain;
          skipSpace();
          if (i >= n || text[i] != ':') return PlainParse::NotPlain;
          ++i;
          skipSpace();
          break;
        }
      } else if (due == Due::ValueOrClose && (i >= n || text[i] != ']')) {
        break;
      }
      // After a value, or at the bracket closing an empty container.
      if (depth == 0) return i == n ? PlainParse::Parsed : PlainParse::NotPlain;
      if (i >= n) return PlainParse::NotPlain;
      const char c = text[i];
      const char top = open[depth - 1];
      if (c == ',') {
        ++i;
        if (top == '{') {
          due = Due::Key;
          continue;
        }
        skipSpace();
        break;
      }
      if ((c == '}' && top == '{' && sax.end_object()) || (c == ']' && top == '[' && sax.end_array())) {
        ++i;
        --depth;
        due = Due::After;
        continue;
      }
      return PlainParse::NotPlain;
    }
  }
}

// Feeds a handler from `make` the events of nlohmann's strict parse of `text`:
// through saxParsePlain when the text is plain, else through the library with
// a second handler from `make`, which must start over from nothing. True when
// the text is valid JSON.
template <typename MakeSax>
bool saxParseStrict(std::string_view text, MakeSax make) {
  {
    auto plain = make();
    if (saxParsePlain(text, plain) == PlainParse::Parsed) return true;
  }
  auto sax = make();
  return nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
}

}  // namespace velmora
