#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "detect/lexicon.h"
#include "detect/text_numbers.h"

namespace velmora::gazetteer {

// lookup of the word instead of bisections of every lexicon.
class PhraseIndex {
 public:
  struct Phrase {
    const LexiconEntry* entry;
    uint8_t lexicon;  // 0 given names, 1 surnames, 2 places
    uint8_t tokens;   // 2 or 3
  };
  struct FirstWord {
    // Bit k: lexicon k has an entry whose first word this is ("Jean-Luc",
    // "St" of "St. Louis"): only such lexicons are searched for phrases.
    uint8_t lexicons = 0;
    const LexiconEntry* single[3] = {nullptr, nullptr, nullptr};  // entry equal to the word
    uint32_t phrasesBegin = 0;  // entries of two or three tokens beginning with the word
    uint32_t phrasesEnd = 0;
  };

  PhraseIndex();

  const FirstWord* find(std::string_view word) const {
    // Most capitalised words are no name: a bit per first byte, last byte
    // and length turns nearly all of them away before the hash.
    const uint32_t key = sketchOf(word);
    if ((sketch_[key >> 6] >> (key & 63) & 1) == 0) return nullptr;
    const uint32_t k = words_.find(word);
    return k == TextNumbers::kAbsent ? nullptr : &records_[k];
  }

  std::span<const Phrase> phrases(const FirstWord& r) const {
    return std::span<const Phrase>(phrases_).subspan(r.phrasesBegin, r.phrasesEnd - r.phrasesBegin);
  }

 private:
  static uint32_t sketchOf(std::string_view word) {
    if (word.empty()) return 0;
    const uint32_t first = static_cast<unsigned char>(word.front());
    const uint32_t last = static_cast<unsigned char>(word.back());
    return ((first * 0x9E3779B1u) ^ (last * 0x85EBCA77u) ^ (static_cast<uint32_t>(word.size()) * 0xC2B2AE3Du)) >> 16;
  }

  TextNumbers words_{8192};
  std::array<uint64_t, 65536 / 64> sketch_{};
  std::vector<FirstWord> records_;
  std::vector<Phrase> phrases_;
};

const PhraseIndex& phraseIndex();

}  // namespace velmora::gazetteer
