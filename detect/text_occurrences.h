#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora {

// Answers where a long text holds a name faster than searches of the whole
// text, for the many names one detection looks for: the positions where a
// name can begin (capitals and lead bytes) are bucketed by their first four
// bytes. Other needles are searched for in the text. The text must outlive
// the index; an index may be filled again for another text, reusing its
// memory.
class TextOccurrences {
 public:
  TextOccurrences() = default;
  explicit TextOccurrences(std::string_view text) { index(text); }

  void index(std::string_view text);
  bool contains(std::string_view needle) const;
  // Appends every occurrence, in text order, as repeated searches from the
  // end of the previous occurrence would find them. An empty needle has none.
  void findAll(std::string_view needle, std::vector<size_t>& out) const;
  // Whether findAll answers from the buckets rather than by a search.
  bool bucketed(std::string_view needle) const;

 private:
  std::string_view text_;
  std::vector<uint32_t> bucketStart_;  // kBuckets + 1 offsets into positions_
  std::vector<uint32_t> positions_;
  std::vector<uint32_t> starts_;
};

}  // namespace velmora
