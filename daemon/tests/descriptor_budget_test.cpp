#include "daemon/descriptor_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velmora {
namespace {

// With every listener full, each connection holding all it may hold, the
// control server's connections and the daemon's own files still fit.
TEST(DescriptorBudget, FullListenersLeaveTheReserve) {
  for (const uint64_t limit : {uint64_t{256}, uint64_t{1024}, uint64_t{4096}, uint64_t{1} << 20}) {
    for (const int64_t listeners : {int64_t{2}, int64_t{3}, int64_t{4}}) {
      SCOPED_TRACE(std::to_string(limit) + " descriptors, " + std::to_string(listeners) + " listeners");
      const int64_t each = connectionsPerListener(limit, listeners);
      EXPECT_GE(each, 1);
      EXPECT_LE(3 * each * listeners + kControlConnections + 64, static_cast<int64_t>(limit));
      // Not needlessly small either.
      EXPECT_GT(3 * (each + 1) * listeners + kControlConnections + 64, static_cast<int64_t>(limit));
    }
  }
  EXPECT_EQ(connectionsPerListener(1024, 3), 103);
  // Too few descriptors for any reserve still serves one client at a time.
  EXPECT_EQ(connectionsPerListener(50, 3), 1);
  EXPECT_GT(connectionsPerListener(UINT64_MAX, 3), int64_t{1} << 40);
}

}  // namespace
}  // namespace velmora
