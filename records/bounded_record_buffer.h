#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace velmora {

// First-in-first-out queue bounded by a number of records and by bytes as
// `sizeOf` counts them; the oldest records make room for new ones. Every
// record refused or pushed out is counted, so that what was lost can be
// told. A limit of 0 means none.
template <typename Record>
class BoundedQueue {
 public:
  using SizeOf = size_t (*)(const Record&);

  BoundedQueue(size_t maxEntries, size_t maxBytes, SizeOf sizeOf)
      : maxEntries(maxEntries), maxBytes(maxBytes), sizeOf(sizeOf) {}

  // A record larger than the byte limit on its own is not stored.
  void push(Record&& record) {
    const size_t size = sizeOf(record);
    if (maxBytes != 0 && size > maxBytes) {
      ++droppedCount;
      return;
    }
    totalBytes += size;
    queue.push_back(std::move(record));
    while (!queue.empty() && ((maxEntries != 0 && queue.size() > maxEntries) ||
                              (maxBytes != 0 && totalBytes > maxBytes))) {
      totalBytes -= sizeOf(queue.front());
      queue.pop_front();
      ++droppedCount;
    }
  }

  // The oldest record, taken out. Not on an empty queue.
  Record pop() {
    Record record = std::move(queue.front());
    queue.pop_front();
    totalBytes -= sizeOf(record);
    return record;
  }

  void clear() {
    queue.clear();
    totalBytes = 0;
  }

  const std::deque<Record>& records() const { return queue; }
  bool empty() const { return queue.empty(); }
  size_t size() const { return queue.size(); }
  size_t bytes() const { return totalBytes; }
  // Records refused or pushed out since the queue was made.
  int64_t dropped() const { return droppedCount; }

 private:
  std::deque<Record> queue;
  size_t totalBytes = 0;
  int64_t droppedCount = 0;
  size_t maxEntries;
  size_t maxBytes;
  SizeOf sizeOf;
};

// One buffered record: a stamp, a kind and a key/value pair. Only the key and
// the value count towards the buffer's byte limit.
struct BufferedRecord {
  int64_t stamp = 0;
  std::string kind;
  std::string key;
  std::string value;
};

class BoundedRecordBuffer : public BoundedQueue<BufferedRecord> {
 public:
  explicit BoundedRecordBuffer(size_t maxEntries = 0, size_t maxBytes = 0)
      : BoundedQueue(maxEntries, maxBytes, &sizeOf) {}

 private:
  static size_t sizeOf(const BufferedRecord& record) { return record.key.size() + record.value.size(); }
};

}  // namespace velmora
