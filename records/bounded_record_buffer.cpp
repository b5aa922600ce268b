/*
 * Keeps the record buffer within its record-count and byte limits by evicting the oldest records
 * after each push.
 */
#include "records/bounded_record_buffer.h"

namespace velmora {

void BoundedRecordBuffer::push(BufferedRecord&& record) {
  const size_t size = sizeOf(record);
  // Refused outright; otherwise the eviction loop would empty the whole queue, including this
  // record.
  if (maxBytes != 0 && size > maxBytes) return;
  totalBytes += size;
  queue.push_back(std::move(record));
  while (!queue.empty() && ((maxEntries != 0 && queue.size() > maxEntries) ||
                            (maxBytes != 0 && totalBytes > maxBytes))) {
    totalBytes -= sizeOf(queue.front());
    queue.pop_front();
  }
}

void BoundedRecordBuffer::clear() {
  queue.clear();
  totalBytes = 0;
}

}  // namespace velmora
