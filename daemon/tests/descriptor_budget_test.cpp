#include "daemon/descriptor_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velmora {
namespace descriptor_budget_test {

// With every listener full, each connection holding all it may hold, the
// control server's connections and the daemon's own files still fit.
TEST(DescriptorBudget, FullListenersLeaveTheReserve) {
  for (const uint64_t limit : {uint64_t{256}, uint64_t{1024}, uint64_t{4096}, uint64_t{1} << 20}) {
    for (const int64_t providers : {int64_t{2}, int64_t{3}}) {
      for (const bool intercepting : {false, true}) {
        SCOPED_TRACE(std::to_string(limit) + " descriptors, " + std::to_string(providers) + " providers" +
                     (intercepting ? ", intercepting" : ""));
        const int64_t each = connectionsPerListener(limit, providers, intercepting);
        const int64_t perRound = 3 * providers + (intercepting ? 6 : 0);
        EXPECT_GE(each, 1);
        EXPECT_LE(each * perRound + kControlConnections + 64, static_cast<int64_t>(limit));
        // Not needlessly small either.
        EXPECT_GT((each + 1) * perRound + kControlConnections + 64, static_cast<int64_t>(limit));
      }
    }
  }
  EXPECT_EQ(connectionsPerListener(1024, 2, false), 154);
  EXPECT_EQ(connectionsPerListener(1024, 2, true), 77);
  // Too few descriptors for any reserve still serves one client at a time.
  EXPECT_EQ(connectionsPerListener(50, 2, true), 1);
  EXPECT_GT(connectionsPerListener(UINT64_MAX, 3, true), int64_t{1} << 40);
}

}  // namespace
}  // namespace velmora
