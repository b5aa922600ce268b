#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One token of an encoded text; start and end count code points of that text
// (end exclusive). A token with start == end carries no text.
struct TokenSpan {
  int32_t id = -1;
  size_t start = 0;
  size_t end = 0;
};

// The byte offset of every code point of the text, then the text's length.
// A code point's length comes from its lead byte alone (any byte that is no
// lead byte counts as one); an empty text gives the single entry 0.
std::vector<size_t> utf8CodePointOffsets(std::string_view text);

// A byte-pair-encoding tokenizer loaded from a tokenizer.json file. Only read
// after loading, so encode may run on several threads at once.
class Tokenizer {
 public:
  // Throws BundleFileError ("tokenizer.json: <reason>") for a file that
  // cannot be used: not a regular file, larger than kMaxTokenizerBytes, no
  // JSON, nested deeper than kMaxBundleJsonDepth, more than 2^22 tokens or
  // merges, or no BPE tokenizer with <bos> and <eos>. Memory after loading follows the vocabulary and merges,
  // not the file.
  static Tokenizer load(const std::string& path);

  Tokenizer();
  ~Tokenizer();
  Tokenizer(Tokenizer&& other) noexcept;
  Tokenizer& operator=(Tokenizer&& other) noexcept;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The tokens of the text in order, without <bos> and <eos>. Never fails:
  // bytes without a token fall back to byte tokens, then to the unk token
  // (id -1 when there is none).
  std::vector<TokenSpan> encode(std::string_view text) const;

  int32_t bosId() const;
  int32_t eosId() const;

  struct State;

 private:
  explicit Tokenizer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora
