/*
 * Builds a table over the given-name, surname and place lexicons, keyed by each entry's first
 * word. A record holds the lexicons with entries that start with the word, the one-token entry
 * equal to it in each lexicon, and a range of two- and three-token entries. A bit sketch lets find
 * turn most words away before hashing.
 */
#include "detect/name_phrases.h"

#include "detect/name_tokens.h"

namespace velmora::gazetteer {

PhraseIndex::PhraseIndex() {
  const std::span<const LexiconEntry> lexicons[] = {givenNameLexicon(), surnameLexicon(), placeLexicon()};
  std::vector<std::vector<Phrase>> phrasesOf;
  // A new word's number from words_.add equals records_.size(), so records_ and phrasesOf grow in
  // step.
  const auto recordFor = [&](std::string_view word) -> FirstWord& {
    const uint32_t k = words_.add(word);
    if (k == records_.size()) {
      records_.emplace_back();
      phrasesOf.emplace_back();
    }
    return records_[k];
  };
  std::vector<Token> tokens;
  for (uint8_t k = 0; k < 3; ++k) {
    for (const LexiconEntry& e : lexicons[k]) {
      // The first word as far as letters, digits, "-" and "'" reach.
      std::string_view first = e.text;
      for (size_t p = 0; p < first.size();) {
        const auto [cp, len] = decodeAt(first, p);
        if (!isWordChar(cp) && cp != '-' && cp != '\'') {
          first = first.substr(0, p);
          break;
        }
        p += len;
      }
      recordFor(first).lexicons |= static_cast<uint8_t>(1u << k);
      // Only an entry that is a run of whole tokens can equal a phrase.
      tokenize(e.text, tokens, nullptr, nullptr, nullptr);
      if (tokens.empty() || tokens.size() > 3 || tokens.front().start != 0 || tokens.back().end != e.text.size()) {
        continue;
      }
      FirstWord& r = recordFor(e.text.substr(0, tokens.front().end));
      if (tokens.size() == 1) {
        // Of entries in one lexicon that are the same word, the first keeps the slot.
        if (r.single[k] == nullptr) r.single[k] = &e;
      } else {
        phrasesOf[words_.find(e.text.substr(0, tokens.front().end))].push_back(
            {&e, k, static_cast<uint8_t>(tokens.size())});
      }
    }
  }
  for (uint32_t i = 0; i < words_.size(); ++i) {
    const uint32_t key = sketchOf(words_.text(i));
    sketch_[key >> 6] |= uint64_t{1} << (key & 63);
  }
  // Each record's phrases become one contiguous range of phrases_.
  for (size_t i = 0; i < records_.size(); ++i) {
    records_[i].phrasesBegin = static_cast<uint32_t>(phrases_.size());
    phrases_.insert(phrases_.end(), phrasesOf[i].begin(), phrasesOf[i].end());
    records_[i].phrasesEnd = static_cast<uint32_t>(phrases_.size());
  }
}

// A function-local static is built on the first call and only once.
const PhraseIndex& phraseIndex() {
  static const PhraseIndex index;
  return index;
}

}  // namespace velmora::gazetteer
