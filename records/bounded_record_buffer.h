#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace velmora {

// One buffered record: a stamp, a kind and a key/value pair. Only the key and
// the value count towards the buffer's byte limit.
struct BufferedRecord {
  int64_t stamp = 0;
  std::string kind;
  std::string key;
  std::string value;
};

// First-in-first-out queue bounded by a number of records and by bytes; the
// oldest records make room for new ones. A limit of 0 means none.
class BoundedRecordBuffer {
 public:
  explicit BoundedRecordBuffer(size_t maxEntries = 0, size_t maxBytes = 0)
      : maxEntries(maxEntries), maxBytes(maxBytes) {}

  // A record larger than the byte limit on its own is not stored.
  void push(BufferedRecord&& record);
  void clear();

  const std::deque<BufferedRecord>& records() const { return queue; }
  size_t bytes() const { return totalBytes; }

 private:
  static size_t sizeOf(const BufferedRecord& record) {
    return record.key.size() + record.value.size();
  }

  std::deque<BufferedRecord> queue;
  size_t totalBytes = 0;
  size_t maxEntries;
  size_t maxBytes;
};

}  // namespace velmora
