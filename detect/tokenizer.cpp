#include "detect/tokenizer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "detect/bundle_file.h"
#include "detect/json_scanner.h"
#include "detect/tokenizer_state.h"

namespace velmora {

namespace {

size_t codePointLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// The rank of every adjacent pair is kept, so that a merge only looks up the
// two pairs it changes instead of rescanning the word.
void Tokenizer::State::mergeWord(std::vector<TokenSpan>& tokens, size_t first, std::vector<Merge>& ranks) const {
  if (tokens.size() < first + 2) return;
  TokenSpan* word = tokens.data() + first;
  size_t size = tokens.size() - first;
  ranks.resize(size - 1);
  // The lowest rank; the leftmost pair among equal ones.
  size_t best = size;
  const auto consider = [&](size_t i) {
    if (ranks[i].rank >= 0 && (best == size || ranks[i].rank < ranks[best].rank)) best = i;
  };
  for (size_t i = 0; i + 1 < size; ++i) {
    ranks[i] = mergeOf(word[i], word[i + 1]);
    consider(i);
  }
  while (best != size && ranks[best].merged >= 0) {
    word[best] = TokenSpan{ranks[best].merged, word[best].start, word[best + 1].end};
    std::copy(word + best + 2, word + size, word + best + 1);
    std::copy(ranks.begin() + static_cast<std::ptrdiff_t>(best) + 1, ranks.begin() + static_cast<std::ptrdiff_t>(size) - 1,
              ranks.begin() + static_cast<std::ptrdiff_t>(best));
    --size;
    if (best > 0) ranks[best - 1] = mergeOf(word[best - 1], word[best]);
    if (best + 1 < size) ranks[best] = mergeOf(word[best], word[best + 1]);
    best = size;
    for (size_t i = 0; i + 1 < size; ++i) consider(i);
  }
  tokens.resize(first + size);
}

std::vector<size_t> utf8CodePointOffsets(std::string_view text) {
  std::vector<size_t> offsets(text.size() + 1);
  size_t* out = offsets.data();
  size_t at = 0;
  while (at < text.size()) {
    // A run of ASCII is one offset per byte.
    size_t end = at;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    for (; at < end; ++at) *out++ = at;
    if (at == text.size()) break;
    *out++ = at;
    at += codePointLength(static_cast<unsigned char>(text[at]));
  }
  *out++ = text.size();
  offsets.resize(static_cast<size_t>(out - offsets.data()));
  return offsets;
}

Tokenizer Tokenizer::load(const std::string& path) {
  const LargeText file = readLargeBundleFile(path, kMaxTokenizerBytes);
  try {
    return Tokenizer(readTokenizer(file.text()));
  } catch (const JsonScanError& e) {
    throw BundleFileError(path, e.what());
  } catch (const TokenizerFileError& e) {
    throw BundleFileError(path, e.what());
  }
}

Tokenizer::Tokenizer() = default;
Tokenizer::Tokenizer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&& other) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&& other) noexcept = default;

int32_t Tokenizer::bosId() const { return state_ ? state_->bos : -1; }
int32_t Tokenizer::eosId() const { return state_ ? state_->eos : -1; }

std::vector<TokenSpan> Tokenizer::encode(std::string_view text) const {
  std::vector<TokenSpan> tokens;
  if (!state_ || text.empty()) return tokens;
  const State& s = *state_;
  // Every byte yields at most one token, and the first word's marker one
  // more, so the result never moves while it grows.
  tokens.reserve(text.size() + 1);
  std::vector<Merge> ranks;

  // The current word is the tokens from wordStart on; it is merged in place.
  size_t wordStart = 0;
  if (s.marker >= 0) tokens.push_back({s.marker, 0, 0});
  size_t k = 0;  // the code point at `at`
  for (size_t at = 0; at < text.size(); ++k) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead == ' ') {
      ++at;
      s.mergeWord(tokens, wordStart, ranks);
      wordStart = tokens.size();
      if (s.marker >= 0) tokens.push_back({s.marker, k, k + 1});
      continue;
    }
    // Code point k, the last one cut short at the end of the text.
    const size_t length = lead < 0x80 ? 1 : std::min(codePointLength(lead), text.size() - at);
    if (length == 1) {
      ++at;
      tokens.push_back({s.singleBytes[lead], k, k + 1});
      continue;
    }
    const std::string_view bytes = text.substr(at, length);
    at += length;
    if (const int32_t* id = s.codePoints.find(codePointKey(bytes))) {
      tokens.push_back({*id, k, k + 1});
      continue;
    }
    for (const char byte : bytes) {
      const int32_t id = s.byteTokens[static_cast<unsigned char>(byte)];
      tokens.push_back({id >= 0 ? id : s.unk, k, k + 1});
    }
  }
  s.mergeWord(tokens, wordStart, ranks);
  return tokens;
}

}  // namespace velmora
