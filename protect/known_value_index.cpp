/*
 * Indexes a vault's originals so one pass over a text finds all of them. noteAdded files each new
 * original: one shorter than four bytes only marks its length in shortLengths, a longer one adds
 * its length to the sorted list kept under its first four bytes, and any of two bytes or more sets
 * the bit of its first byte pair. occurrences and anyIn both call refresh first, which rebuilds
 * everything from map.byOriginal when the counts differ, and then scan, which at each position
 * tries the marked short lengths and then the lengths filed under the next four bytes.
 */
#include "protect/known_value_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmora {

namespace {

// Reads four bytes in the machine's own byte order; noteAdded and scan both use it, so the order
// only has to agree between them.
uint32_t keyAt(const char* bytes) {
  uint32_t key;
  std::memcpy(&key, bytes, sizeof key);
  return key;
}

// The first byte is the high one: "ab" gives 0x61 << 8 | 0x62 = 0x6162, the bit startPairs holds
// for it.
size_t pairAt(const char* bytes) {
  return size_t{static_cast<unsigned char>(bytes[0])} << 8 | static_cast<unsigned char>(bytes[1]);
}

}  // namespace

void KnownValueIndex::noteAdded(std::string original) {
  if (original.empty()) return;
  const auto [stored, fresh] = originals.insert(std::move(original));
  // A duplicate changes nothing, so originals.size() stays the count of distinct originals that
  // refresh compares with the map.
  if (!fresh) return;
  const std::string& text = *stored;
  if (text.size() < kKeyBytes) {
    shortLengths[text.size()] = true;
  } else {
    std::vector<uint32_t>& lengths = lengthsByStart[keyAt(text.data())];
    const auto length = static_cast<uint32_t>(text.size());
    // Inserting at the lower bound keeps each list ascending and free of repeats, which lets scan
    // stop at the first length longer than what is left.
    const auto at = std::lower_bound(lengths.begin(), lengths.end(), length);
    if (at == lengths.end() || *at != length) lengths.insert(at, length);
  }
  if (text.size() >= 2) startPairs.set(pairAt(text.data()));
}

void KnownValueIndex::refresh(const Vault& map) {
  // Equal sizes are taken to mean the index already matches the map; any other size rebuilds it
  // from nothing.
  if (originals.size() == map.byOriginal.size()) return;
  originals.clear();
  lengthsByStart.clear();
  startPairs.reset();
  shortLengths.fill(false);
  for (const auto& [original, pseudonym] : map.byOriginal) noteAdded(original);
}

void KnownValueIndex::scan(std::string_view text,
                           const std::function<bool(size_t, size_t, std::string_view)>& found) const {
  // Decided once per scan, so a map without short originals never runs the inner loop.
  const bool anyShort = std::find(shortLengths.begin(), shortLengths.end(), true) != shortLengths.end();
  const char* bytes = text.data();
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const size_t left = text.size() - pos;
    if (anyShort) {
      for (size_t length = 1; length < kKeyBytes && length <= left; ++length) {
        if (!shortLengths[length]) continue;
        const auto it = originals.find(text.substr(pos, length));
        if (it != originals.end() && found(pos, pos + length, *it)) return;
      }
    }
    // Every filed original is at least four bytes long and so has set its pair bit; a clear bit
    // rules the position out before any hash look-up.
    if (left < kKeyBytes || !startPairs.test(pairAt(bytes + pos))) continue;
    const auto entry = lengthsByStart.find(keyAt(bytes + pos));
    if (entry == lengthsByStart.end()) continue;
    for (const uint32_t length : entry->second) {
      if (length > left) break;
      const auto it = originals.find(text.substr(pos, length));
      if (it != originals.end() && found(pos, pos + length, *it)) return;
    }
  }
}

std::vector<KnownValueIndex::Occurrence> KnownValueIndex::occurrences(const Vault& map, std::string_view text) {
  refresh(map);
  std::vector<Occurrence> found;
  scan(text, [&](size_t start, size_t end, std::string_view original) {
    found.push_back({start, end, original});
    // Returning false keeps the scan going, so every occurrence is collected.
    return false;
  });
  return found;
}

bool KnownValueIndex::anyIn(const Vault& map, std::string_view text) {
  refresh(map);
  bool any = false;
  // The assignment yields true, so the first occurrence ends the scan.
  scan(text, [&](size_t, size_t, std::string_view) { return any = true; });
  return any;
}

}  // namespace velmora
