#include "detect/tokenizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace velmora {

namespace {

using nlohmann::json;

// Real vocabularies stay far below this; an id beyond it would only make the
// id-indexed text table huge.
constexpr int32_t kMaxVocabularyId = (1 << 22) - 1;

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

uint64_t pairKey(int32_t left, int32_t right) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

size_t codePointLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// A vocabulary id as the file gives it: an integer keeps its low 32 bits, a
// fraction is cut toward zero, true and false are 1 and 0; anything else is
// the JSON library's type error.
int32_t readId(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    if (!(number >= INT32_MIN && number <= INT32_MAX)) return -1;
    return static_cast<int32_t>(number);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(value.get<uint64_t>()));
}

// An open-addressing table from 64-bit keys, sized once for everything it
// will hold: one multiply and usually one probe per look-up, where the merge
// and code-point look-ups of encode spend their time.
template <typename Value>
class FlatTable {
 public:
  explicit FlatTable(size_t capacity = 0) {
    unsigned bits = 1;
    while ((size_t{1} << bits) < capacity * 2) ++bits;
    shift_ = 64 - bits;
    slots_.assign(size_t{1} << bits, {kEmpty, Value{}});
  }

  // Adds the pair unless the key is already there; the table must have room.
  void tryEmplace(uint64_t key, const Value& value) {
    for (size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].first == key) return;
      if (slots_[i].first == kEmpty) {
        slots_[i] = {key, value};
        return;
      }
    }
  }

  const Value* find(uint64_t key) const {
    if (key == kEmpty) return nullptr;
    for (size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].first == key) return &slots_[i].second;
      if (slots_[i].first == kEmpty) return nullptr;
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // no stored key is all ones
  size_t slotOf(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }

  std::vector<std::pair<uint64_t, Value>> slots_;
  unsigned shift_ = 63;
};

// The bytes of one code point (at most four) and their count as one key.
uint64_t codePointKey(std::string_view bytes) {
  uint64_t key = static_cast<uint64_t>(bytes.size()) << 32;
  for (size_t i = 0; i < bytes.size(); ++i) key |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return key;
}

// A merge's rank and the id of the merged token (-1 when the joined text is
// no token, which ends the merging of a word).
struct Merge {
  int32_t rank = -1;
  int32_t merged = -1;
};

}  // namespace

struct Tokenizer::State {
  std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>> vocabulary;
  std::vector<std::string> tokenTexts;
  FlatTable<Merge> merges;  // by pair key
  // What encode appends for a code point of one byte: its token, else its
  // byte token, else the unk token.
  std::array<int32_t, 256> singleBytes{};
  FlatTable<int32_t> codePoints;  // tokens of two to four bytes, by codePointKey
  std::array<int32_t, 256> byteTokens{};
  int32_t bos = -1;
  int32_t eos = -1;
  int32_t unk = -1;
  int32_t marker = -1;

  int32_t idOf(std::string_view text) const {
    const auto found = vocabulary.find(text);
    return found == vocabulary.end() ? -1 : found->second;
  }

  // Merges the word that makes up the tokens from `first` on, in place.
  // `ranks` is scratch space: the merge of each adjacent pair of the word.
  void mergeWord(std::vector<TokenSpan>& tokens, size_t first, std::vector<Merge>& ranks) const;

  Merge mergeOf(const TokenSpan& left, const TokenSpan& right) const {
    const Merge* found = merges.find(pairKey(left.id, right.id));
    return found == nullptr ? Merge{} : *found;
  }
};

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
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("tokenizer: cannot open " + path);
  const json document = json::parse(in, nullptr, false);
  if (document.is_discarded()) throw std::runtime_error("tokenizer: " + path + " is not valid JSON");

  // The library's own type errors for a document or model of the wrong kind.
  const json model = document.is_object() ? document.value("model", json()) : document["model"];
  const json type = model.value("type", json());
  const std::string typeName = type.is_null() ? std::string() : type.get<std::string>();
  if (typeName != "BPE") {
    throw std::runtime_error("tokenizer: only BPE is supported, got '" + (type.is_null() ? "(none)" : typeName) +
                             "'");
  }
  if (!model.contains("vocab") || !model["vocab"].is_object()) {
    throw std::runtime_error("tokenizer: " + path + " has no vocabulary object (model.vocab)");
  }
  if (!model.contains("merges") || !model["merges"].is_array()) {
    throw std::runtime_error("tokenizer: " + path + " has no merge list (model.merges)");
  }

  auto state = std::make_unique<State>();
  int32_t largest = 0;
  for (const auto& [text, value] : model["vocab"].items()) {
    const int32_t id = readId(value);
    if (id < 0 || id > kMaxVocabularyId) {
      throw std::runtime_error("tokenizer: " + path + " gives the token '" + text + "' an id out of range");
    }
    state->vocabulary[text] = id;
    largest = std::max(largest, id);
  }
  state->tokenTexts.assign(static_cast<size_t>(largest) + 1, std::string());
  for (const auto& [text, id] : state->vocabulary) state->tokenTexts[static_cast<size_t>(id)] = text;

  state->codePoints = FlatTable<int32_t>(state->vocabulary.size());
  for (const auto& [text, id] : state->vocabulary) {
    if (text.size() >= 2 && text.size() <= 4) state->codePoints.tryEmplace(codePointKey(text), id);
  }

  const json& merges = model["merges"];
  state->merges = FlatTable<Merge>(merges.size());
  int32_t rank = 0;
  for (const json& entry : merges) {
    std::string left;
    std::string right;
    if (entry.is_string()) {
      const std::string& both = entry.get_ref<const std::string&>();
      const size_t space = both.find(' ');
      if (space == std::string::npos) continue;
      left = both.substr(0, space);
      right = both.substr(space + 1);
    } else if (entry.is_array() && entry.size() == 2) {
      left = entry[0].get<std::string>();
      right = entry[1].get<std::string>();
    } else {
      continue;
    }
    const int32_t leftId = state->idOf(left);
    const int32_t rightId = state->idOf(right);
    if (leftId < 0 || rightId < 0) continue;
    const int32_t merged = state->idOf(state->tokenTexts[static_cast<size_t>(leftId)] +
                                       state->tokenTexts[static_cast<size_t>(rightId)]);
    state->merges.tryEmplace(pairKey(leftId, rightId), Merge{rank, merged});
    ++rank;
  }

  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    state->byteTokens[static_cast<size_t>(b)] = state->idOf(name);
  }
  const std::string unkText = model.contains("unk_token") ? model["unk_token"].get<std::string>() : "<unk>";
  state->unk = state->idOf(unkText);
  for (int b = 0; b < 256; ++b) {
    const int32_t id = state->idOf(std::string(1, static_cast<char>(b)));
    const int32_t byteToken = state->byteTokens[static_cast<size_t>(b)];
    state->singleBytes[static_cast<size_t>(b)] = id >= 0 ? id : byteToken >= 0 ? byteToken : state->unk;
  }
  state->marker = state->idOf(kWordMarker);
  state->bos = state->idOf("<bos>");
  state->eos = state->idOf("<eos>");
  if (state->bos < 0 || state->eos < 0) {
    throw std::runtime_error("tokenizer: <bos>/<eos> missing; this checkpoint's template requires both");
  }
  return Tokenizer(std::move(state));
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
