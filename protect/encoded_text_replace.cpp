#include "protect/encoded_text_replace.h"

#include <algorithm>
#include <vector>

#include "observe/json_string.h"
#include "observe/json_walker.h"

namespace velmora {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void appendHexEscape(std::string& out, char mark, unsigned char byte, bool lower) {
  const char* digits = lower ? kLowerHex : kUpperHex;
  out += mark;
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

std::string base64Of(std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[k + 1])) << 8 |
                       static_cast<unsigned char>(bytes[k + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[v >> shift & 0x3F];
  }
  if (k < bytes.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])) << 16;
    if (k + 1 < bytes.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[k + 1])) << 8;
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += k + 1 < bytes.size() ? kAlphabet[v >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// The innermost run of each encoding around a read position; asked in order.
class RunCursor {
 public:
  explicit RunCursor(const std::vector<EncodedRun>& runs) : runs_(runs) {}

  const EncodedRun* at(size_t pos) {
    while (next_ < runs_.size() && runs_[next_].end <= pos) ++next_;
    if (next_ < runs_.size() && runs_[next_].begin <= pos && pos < runs_[next_].end) return &runs_[next_];
    return nullptr;
  }

 private:
  const std::vector<EncodedRun>& runs_;
  size_t next_ = 0;
};

class EncodedSink final : public MatchSink {
 public:
  EncodedSink(std::string& out, std::string_view raw, const EncodedText& read)
      : out_(out),
        raw_(raw),
        read_(read),
        words_(read.words),
        tokens_(read.percentTokens),
        printable_(read.printableLines),
        json_(read.jsonLines) {}

  void keep(std::string_view, size_t begin, size_t end) override {
    while (begin < end) {
      const EncodedRun* word = base64WordFrom(begin);
      if (word != nullptr && word->begin <= begin) {
        const size_t stop = std::min<size_t>(end, word->end);
        wordText_.append(std::string_view(read_.text).substr(begin, stop - begin));
        begin = stop;
        if (begin == word->end) flushWord(*word);
        continue;
      }
      const size_t stop = word != nullptr ? std::min<size_t>(end, word->begin) : end;
      copyTo(rawStop(stop));
      begin = stop;
    }
  }

  void replace(std::string_view, size_t begin, size_t end, const PatternView& pattern) override {
    const EncodedRun* word = words_.at(begin);
    if (word != nullptr && word->base64 && end <= word->end) {
      // The word's payload is written anew once it is whole.
      wordText_.append(pattern.to);
      if (end == word->end) flushWord(*word);
      return;
    }
    copyTo(rawStart(begin));
    appendInRunEncoding(out_, pattern.to, runAt(begin));
    keepLineBreaksWithin(begin, end);
    written_ = std::max(written_, rawStop(end));
  }

  // The rest of the spelling once the scan is done.
  void finish() {
    if (!wordText_.empty()) {
      if (const EncodedRun* word = base64WordFrom(read_.text.size() - 1)) flushWord(*word);
    }
    copyTo(raw_.size());
  }

 private:
  // The first B-encoded word that ends after `pos`; asked in order.
  const EncodedRun* base64WordFrom(size_t pos) {
    const std::vector<EncodedRun>& words = read_.words;
    while (nextWord_ < words.size() && (words[nextWord_].end <= pos || !words[nextWord_].base64)) ++nextWord_;
    return nextWord_ < words.size() ? &words[nextWord_] : nullptr;
  }

  const EncodedRun* runAt(size_t pos) {
    if (const EncodedRun* word = words_.at(pos)) return word;
    if (const EncodedRun* token = tokens_.at(pos)) return token;
    if (const EncodedRun* line = printable_.at(pos)) return line;
    return json_.at(pos);
  }

  void copyTo(size_t rawPos) {
    if (rawPos <= written_) return;
    out_.append(raw_.substr(written_, rawPos - written_));
    written_ = rawPos;
  }

  void flushWord(const EncodedRun& word) {
    copyTo(word.rawBegin);
    out_ += base64Of(word.latin1 ? utf8ToLatin1(wordText_) : wordText_);
    wordText_.clear();
    written_ = std::max<size_t>(written_, word.rawEnd);
  }

  // A value a soft line break splits keeps the break, and the line number
  // a viewer put after it, behind its replacement: the lines stay as they
  // were.
  void keepLineBreaksWithin(size_t begin, size_t end) {
    const auto& groups = read_.groups;
    auto it = std::partition_point(groups.begin(), groups.end(),
                                   [&](const EncodedGroup& g) { return g.readAt <= begin; });
    for (; it != groups.end() && it->readAt < end; ++it) {
      const std::string_view spelled = raw_.substr(it->rawAt, it->rawLength);
      if (it->readLength == 0 && spelled.find('\n') != std::string_view::npos) out_.append(spelled);
    }
  }

  // Where a range that begins at read position `pos` begins in the
  // spelling: past what reads as nothing there (a soft line break, an
  // encoded word's frame), at the start of an escape it begins inside.
  size_t rawStart(size_t pos) const {
    const auto& groups = read_.groups;
    const auto next = std::partition_point(groups.begin(), groups.end(), [&](const EncodedGroup& g) {
      return g.readAt + g.readLength <= pos;
    });
    if (next != groups.end() && next->readAt < pos) return next->rawAt;
    return spelledAfter(next, pos);
  }

  // Where a range that ends at read position `pos` ends in the spelling:
  // before what reads as nothing there, after an escape it ends inside.
  size_t rawStop(size_t pos) const {
    const auto& groups = read_.groups;
    const auto next = std::partition_point(groups.begin(), groups.end(), [&](const EncodedGroup& g) {
      return g.readAt + g.readLength <= pos && !(g.readLength == 0 && g.readAt == pos);
    });
    if (next != groups.end() && next->readAt < pos) return next->rawAt + next->rawLength;
    return spelledAfter(next, pos);
  }

  // The spelling of `pos`, the groups before `next` passed.
  size_t spelledAfter(std::vector<EncodedGroup>::const_iterator next, size_t pos) const {
    if (next == read_.groups.begin()) return pos;
    const EncodedGroup& last = *std::prev(next);
    return last.rawAt + last.rawLength + (pos - (last.readAt + last.readLength));
  }

  std::string& out_;
  std::string_view raw_;
  const EncodedText& read_;
  RunCursor words_;
  RunCursor tokens_;
  RunCursor printable_;
  RunCursor json_;
  size_t nextWord_ = 0;
  std::string wordText_;  // the read text of a B-encoded word so far, replacements made
  size_t written_ = 0;    // the spelling written out so far
};

}  // namespace

void appendInRunEncoding(std::string& out, std::string_view text, const EncodedRun* run) {
  if (run == nullptr) {
    out.append(text);
    return;
  }
  const std::string bytes = run->latin1 ? utf8ToLatin1(text) : std::string();
  for (const char ch : run->latin1 ? std::string_view(bytes) : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (run->encoding) {
      case RunEncoding::Percent:
        if (isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
          out += ch;
        } else if (c == ' ' && run->plusForSpace) {
          out += '+';
        } else {
          appendHexEscape(out, '%', c, run->lowerHex);
        }
        break;
      case RunEncoding::QuotedPrintable:
        if (c >= 0x20 && c < 0x7F && c != '=') {
          out += ch;
        } else {
          appendHexEscape(out, '=', c, false);
        }
        break;
      case RunEncoding::EncodedWord:
        if (isAsciiAlnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
          out += ch;
        } else if (c == ' ') {
          out += '_';
        } else {
          appendHexEscape(out, '=', c, false);
        }
        break;
      case RunEncoding::JsonEscapes:
        appendJsonString(out, text, run->json);
        return;
    }
  }
}

std::string replaceInEncodedText(const RestoreAutomaton& automaton, std::string_view raw, const EncodedText& read,
                                 MatchState& match) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 8);
  EncodedSink sink(out, raw, read);
  automaton.scan(match, read.text, true, sink);
  sink.finish();
  return out;
}

std::string replaceInEncodedStrings(const RestoreAutomaton& automaton, std::string_view jsonText, MatchState& match) {
  constexpr size_t kDepth = 64;
  std::vector<std::string> contents;
  std::vector<StringSpan> spans;
  const auto visit = [&](const std::vector<PathStep>&, StringSpan span) {
    const std::string_view raw = jsonText.substr(span.begin, span.end - span.begin);
    DecodedJsonString decoded = decodeJsonString(raw, false);
    if (!decoded.valid || !mayHoldEncodedRuns(decoded.text)) return;
    // A JSON text in the string is the reader of JSON texts' to rewrite.
    const size_t first = decoded.text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (decoded.text[first] == '{' || decoded.text[first] == '[')) return;
    const EncodedText read = readEncodedRuns(decoded.text);
    if (!read.holdsRuns()) return;
    MatchState own;
    own.used = match.used;
    own.overlapped = match.overlapped;
    std::string rewritten = replaceInEncodedText(automaton, decoded.text, read, own);
    match.replacements += own.replacements;
    match.overlaps += own.overlaps;
    if (own.replacements == 0) return;
    std::string content;
    appendJsonString(content, rewritten, jsonSpellingOf(raw));
    contents.push_back(std::move(content));
    spans.push_back(span);
  };
  walkJsonStrings(jsonText, visit, visit, kDepth);
  if (spans.empty()) return std::string(jsonText);
  // Member names come before their values: the spans are in text order.
  std::string out;
  size_t at = 0;
  for (size_t k = 0; k < spans.size(); ++k) {
    out.append(jsonText.substr(at, spans[k].begin - at));
    out += contents[k];
    at = spans[k].end;
  }
  out.append(jsonText.substr(at));
  return out;
}

}  // namespace velmora
