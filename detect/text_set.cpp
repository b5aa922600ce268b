/*
 * Keeps a set of string views in one open-addressed table with linear probing. Each text is hashed
 * once, and the top half of its hash is stored as a tag that both picks the first slot and screens
 * comparisons. slotOf walks from that slot to the equal member or the first free slot, and insert,
 * find and erase all go through it. growTo reinserts members by tag without rehashing, and erase
 * shifts later members back so that no probe run is broken.
 */
#include "detect/text_set.h"

#include <string.h>

#include <stdlib.h>

#include <algorithm>
#include <new>
#include <utility>

namespace velmora {
namespace {

// The fewest slots of a set that holds anything.
constexpr size_t kFirstSlots = 16;

// Folding the top half down before and after the multiply makes the top 32 bits, which become the
// tag, depend on the low bits too.
uint64_t mixBits(uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

void TextSet::FreeSlots::operator()(Slot* slots) const noexcept { free(slots); }

TextSet::TextSet(TextSet&& other) noexcept
    : slots_(std::move(other.slots_)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)) {}

TextSet& TextSet::operator=(TextSet&& other) noexcept {
  slots_ = std::move(other.slots_);
  capacity_ = std::exchange(other.capacity_, 0);
  used_ = std::exchange(other.used_, 0);
  return *this;
}

uint64_t TextSet::hashOf(std::string_view text) {
  // Seeding with the size keeps texts that differ only by trailing zero bytes apart, since the
  // tail is loaded into a zeroed word.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    memcpy(&v, p, 8);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  if (n > 0) {
    uint64_t v = 0;
    memcpy(&v, p, n);
    h = (h ^ v) * 0x94D049BB133111EBull;
  }
  return mixBits(h);
}

size_t TextSet::slotOf(std::string_view text, uint64_t hash) const {
  const size_t mask = capacity_ - 1;
  const auto tag = static_cast<uint32_t>(hash >> 32);
  size_t k = tag & mask;
  // A size of 0 marks a free slot, which is why empty texts cannot be members; the walk ends
  // because insert keeps the table at most seven tenths full.
  for (; slots_[k].size != 0; k = (k + 1) & mask) {
    const Slot& s = slots_[k];
    if (s.tag == tag && s.size == text.size() && memcmp(s.data, text.data(), text.size()) == 0) return k;
  }
  return k;
}

void TextSet::grow() { growTo(std::max(kFirstSlots, capacity_ * 2)); }

void TextSet::reserve(size_t members) {
  size_t capacity = std::max(kFirstSlots, capacity_);
  while (members * 10 > capacity * 7) capacity *= 2;
  if (capacity > capacity_) growTo(capacity);
}

void TextSet::growTo(size_t capacity) {
  std::unique_ptr<Slot[], FreeSlots> slots(static_cast<Slot*>(calloc(capacity, sizeof(Slot))));
  if (!slots) throw std::bad_alloc();
  const size_t mask = capacity - 1;
  for (size_t old = 0; old < capacity_; ++old) {
    const Slot& s = slots_[old];
    if (s.size == 0) continue;
    // The tag alone places a member, since its low bits pick the first slot at every capacity.
    size_t k = s.tag & mask;
    while (slots[k].size != 0) k = (k + 1) & mask;
    slots[k] = s;
  }
  slots_ = std::move(slots);
  capacity_ = capacity;
}

void TextSet::clear() {
  // When nothing was ever inserted, slots_ may be null and must not be filled.
  if (used_ == 0) return;
  std::fill(slots_.get(), slots_.get() + capacity_, Slot{});
  used_ = 0;
}

bool TextSet::insert(std::string_view text) {
  if (text.empty() || text.size() > UINT32_MAX) return false;
  // At most seven tenths full: a miss still ends within a few slots, and a
  // large set takes fewer fresh pages.
  if ((used_ + 1) * 10 > capacity_ * 7) grow();
  const uint64_t hash = hashOf(text);
  Slot& slot = slots_[slotOf(text, hash)];
  if (slot.size != 0) return false;
  slot = Slot{text.data(), static_cast<uint32_t>(text.size()), static_cast<uint32_t>(hash >> 32)};
  ++used_;
  return true;
}

const char* TextSet::find(std::string_view text) const {
  if (used_ == 0 || text.empty() || text.size() > UINT32_MAX) return nullptr;
  const Slot& slot = slots_[slotOf(text, hashOf(text))];
  return slot.size != 0 ? slot.data : nullptr;
}

bool TextSet::erase(std::string_view text) {
  if (used_ == 0 || text.empty() || text.size() > UINT32_MAX) return false;
  size_t hole = slotOf(text, hashOf(text));
  if (slots_[hole].size == 0) return false;
  // The members after it in its run move back into the hole when their own
  // first slot lies at or before it, so that every member is still met
  // before the first free slot.
  const size_t mask = capacity_ - 1;
  for (size_t next = (hole + 1) & mask; slots_[next].size != 0; next = (next + 1) & mask) {
    const size_t home = slots_[next].tag & mask;
    // Distances are taken modulo the capacity: with 16 slots, a hole at 14 and the next member at
    // 1 homed at 13, 4 ≥ 3 moves it; homed at 15, 2 < 3 keeps it.
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot{};
  --used_;
  return true;
}

}  // namespace velmora
