// Reads a tokenizer.json text into the tokenizer's tables in two passes over
// the text and nothing kept of it: no JSON document is built, and the
// vocabulary lives only while the merges are resolved.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "detect/bundle_file.h"
#include "detect/json_scanner.h"
#include "detect/tokenizer_state.h"

namespace velmora {

namespace {

// Real vocabularies and merge lists stay far below these; a file beyond them
// is taken as broken rather than given the memory it asks for.
constexpr int32_t kMaxVocabularyId = (1 << 22) - 1;
constexpr size_t kMaxTokens = size_t{1} << 22;
constexpr size_t kMaxMerges = size_t{1} << 22;

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581

[[noreturn]] void unusable(const std::string& why) { throw TokenizerFileError(why); }

// Every token text in one buffer, found by text through an open-addressing
// table whose slots hold the text's place, id and hash, so that a look-up
// touches one slot and, on a match, the text.
class Vocabulary {
 public:
  // Room for the vocabulary of this JSON text, so that neither its texts
  // nor its table are copied while they fill.
  explicit Vocabulary(std::string_view json) {
    slots_.resize(1024);
    texts_.reserve(json.size());
    // Members are counted by their colons (a token holding one only makes
    // the table roomier), so that it never grows while it is filled.
    size_t members = 0;
    for (const char c : json) members += c == ':';
    members = std::min(members, kMaxTokens);
    size_t slots = 1024;
    while (slots < members * 2) slots *= 2;
    slots_.resize(slots);
  }

  static uint32_t hashOf(std::string_view text) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(text));
  }

  // Starts fetching the slot where a text of this hash is looked for, so
  // that look-ups of a batch wait for memory together rather than in turn.
  void prefetch(uint32_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

  int32_t idOf(std::string_view text) const { return idOf(text, hashOf(text)); }
  int32_t idOf(std::string_view text, uint32_t hash) const {
    if (slots_.empty()) return -1;
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.id < 0) return -1;
      if (slot.hash == hash && textOf(slot) == text) return slot.id;
    }
  }

  // A text given twice keeps its last id, as a JSON object's last member wins.
  void set(std::string_view text, int32_t id, uint32_t hash) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.id < 0) {
        if (count_ == kMaxTokens) unusable("more than " + std::to_string(kMaxTokens) + " tokens");
        slot = {static_cast<uint32_t>(texts_.size()), static_cast<uint32_t>(text.size()), id, hash};
        texts_.append(text);
        ++count_;
        break;
      }
      if (slot.hash == hash && textOf(slot) == text) {
        slot.id = id;
        break;
      }
    }
  }

  template <typename Visit>
  void forEach(Visit visit) const {
    for (const Slot& slot : slots_) {
      if (slot.id >= 0) visit(textOf(slot), slot.id);
    }
  }

 private:
  struct Slot {
    uint32_t offset = 0;
    uint32_t length = 0;
    int32_t id = -1;  // -1: free
    uint32_t hash = 0;
  };

  std::string_view textOf(const Slot& slot) const {
    return std::string_view(texts_).substr(slot.offset, slot.length);
  }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(slots_.size() * 2, 1024));
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.id < 0) continue;
      size_t i = slot.hash & (slots_.size() - 1);
      while (slots_[i].id >= 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }

  std::string texts_;
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// A vocabulary id as the file gives it: an integer keeps its low 32 bits, a
// fraction is cut toward zero, true and false are 1 and 0. Out of range: -1.
int32_t readId(JsonScanner& scanner) {
  const char first = scanner.peek();
  const std::string_view number = scanner.skipValue();
  if (first == 't' || first == 'f') return first == 't' ? 1 : 0;
  if (first != '-' && (first < '0' || first > '9')) unusable("a vocabulary id is not a number");
  if (first == '-' || number.find_first_of(".eE") != std::string_view::npos) {
    const double value = std::trunc(std::strtod(std::string(number).c_str(), nullptr));
    return value >= 0 && value <= kMaxVocabularyId ? static_cast<int32_t>(value) : -1;
  }
  uint64_t value = 0;
  for (const char digit : number) {
    if (value > (UINT64_MAX - 9) / 10) return -1;
    value = value * 10 + static_cast<uint64_t>(digit - '0');
  }
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Tokens and merges are read in batches of this many: the table slots of a
// batch are fetched from memory together.
constexpr size_t kBatch = 32;

void readVocabulary(std::string_view text, Vocabulary& vocabulary) {
  JsonScanner scanner(text, kMaxBundleJsonDepth);
  if (!scanner.enterObject()) unusable("model.vocab is not an object");
  struct Pending {
    std::string token;
    int32_t id = 0;
    uint32_t hash = 0;
  };
  std::array<Pending, kBatch> batch;
  size_t pending = 0;
  const auto store = [&] {
    for (size_t i = 0; i < pending; ++i) vocabulary.set(batch[i].token, batch[i].id, batch[i].hash);
    pending = 0;
  };
  while (scanner.nextMember(batch[pending].token)) {
    Pending& entry = batch[pending];
    entry.id = readId(scanner);
    if (entry.id < 0 || entry.id > kMaxVocabularyId) unusable("a vocabulary id is out of range");
    entry.hash = Vocabulary::hashOf(entry.token);
    vocabulary.prefetch(entry.hash);
    if (++pending == kBatch) store();
  }
  store();
}

// A merge of two tokens, and the token their texts make together (-1 for
// none).
struct MergeEntry {
  int32_t left;
  int32_t right;
  int32_t merged;
};

// The merges whose two tokens are in the vocabulary, in rank order.
std::vector<MergeEntry> readMerges(std::string_view text, const Vocabulary& vocabulary) {
  std::vector<MergeEntry> merges;
  // A merge waiting for its look-ups: the two texts joined, where they
  // meet, and the hashes of the left, the right and the joined text.
  struct Pending {
    std::string joined;
    size_t split = 0;
    std::array<uint32_t, 3> hashes{};
    std::string_view part(size_t which) const {
      const std::string_view all(joined);
      return which == 0 ? all.substr(0, split) : which == 1 ? all.substr(split) : all;
    }
  };
  std::array<Pending, kBatch> batch;
  size_t pending = 0;
  const auto resolve = [&] {
    for (size_t i = 0; i < pending; ++i) {
      const Pending& entry = batch[i];
      const int32_t left = vocabulary.idOf(entry.part(0), entry.hashes[0]);
      const int32_t right = vocabulary.idOf(entry.part(1), entry.hashes[1]);
      if (left < 0 || right < 0) continue;
      if (merges.size() == kMaxMerges) unusable("more than " + std::to_string(kMaxMerges) + " merges");
      merges.push_back({left, right, vocabulary.idOf(entry.part(2), entry.hashes[2])});
    }
    pending = 0;
  };
  JsonScanner scanner(text, kMaxBundleJsonDepth);
  if (!scanner.enterArray()) unusable("model.merges is not an array");
  std::string both;
  std::string right;
  while (scanner.nextElement()) {
    std::string_view leftText;
    std::string_view rightText;
    const char kind = scanner.peek();
    if (kind == '"') {
      both.clear();
      scanner.readString(both);
      const size_t space = both.find(' ');
      if (space == std::string::npos) continue;
      leftText = std::string_view(both).substr(0, space);
      rightText = std::string_view(both).substr(space + 1);
    } else if (scanner.enterArray()) {
      // A pair of strings; arrays of other lengths are passed over.
      size_t count = 0;
      bool strings = true;
      both.clear();
      right.clear();
      while (scanner.nextElement()) {
        if (count < 2 && scanner.peek() == '"') {
          scanner.readString(count == 0 ? both : right);
        } else {
          if (count < 2) strings = false;
          scanner.skipValue();
        }
        ++count;
      }
      if (count != 2) continue;
      if (!strings) unusable("a merge pair holds a value that is not a string");
      leftText = both;
      rightText = right;
    } else {
      scanner.skipValue();
      continue;
    }
    Pending& entry = batch[pending];
    entry.joined.assign(leftText);
    entry.joined.append(rightText);
    entry.split = leftText.size();
    for (size_t part = 0; part < 3; ++part) {
      entry.hashes[part] = Vocabulary::hashOf(entry.part(part));
      vocabulary.prefetch(entry.hashes[part]);
    }
    if (++pending == kBatch) resolve();
  }
  resolve();
  return merges;
}

// A string member's text; `what` names it in the error.
std::string readStringMember(std::string_view text, const char* what) {
  JsonScanner scanner(text, kMaxBundleJsonDepth);
  if (scanner.peek() != '"') unusable(std::string(what) + " is not a string");
  std::string value;
  scanner.readString(value);
  return value;
}

}  // namespace

std::unique_ptr<Tokenizer::State> readTokenizer(std::string_view text) {
  // The first pass checks the whole text and notes where the members of
  // "model" lie; the last of members given twice counts.
  JsonScanner scanner(text, kMaxBundleJsonDepth);
  std::string_view type;
  std::string_view vocab;
  std::string_view merges;
  std::string_view unk;
  bool model = false;
  bool modelIsObject = false;
  std::string key;
  if (scanner.enterObject()) {
    while (scanner.nextMember(key)) {
      if (key != "model") {
        scanner.skipValue();
        continue;
      }
      model = true;
      type = vocab = merges = unk = {};
      modelIsObject = scanner.enterObject();
      if (!modelIsObject) {
        scanner.skipValue();
        continue;
      }
      std::string member;
      while (scanner.nextMember(member)) {
        const std::string_view value = scanner.skipValue();
        if (member == "type") type = value;
        if (member == "vocab") vocab = value;
        if (member == "merges") merges = value;
        if (member == "unk_token") unk = value;
      }
    }
  } else {
    scanner.skipValue();
  }
  scanner.expectEnd();
  if (!model || !modelIsObject) unusable("no model object");

  const std::string typeName = type.empty() || type == "null" ? "(none)" : readStringMember(type, "model.type");
  if (typeName != "BPE") unusable("only BPE is supported, got " + shownText(typeName));
  if (vocab.empty()) unusable("no vocabulary object (model.vocab)");
  if (merges.empty()) unusable("no merge list (model.merges)");

  Vocabulary vocabulary(vocab);
  readVocabulary(vocab, vocabulary);

  auto state = std::make_unique<Tokenizer::State>();
  // Tokens of two to four bytes that may be one code point: a table sized
  // for them, not for the whole vocabulary.
  size_t shortTokens = 0;
  vocabulary.forEach([&](std::string_view token, int32_t) { shortTokens += token.size() >= 2 && token.size() <= 4; });
  state->codePoints = FlatTable<int32_t>(shortTokens);
  vocabulary.forEach([&](std::string_view token, int32_t id) {
    if (token.size() >= 2 && token.size() <= 4) state->codePoints.tryEmplace(codePointKey(token), id);
  });

  const std::vector<MergeEntry> entries = readMerges(merges, vocabulary);
  state->merges = FlatTable<Merge>(entries.size());
  for (size_t rank = 0; rank < entries.size(); ++rank) {
    // The slot a few merges on is fetched while this one is stored.
    if (rank + 8 < entries.size()) state->merges.prefetch(pairKey(entries[rank + 8].left, entries[rank + 8].right));
    const MergeEntry& entry = entries[rank];
    state->merges.tryEmplace(pairKey(entry.left, entry.right), Merge{static_cast<int32_t>(rank), entry.merged});
  }

  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    state->byteTokens[static_cast<size_t>(b)] = vocabulary.idOf(name);
  }
  state->unk = vocabulary.idOf(unk.empty() ? std::string("<unk>") : readStringMember(unk, "model.unk_token"));
  for (int b = 0; b < 256; ++b) {
    const int32_t id = vocabulary.idOf(std::string(1, static_cast<char>(b)));
    const int32_t byteToken = state->byteTokens[static_cast<size_t>(b)];
    state->singleBytes[static_cast<size_t>(b)] = id >= 0 ? id : byteToken >= 0 ? byteToken : state->unk;
  }
  state->marker = vocabulary.idOf(kWordMarker);
  state->bos = vocabulary.idOf("<bos>");
  state->eos = vocabulary.idOf("<eos>");
  if (state->bos < 0 || state->eos < 0) {
    unusable("<bos>/<eos> missing; this checkpoint's template requires both");
  }
  return state;
}

}  // namespace velmora
