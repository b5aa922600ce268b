#pragma once

// A tokenizer.json of a chosen size in the shape real ones have: added
// tokens and settings before the model, a vocabulary of sub-word tokens
// (some of them non-Latin) and one merge per token. The test bundle's
// vocabulary comes first with its ids, so the test models still read it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::bench {

inline std::string syntheticTokenizer(size_t bytes, const std::string& fixturePath) {
  const nlohmann::json fixture = nlohmann::json::parse(std::ifstream(fixturePath));
  std::vector<std::string> tokens;
  std::string vocab;
  std::string merges;
  const auto add = [&](const std::string& token) {
    vocab += (tokens.empty() ? "\n      " : ",\n      ") + nlohmann::json(token).dump() + ": " +
             std::to_string(tokens.size());
    tokens.push_back(token);
  };
  std::map<size_t, std::string> byId;
  for (const auto& [token, id] : fixture["model"]["vocab"].items()) byId[id.get<size_t>()] = token;
  for (const auto& [id, token] : byId) {
    while (tokens.size() < id) add("<unused" + std::to_string(tokens.size()) + ">");
    add(token);
  }
  for (const auto& pair : fixture["model"]["merges"]) {
    merges += (merges.empty() ? "\n      " : ",\n      ") + nlohmann::json(pair).dump();
  }
  // Letters to grow tokens from, Latin, accented and Cyrillic.
  const std::vector<std::string> letters = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "k", "l", "m", "n",
                                            "o", "p", "r", "s", "t", "u", "w", "\xC3\xA9", "\xC3\xBC",
                                            "\xD0\xB0", "\xD0\xBA", "\xD0\xBE", "\xD1\x82"};
  // Words begin with the word marker, pieces continue them; every new token
  // is an earlier one and a letter, and its merge says so. Words and pieces
  // grow breadth first, so tokens stay as short as real ones.
  for (const std::string& letter : letters) {
    if (fixture["model"]["vocab"].contains(letter)) continue;
    add(letter);
  }
  std::deque<std::string> words = {"\xE2\x96\x81"};
  std::deque<std::string> pieces(letters.begin(), letters.end());
  std::unordered_set<std::string> known;
  for (const auto& [token, id] : fixture["model"]["vocab"].items()) known.insert(token);
  for (bool word = true; vocab.size() + merges.size() < bytes; word = !word) {
    std::deque<std::string>& grown = word ? words : pieces;
    const std::string parent = grown.front();
    grown.pop_front();
    for (const std::string& letter : letters) {
      const std::string child = parent + letter;
      if (!known.insert(child).second) continue;
      merges += ",\n      " + nlohmann::json(parent + " " + letter).dump();
      add(child);
      grown.push_back(child);
    }
  }
  return R"({
  "version": "1.0",
  "truncation": null,
  "padding": null,
  "added_tokens": [
    {"id": 0, "content": "<unk>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": {"type": "Sequence", "normalizers": [{"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
  "pre_tokenizer": null,
  "model": {
    "type": "BPE",
    "dropout": null,
    "unk_token": "<unk>",
    "fuse_unk": true,
    "byte_fallback": true,
    "vocab": {)" +
         vocab + "\n    },\n    \"merges\": [" + merges + "\n    ]\n  }\n}\n";
}

}  // namespace velmora::bench
