#include "protect/json_text_replace.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "observe/json_walker.h"

namespace velmora {
namespace {

constexpr size_t kJsonTextDepth = 64;

// Resolves the escapes of `raw` once, onto `decoded`, as decodeJsonString
// would; a backslash that starts no well-formed escape stands for itself.
void resolveOnce(std::string_view raw, std::string& decoded) {
  const size_t n = raw.size();
  const char* data = raw.data();
  size_t i = 0;
  while (i < n) {
    const void* backslash = std::memchr(data + i, '\\', n - i);
    const size_t stop = backslash != nullptr ? static_cast<size_t>(static_cast<const char*>(backslash) - data) : n;
    decoded.append(data + i, stop - i);
    i = stop;
    if (i == n) break;

    i += appendWholeEscape(data + i, n - i, decoded);
  }
}

// A replacement takes the escapes of what it replaces and, where its
// literal is known, those of the literal.
JsonSpelling spellingFor(std::string_view replaced, const LiteralSpellingAt* literalSpelling, uint64_t offset) {
  JsonSpelling own = jsonSpellingOf(replaced);
  if (literalSpelling == nullptr || !*literalSpelling) return own;
  const JsonSpelling literal = (*literalSpelling)(offset);
  return JsonSpelling{own.asciiOnly || literal.asciiOnly, own.asciiOnly ? own.upperHex : literal.upperHex,
                      own.escapedSlash || literal.escapedSlash};
}

// The spelling of what a replacement replaces in the JSON text `level`
// strings deep, with what that text has written so far.
JsonSpelling spellingAtLevel(std::string_view replaced, const JsonTextDepth& where, size_t level) {
  const JsonSpelling own = jsonSpellingOf(replaced);
  if (level >= 32) return own;
  const uint32_t bit = uint32_t{1} << level;
  const bool asciiOnly = (where.asciiOnly & bit) != 0;
  return JsonSpelling{own.asciiOnly || asciiOnly, own.asciiOnly ? own.upperHex : (where.upperHex & bit) != 0,
                      own.escapedSlash || (where.escapedSlash & bit) != 0};
}

// Writes a replacement for the bytes `replaced` spells, as deep in strings as
// `where` says: as a string's content at the innermost level, in the
// spelling the replaced bytes and that level's text have there, then as the
// content of each enclosing level's string in theirs.
void appendReplacement(std::string& out, std::string_view to, std::string_view replaced, const JsonTextDepth& where,
                       const LiteralSpellingAt* literalSpelling, uint64_t offset) {
  if (where.depth <= 1) {
    appendJsonString(out, to, spellingFor(replaced, literalSpelling, offset));
    return;
  }
  std::vector<std::string> spelled(where.depth - 1);
  std::string_view outer = replaced;
  for (std::string& level : spelled) {
    resolveOnce(outer, level);
    outer = level;
  }
  std::string text(to);
  for (size_t level = spelled.size(); level-- > 0;) {
    std::string written;
    appendJsonString(written, text, spellingAtLevel(spelled[level], where, level + 1));
    text = std::move(written);
  }
  appendJsonString(out, text, spellingFor(replaced, literalSpelling, offset));
}

// Held bytes that are their own spelling.
class PlainSink final : public MatchSink {
 public:
  PlainSink(std::string& out, uint64_t offset, const LiteralSpellingAt* literalSpelling)
      : out_(out), offset_(offset), literalSpelling_(literalSpelling) {}

  void keep(std::string_view held, size_t begin, size_t end) override { out_.append(held.substr(begin, end - begin)); }

  void replace(std::string_view held, size_t begin, size_t end, const PatternView& pattern) override {
    appendJsonString(out_, pattern.to, spellingFor(held.substr(begin, end - begin), literalSpelling_, offset_ + begin));
  }

 private:
  std::string& out_;
  uint64_t offset_;
  const LiteralSpellingAt* literalSpelling_;
};

// Held bytes decoded from `raw`: what the automaton keeps is copied as it
// was spelled, and each replacement takes the spelling of what it replaces.
class SpelledSink final : public MatchSink {
 public:
  SpelledSink(std::string& out, std::string_view raw, size_t rawEnd, const std::vector<JsonTextEscape>& escapes,
              const std::vector<JsonTextDepth>& depths, uint64_t offset, const LiteralSpellingAt* literalSpelling)
      : out_(out),
        raw_(raw),
        rawEnd_(rawEnd),
        escapes_(escapes),
        depths_(depths),
        offset_(offset),
        literalSpelling_(literalSpelling) {}

  void keep(std::string_view, size_t begin, size_t end) override {
    const auto [from, to] = rawRange(begin, end);
    out_.append(raw_.substr(from, to - from));
    written_ = to;
  }

  void replace(std::string_view, size_t begin, size_t end, const PatternView& pattern) override {
    const auto [from, to] = rawRange(begin, end);
    appendReplacement(out_, pattern.to, raw_.substr(from, to - from), depthAt(begin), literalSpelling_,
                      offset_ + from);
    written_ = to;
  }

  // The spelling written out so far.
  size_t written() const { return written_; }

 private:
  // Where decoded position `at` is spelled; the sink is asked in order, so
  // the escapes passed are passed for good. A position inside an escape's
  // bytes stands at the escape.
  size_t rawAt(size_t at) {
    while (next_ < escapes_.size() && escapes_[next_].decodedAt + escapes_[next_].decodedLength <= at) {
      shift_ += escapes_[next_].rawLength - escapes_[next_].decodedLength;
      ++next_;
    }
    if (next_ < escapes_.size() && escapes_[next_].decodedAt < at) at = escapes_[next_].decodedAt;
    return at + shift_;
  }

  // How many strings deep decoded position `at` stands, and how the texts
  // there spell; asked in order.
  const JsonTextDepth& depthAt(size_t at) {
    while (nextDepth_ < depths_.size() && depths_[nextDepth_].decodedAt <= at) depth_ = depths_[nextDepth_++];
    return depth_;
  }

  std::pair<size_t, size_t> rawRange(size_t begin, size_t end) {
    const size_t from = std::min(std::max(written_, rawAt(begin)), rawEnd_);
    const size_t to = std::min(std::max(from, rawAt(end)), rawEnd_);
    return {from, to};
  }

  std::string& out_;
  std::string_view raw_;
  size_t rawEnd_;
  const std::vector<JsonTextEscape>& escapes_;
  const std::vector<JsonTextDepth>& depths_;
  uint64_t offset_;
  const LiteralSpellingAt* literalSpelling_;
  size_t nextDepth_ = 0;  // the first depth change not yet passed
  JsonTextDepth depth_;
  size_t next_ = 0;   // the first escape not yet passed
  size_t shift_ = 0;  // raw bytes beyond decoded ones over the escapes passed
  size_t written_ = 0;
};

void resetJsonText(MatchState& match, JsonTextState& state) {
  const uint64_t replacements = match.replacements;
  match = MatchState{};
  match.replacements = replacements;
  std::string decoded = std::move(state.decoded);
  state = JsonTextState{};
  state.decoded = std::move(decoded);
  state.decoded.clear();
}

std::string feedJsonText(const RestoreAutomaton& automaton, MatchState& match, JsonTextState& state,
                         std::string_view piece, bool final, const LiteralSpellingAt* literalSpelling) {
  std::string out;
  const size_t heldBefore = match.pending.size();

  // A piece without escapes after held bytes without any: the common case,
  // scanned as plain text.
  if (!state.mapped && state.cutShort.empty() && state.reader.shallow() &&
      piece.find('\\') == std::string_view::npos) {
    out.reserve(heldBefore + piece.size());
    PlainSink sink(out, state.offset, literalSpelling);
    automaton.scan(match, piece, final, sink);
    state.offset += heldBefore + piece.size() - match.pending.size();
    if (final) {
      out += match.pending;
      resetJsonText(match, state);
    } else {
      state.reader.skipPlain(piece);
    }
    return out;
  }

  if (!state.mapped) {
    state.raw.assign(match.pending);
    state.escapes.clear();
    state.depths.clear();
    state.mapped = true;
  }
  // The spelling of the held bytes, then of what is new. Nothing held: the
  // piece is decoded where it lies.
  const size_t decodeFrom = state.raw.size();
  std::string_view raw = piece;
  if (!state.raw.empty() || !state.cutShort.empty()) {
    state.raw += state.cutShort;
    state.raw += piece;
    state.cutShort.clear();
    raw = state.raw;
  }
  state.decoded.clear();
  const size_t rawEnd =
      state.reader.read(raw, decodeFrom, final, state.decoded, &state.escapes, &state.depths, heldBefore);

  out.reserve(raw.size());
  SpelledSink sink(out, raw, rawEnd, state.escapes, state.depths, state.offset, literalSpelling);
  automaton.scan(match, state.decoded, final, sink);
  const size_t cut = heldBefore + state.decoded.size() - match.pending.size();
  const size_t written = sink.written();

  if (final) {
    out.append(raw.substr(written));
    resetJsonText(match, state);
    return out;
  }
  // What stays held keeps its spelling, and the escapes in it their place.
  std::erase_if(state.escapes, [cut](const JsonTextEscape& e) { return e.decodedAt < cut; });
  for (JsonTextEscape& e : state.escapes) e.decodedAt -= static_cast<uint32_t>(cut);
  JsonTextDepth depthAtCut;
  for (const JsonTextDepth& d : state.depths) {
    if (d.decodedAt <= cut) depthAtCut = d;
  }
  std::erase_if(state.depths, [cut](const JsonTextDepth& d) { return d.decodedAt <= cut; });
  for (JsonTextDepth& d : state.depths) d.decodedAt -= static_cast<uint32_t>(cut);
  if (depthAtCut.depth != 1 || depthAtCut.asciiOnly != 0 || depthAtCut.upperHex != 0 || depthAtCut.escapedSlash != 0) {
    depthAtCut.decodedAt = 0;
    state.depths.insert(state.depths.begin(), depthAtCut);
  }
  state.cutShort.assign(raw.substr(rawEnd));
  if (raw.data() == state.raw.data()) {
    state.raw.resize(rawEnd);
    state.raw.erase(0, written);
  } else {
    state.raw.assign(raw.substr(written, rawEnd - written));
  }
  state.offset += written;
  if (state.escapes.empty() && state.depths.empty() && state.cutShort.empty()) {
    // Held bytes without escapes, in no nested string, are their own
    // spelling again.
    state.mapped = false;
    state.raw.clear();
  }
  return out;
}

}  // namespace

std::string replaceInJsonText(const RestoreAutomaton& automaton, MatchState& match, JsonTextState& state,
                              std::string_view piece) {
  return feedJsonText(automaton, match, state, piece, false, nullptr);
}

std::string finishJsonText(const RestoreAutomaton& automaton, MatchState& match, JsonTextState& state) {
  return feedJsonText(automaton, match, state, {}, true, nullptr);
}

std::string heldJsonText(const MatchState& match, const JsonTextState& state) {
  return (state.mapped ? state.raw : match.pending) + state.cutShort;
}

std::string replaceInWholeJsonText(const RestoreAutomaton& automaton, std::string_view text, uint64_t* replacements,
                                   const LiteralSpellingAt* literalSpelling) {
  MatchState match;
  std::string out = replaceInWholeJsonText(automaton, text, match, literalSpelling);
  if (replacements != nullptr) *replacements += match.replacements;
  return out;
}

std::string replaceInWholeJsonText(const RestoreAutomaton& automaton, std::string_view text, MatchState& match,
                                   const LiteralSpellingAt* literalSpelling) {
  JsonTextState state;
  return feedJsonText(automaton, match, state, text, true, literalSpelling);
}

std::string resolveJsonTextEscapes(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  // Most JSON texts hold none in their strings: one pass reads those.
  if (!readFlatJsonText(text, decoded)) NestedJsonReader().read(text, 0, true, decoded, nullptr, nullptr, 0);
  return decoded;
}

LiteralSpellingAt spellingOfLiteralsIn(std::string_view text) {
  struct Spelled {
    size_t begin = 0;
    size_t end = 0;
    JsonSpelling spelling;
  };
  // Walked on the first replacement only: most texts have none.
  auto spelled = std::make_shared<std::optional<std::vector<Spelled>>>();
  return [text, spelled](uint64_t offset) {
    if (!*spelled) {
      std::vector<Spelled>& list = spelled->emplace();
      const auto note = [&](const std::vector<PathStep>&, StringSpan span) {
        const std::string_view raw = text.substr(span.begin, span.end - span.begin);
        if (raw.find('\\') == std::string_view::npos) return;
        const JsonSpelling spelling = jsonSpellingOf(raw);
        if (spelling.asciiOnly || spelling.escapedSlash) list.push_back({span.begin, span.end, spelling});
      };
      walkJsonStrings(text, note, note, kJsonTextDepth);
      // Member names come before their values, so the list is in text order.
    }
    const std::vector<Spelled>& list = **spelled;
    const auto after = std::upper_bound(list.begin(), list.end(), offset,
                                        [](uint64_t at, const Spelled& s) { return at < s.begin; });
    if (after == list.begin() || offset >= std::prev(after)->end) return JsonSpelling{};
    return std::prev(after)->spelling;
  };
}

bool holdsJsonText(FieldPolicy policy, std::string_view text) {
  if (policy != FieldPolicy::NestedJson) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return false;
  }
  return walkJsonStrings(text, [](const std::vector<PathStep>&, StringSpan) {}, kJsonTextDepth);
}

}  // namespace velmora
