#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velmora {

// A set of texts kept as views, in open addressing: adding one allocates
// nothing but the occasional larger table, and each text is hashed once.
// The texts must outlive the set. Empty texts and texts of 4 GiB or more
// are never members.
class TextSet {
 public:
  TextSet() = default;
  TextSet(TextSet&& other) noexcept;
  TextSet& operator=(TextSet&& other) noexcept;

  // False when the text was there already (or cannot be a member).
  bool insert(std::string_view text);
  // False when the text was not a member.
  bool erase(std::string_view text);
  bool contains(std::string_view text) const { return find(text) != nullptr; }
  // The first byte of the member equal to the text, as it was inserted;
  // null when there is none.
  const char* find(std::string_view text) const;
  // Empties the set, keeping its table for the texts to come.
  void clear();
  // Room for this many members in all, so that adding up to them moves no
  // member: a set that grows one text at a time to millions moves each
  // member again at every doubling, at a random place of a table far
  // larger than the caches.
  void reserve(size_t members);
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // Calls visit(text) on each member, in no particular order.
  template <typename Visit>
  void forEach(Visit visit) const {
    for (size_t k = 0; k < capacity_; ++k) {
      if (slots_[k].size != 0) visit(std::string_view(slots_[k].data, slots_[k].size));
    }
  }

 private:
  struct Slot {
    const char* data = nullptr;
    uint32_t size = 0;  // 0: free
    uint32_t tag = 0;   // the hash's top half, which also picks the first slot
  };
  static uint64_t hashOf(std::string_view text);
  // The slot holding the text, or the free one where it would go.
  size_t slotOf(std::string_view text, uint64_t hash) const;
  void grow();
  void growTo(size_t capacity);

  // Zeroed by calloc, whose fresh pages need no writing before use: a
  // large set's table costs the pages its texts land in, once.
  struct FreeSlots {
    void operator()(Slot* slots) const noexcept;
  };
  std::unique_ptr<Slot[], FreeSlots> slots_;
  size_t capacity_ = 0;  // slots, a power of two
  size_t used_ = 0;
};

}  // namespace velmora
