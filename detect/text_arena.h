#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace velmora {

// Copies of texts side by side in blocks that never move, so that a view of
// one stays valid for the arena's life, a move included. A text costs its
// bytes and no allocation of its own. Nothing is taken out short of the
// whole arena.
class TextArena {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (blocks_.empty() || room_ < text.size()) {
      // Blocks double from a small first one, so that a small map pays little.
      const size_t size = std::max(text.size(), blocks_.empty() ? kFirstBlock : std::min(last_ * 2, kLargestBlock));
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      last_ = size;
      room_ = size;
    }
    char* at = blocks_.back().get() + (last_ - room_);
    std::memcpy(at, text.data(), text.size());
    room_ -= text.size();
    return {at, text.size()};
  }

 private:
  static constexpr size_t kFirstBlock = 512;
  static constexpr size_t kLargestBlock = size_t{1} << 16;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t last_ = 0;  // size of the last block
  size_t room_ = 0;  // bytes left at its end
};

}  // namespace velmora
