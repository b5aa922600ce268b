/*
 * Checks the two limits of BoundedRecordBuffer. The byte limit counts only key and value lengths,
 * not the kind. It refuses a record too big on its own and otherwise evicts the oldest records
 * until the new one fits. The entry limit keeps only the newest records. A limit of zero, or the
 * default constructor, means no limit.
 */
#include "records/bounded_record_buffer.h"

#include <gtest/gtest.h>

namespace velmora {
namespace bounded_record_buffer_test {

BufferedRecord record(int64_t stamp, std::string key, std::string value) {
  return {stamp, "kind-not-counted", std::move(key), std::move(value)};
}

TEST(BoundedRecordBuffer, ByteLimitRefusesOversizeAndEvictsOldest) {
  BoundedRecordBuffer buffer(0, 10);
  buffer.push(record(1, "ab", "cd"));
  buffer.push(record(2, "123456", "78901"));  // 11 bytes alone: refused
  ASSERT_EQ(buffer.records().size(), 1u);
  EXPECT_EQ(buffer.records().front().stamp, 1);
  EXPECT_EQ(buffer.bytes(), 4u);

  buffer.push(record(3, "abc", "def"));  // 10 bytes in all: fits
  EXPECT_EQ(buffer.records().size(), 2u);
  // The buffer holds 4 + 6 = 10 bytes, and adding 1 makes 11, so record 1 (4 bytes) goes and 6 + 1
  // = 7 remain.
  buffer.push(record(4, "x", ""));  // 11: the oldest goes
  ASSERT_EQ(buffer.records().size(), 2u);
  EXPECT_EQ(buffer.records().front().stamp, 3);
  EXPECT_EQ(buffer.bytes(), 7u);

  buffer.clear();
  EXPECT_TRUE(buffer.records().empty());
  EXPECT_EQ(buffer.bytes(), 0u);
}

TEST(BoundedRecordBuffer, EntryLimitKeepsTheNewest) {
  BoundedRecordBuffer buffer(2, 0);
  for (int64_t i = 1; i <= 5; ++i) buffer.push(record(i, std::string(100, 'k'), "v"));
  ASSERT_EQ(buffer.records().size(), 2u);
  EXPECT_EQ(buffer.records().front().stamp, 4);
  EXPECT_EQ(buffer.records().back().stamp, 5);
  EXPECT_EQ(buffer.bytes(), 202u);

  BoundedRecordBuffer unbounded;
  for (int64_t i = 0; i < 50; ++i) unbounded.push(record(i, "k", "v"));
  EXPECT_EQ(unbounded.records().size(), 50u);
}

}  // namespace
}  // namespace velmora
