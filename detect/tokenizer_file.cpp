// Reads a tokenizer.json text into the tokenizer's tables in two passes over
// the text and nothing kept of it: no JSON document is built, and the
// vocabulary lives only while the merges are resolved.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// A text's hash, carried on byte by byte so that the hash of two texts
// joined follows from the first one's without joining them.
class TextHash {
 public:
  TextHash& add(std::string_view text) {
    for (const char c : text) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    return *this;
  }
  uint32_t value() const {
    uint64_t x = state_ ^ (state_ >> 33);
    x *= 0xFF51AFD7ED558CCDull;
    return static_cast<uint32_t>(x ^ (x >> 33));
  }

 private:
  uint64_t state_ = 0xCBF29CE484222325ull;
};

uint32_t hashOf(std::string_view text) { return TextHash().add(text).value(); }

// The token texts, found by text through an open-addressing table of eight
// bytes a slot, small enough to stay in cache: a slot holds the text's place,
// its id and a few bits of its hash, so that a look-up touches one slot and,
// on a match, the text. A text is where the file holds it, ending at its
// closing quote; only texts written with escapes are kept apart, unescaped,
// after their length.
class Vocabulary {
 public:
  // Room for the vocabulary of this JSON text, which must outlive the
  // vocabulary, so that the table never grows while it fills.
  explicit Vocabulary(std::string_view json) : json_(json) {
    // Members are counted by their colons (a token holding one only makes
    // the table roomier).
    const size_t members = std::min<size_t>(static_cast<size_t>(std::count(json.begin(), json.end(), ':')), kMaxTokens);
    size_t slots = 1024;
    while (slots * 4 < members * 5) slots *= 2;
    slots_ = LargeArray<Slot>(slots);
  }

  // Starts fetching the slot where a text of this hash is looked for, so
  // that look-ups of a batch wait for memory together rather than in turn.
  void prefetch(uint32_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

  int32_t idOf(std::string_view text) const { return idOf(text, hashOf(text)); }
  int32_t idOf(std::string_view text, uint32_t hash) const {
    return find(hash, [&](std::string_view stored) { return stored == text; });
  }
  // The id of the text `left` and `right` make together.
  int32_t idOf(std::string_view left, std::string_view right, uint32_t hash) const {
    return find(hash, [&](std::string_view stored) {
      return stored.size() == left.size() + right.size() && stored.starts_with(left) && stored.ends_with(right);
    });
  }

  // A text given twice keeps its last id, as a JSON object's last member
  // wins. A text outside the JSON text is copied.
  void set(std::string_view text, int32_t id, uint32_t hash) {
    if ((count_ + 1) * 5 > slots_.size() * 4) grow();
    const uint32_t tag = hash & kTagBits;
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.entry == 0) {
        if (count_ == kMaxTokens) unusable("more than " + std::to_string(kMaxTokens) + " tokens");
        slot = {placeOf(text), tag | static_cast<uint32_t>(id + 1)};
        ++count_;
        break;
      }
      if ((slot.entry & kTagBits) == tag && textOf(slot) == text) {
        slot.entry = tag | static_cast<uint32_t>(id + 1);
        break;
      }
    }
  }

 private:
  struct Slot {
    uint32_t place;  // an offset in the JSON text, or with kApart in apart_
    uint32_t entry;  // the hash's high bits and the id + 1; 0 while free
  };
  static constexpr uint32_t kApart = uint32_t{1} << 31;  // beyond any tokenizer file's size
  static constexpr uint32_t kTagBits = ~((uint32_t{1} << 23) - 1);  // above every id + 1
  static_assert(kMaxVocabularyId + 1 < (1 << 23));

  static int32_t idOf(const Slot& slot) { return static_cast<int32_t>(slot.entry & ~kTagBits) - 1; }

  template <typename Matches>
  int32_t find(uint32_t hash, Matches matches) const {
    const uint32_t tag = hash & kTagBits;
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return -1;
      if ((slot.entry & kTagBits) == tag && matches(textOf(slot))) return idOf(slot);
    }
  }

  uint32_t placeOf(std::string_view text) {
    const auto at = reinterpret_cast<uintptr_t>(text.data());
    const auto json = reinterpret_cast<uintptr_t>(json_.data());
    if (at >= json && at - json + text.size() <= json_.size()) return static_cast<uint32_t>(at - json);
    const auto place = static_cast<uint32_t>(apart_.size()) | kApart;
    const auto length = static_cast<uint32_t>(text.size());
    apart_.append(reinterpret_cast<const char*>(&length), sizeof length);
    apart_.append(text);
    return place;
  }
  std::string_view textOf(const Slot& slot) const {
    if ((slot.place & kApart) == 0) {
      const std::string_view rest = json_.substr(slot.place);
      return rest.substr(0, rest.find('"'));
    }
    uint32_t length = 0;
    std::memcpy(&length, apart_.data() + (slot.place & ~kApart), sizeof length);
    return std::string_view(apart_).substr((slot.place & ~kApart) + sizeof length, length);
  }
  void grow() {
    LargeArray<Slot> old = std::exchange(slots_, LargeArray<Slot>(slots_.size() * 2));
    for (const Slot& slot : old) {
      if (slot.entry == 0) continue;
      size_t i = hashOf(textOf(slot)) & (slots_.size() - 1);
      while (slots_[i].entry != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }

  std::string_view json_;
  std::string apart_;
  LargeArray<Slot> slots_;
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

// A token of two to four bytes, which may be one code point, by its
// codePointKey.
struct ShortToken {
  uint64_t key;
  int32_t id;
};

// Fills the vocabulary; returns its short tokens in the file's order.
std::vector<ShortToken> readVocabulary(std::string_view text, Vocabulary& vocabulary) {
  std::vector<ShortToken> shortTokens;
  JsonScanner scanner(text, kMaxBundleJsonDepth);
  if (!scanner.enterObject()) unusable("model.vocab is not an object");
  struct Pending {
    std::string_view token;
    std::string unescaped;  // the token's text when it is written with escapes
    int32_t id = 0;
    uint32_t hash = 0;
  };
  std::array<Pending, kBatch> batch;
  size_t pending = 0;
  const auto store = [&] {
    for (size_t i = 0; i < pending; ++i) {
      const Pending& entry = batch[i];
      vocabulary.set(entry.token, entry.id, entry.hash);
      if (entry.token.size() >= 2 && entry.token.size() <= 4) shortTokens.push_back({codePointKey(entry.token), entry.id});
    }
    pending = 0;
  };
  while (scanner.nextMember(batch[pending].token, batch[pending].unescaped)) {
    Pending& entry = batch[pending];
    entry.id = readId(scanner);
    if (entry.id < 0 || entry.id > kMaxVocabularyId) unusable("a vocabulary id is out of range");
    entry.hash = hashOf(entry.token);
    vocabulary.prefetch(entry.hash);
    if (++pending == kBatch) store();
  }
  store();
  return shortTokens;
}

// The merges whose two tokens are in the vocabulary, by their pair key, with
// their rank and the token their texts make together.
FlatTable<Merge> readMerges(std::string_view text, const Vocabulary& vocabulary) {
  // Every merge holds two quotes, or four as a pair of strings; a wrong
  // guess only costs the table one doubling.
  const auto quotes = static_cast<size_t>(std::count(text.begin(), text.end(), '"'));
  const size_t firstElement = text.find_first_not_of(" \t\r\n", 1);
  const bool pairs = firstElement != std::string_view::npos && text[firstElement] == '[';
  FlatTable<Merge> merges(std::min(quotes / (pairs ? 4 : 2), kMaxMerges));
  int32_t rank = 0;
  // A merge waiting for its look-ups: its two texts, their unescaped copies
  // when written with escapes, and the hashes of the left, the right and
  // the joined text.
  struct Pending {
    std::string_view left;
    std::string_view right;
    std::string leftUnescaped;
    std::string rightUnescaped;
    std::array<uint32_t, 3> hashes{};
  };
  std::array<Pending, kBatch> batch;
  size_t pending = 0;
  // The ids of a batch are looked up first and the merge table's slots for
  // them fetched, so that storing them does not wait on memory in turn.
  std::array<uint64_t, kBatch> keys{};
  std::array<int32_t, kBatch> merged{};
  const auto resolve = [&] {
    size_t found = 0;
    for (size_t i = 0; i < pending; ++i) {
      const Pending& entry = batch[i];
      const int32_t left = vocabulary.idOf(entry.left, entry.hashes[0]);
      const int32_t right = vocabulary.idOf(entry.right, entry.hashes[1]);
      if (left < 0 || right < 0) continue;
      keys[found] = pairKey(left, right);
      merges.prefetch(keys[found]);
      merged[found++] = vocabulary.idOf(entry.left, entry.right, entry.hashes[2]);
    }
    for (size_t i = 0; i < found; ++i) {
      if (static_cast<size_t>(rank) == kMaxMerges) unusable("more than " + std::to_string(kMaxMerges) + " merges");
      merges.tryEmplace(keys[i], Merge{rank++, merged[i]});
    }
    pending = 0;
  };
  JsonScanner scanner(text, kMaxBundleJsonDepth);
  if (!scanner.enterArray()) unusable("model.merges is not an array");
  while (scanner.nextElement()) {
    Pending& entry = batch[pending];
    if (scanner.peek() == '"') {
      const std::string_view both = scanner.readStringView(entry.leftUnescaped);
      const size_t space = both.find(' ');
      if (space == std::string_view::npos) continue;
      entry.left = both.substr(0, space);
      entry.right = both.substr(space + 1);
    } else if (scanner.enterArray()) {
      // A pair of strings; arrays of other lengths are passed over.
      size_t count = 0;
      bool strings = true;
      while (scanner.nextElement()) {
        if (count < 2 && scanner.peek() == '"') {
          (count == 0 ? entry.left : entry.right) =
              scanner.readStringView(count == 0 ? entry.leftUnescaped : entry.rightUnescaped);
        } else {
          if (count < 2) strings = false;
          scanner.skipValue();
        }
        ++count;
      }
      if (count != 2) continue;
      if (!strings) unusable("a merge pair holds a value that is not a string");
    } else {
      scanner.skipValue();
      continue;
    }
    TextHash joined;
    entry.hashes[0] = joined.add(entry.left).value();
    entry.hashes[1] = hashOf(entry.right);
    entry.hashes[2] = joined.add(entry.right).value();
    for (const uint32_t hash : entry.hashes) vocabulary.prefetch(hash);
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
  const std::vector<ShortToken> shortTokens = readVocabulary(vocab, vocabulary);

  auto state = std::make_unique<Tokenizer::State>();
  // A table sized for the tokens that may be one code point, not for the
  // whole vocabulary. Stored from the last, so that of a text given twice
  // the last id counts, as in the vocabulary.
  state->codePoints = FlatTable<int32_t>(shortTokens.size());
  for (auto token = shortTokens.rbegin(); token != shortTokens.rend(); ++token) {
    state->codePoints.tryEmplace(token->key, token->id);
  }

  state->merges = readMerges(merges, vocabulary);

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
