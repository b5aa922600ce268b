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

}  // namespace

struct Tokenizer::State {
  std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>> vocabulary;
  std::vector<std::string> tokenTexts;
  // Pair key -> the merge's rank and the id of the merged token (-1 when the
  // joined text is no token, which ends the merging of a word).
  std::unordered_map<uint64_t, std::pair<int32_t, int32_t>> merges;
  std::array<int32_t, 256> byteTokens{};
  int32_t bos = -1;
  int32_t eos = -1;
  int32_t unk = -1;
  int32_t marker = -1;

  int32_t idOf(std::string_view text) const {
    const auto found = vocabulary.find(text);
    return found == vocabulary.end() ? -1 : found->second;
  }

  void mergeWord(std::vector<TokenSpan>& word) const;
};

void Tokenizer::State::mergeWord(std::vector<TokenSpan>& word) const {
  while (word.size() >= 2) {
    size_t best = word.size();
    int32_t bestRank = 0;
    int32_t merged = -1;
    for (size_t i = 0; i + 1 < word.size(); ++i) {
      const auto found = merges.find(pairKey(word[i].id, word[i + 1].id));
      if (found == merges.end()) continue;
      if (best == word.size() || found->second.first < bestRank) {
        best = i;
        bestRank = found->second.first;
        merged = found->second.second;
      }
    }
    if (best == word.size() || merged < 0) return;
    word[best] = TokenSpan{merged, word[best].start, word[best + 1].end};
    word.erase(word.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
}

std::vector<size_t> utf8CodePointOffsets(std::string_view text) {
  std::vector<size_t> offsets;
  offsets.reserve(text.size() + 1);
  size_t at = 0;
  while (at < text.size()) {
    offsets.push_back(at);
    at += codePointLength(static_cast<unsigned char>(text[at]));
  }
  offsets.push_back(text.size());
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

  int32_t rank = 0;
  for (const json& entry : model["merges"]) {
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
    state->merges.try_emplace(pairKey(leftId, rightId), rank, merged);
    ++rank;
  }

  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    state->byteTokens[static_cast<size_t>(b)] = state->idOf(name);
  }
  const std::string unkText = model.contains("unk_token") ? model["unk_token"].get<std::string>() : "<unk>";
  state->unk = state->idOf(unkText);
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
  size_t n = 0;
  for (size_t at = 0; at < text.size(); at += codePointLength(static_cast<unsigned char>(text[at]))) ++n;
  tokens.reserve(n / 2 + 4);

  std::vector<TokenSpan> word;
  const auto flush = [&] {
    if (word.empty()) return;
    s.mergeWord(word);
    tokens.insert(tokens.end(), word.begin(), word.end());
    word.clear();
  };
  if (s.marker >= 0) word.push_back({s.marker, 0, 0});
  size_t at = 0;
  for (size_t k = 0; k < n; ++k) {
    // Code point k, the last one cut short at the end of the text.
    const size_t length = std::min(codePointLength(static_cast<unsigned char>(text[at])), text.size() - at);
    const std::string_view bytes = text.substr(at, length);
    at += length;
    if (bytes == " ") {
      flush();
      if (s.marker >= 0) word.push_back({s.marker, k, k + 1});
      continue;
    }
    if (const int32_t id = s.idOf(bytes); id >= 0) {
      word.push_back({id, k, k + 1});
      continue;
    }
    for (const char byte : bytes) {
      const int32_t id = s.byteTokens[static_cast<unsigned char>(byte)];
      word.push_back({id >= 0 ? id : s.unk, k, k + 1});
    }
  }
  flush();
  return tokens;
}

}  // namespace velmora
