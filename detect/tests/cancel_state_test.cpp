/*
 * Tests per-thread cancellation: CancelScope makes a CancelState current until it ends and then
 * puts back the one before, throwIfCancelled throws OperationCancelled only when the current state
 * is cancelled, and cancellers set by setOnCancel or CancelRegistration run on each cancel. The
 * last test races registering against cancelling on two threads.
 */
#include "detect/cancel_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

namespace velmora {
namespace cancel_state_test {

TEST(CancelState, ThrowIfCancelledFollowsTheCurrentState) {
  EXPECT_STREQ(OperationCancelled().what(), "operation cancelled");

  CancelState state;
  state.cancel();
  // Not current on this thread: nothing to throw.
  EXPECT_EQ(currentCancelState(), nullptr);
  EXPECT_NO_THROW(throwIfCancelled());

  CancelState live;
  {
    CancelScope outer(&live);
    EXPECT_NO_THROW(throwIfCancelled());
    {
      CancelScope inner(&state);
      EXPECT_THROW(throwIfCancelled(), OperationCancelled);
      {
        // A null scope hides the cancelled state beneath it, leaving nothing current to throw.
        CancelScope none(nullptr);
        EXPECT_NO_THROW(throwIfCancelled());
      }
      EXPECT_EQ(currentCancelState(), &state);
    }
    EXPECT_EQ(currentCancelState(), &live);
    live.cancel();
    EXPECT_THROW(throwIfCancelled(), OperationCancelled);
  }
  EXPECT_EQ(currentCancelState(), nullptr);
}

TEST(CancelState, ScopeRestoresOnException) {
  CancelState state;
  try {
    // The scope ends while the exception unwinds, and the check after the catch shows the earlier
    // null came back.
    CancelScope scope(&state);
    state.cancel();
    throwIfCancelled();
  } catch (const OperationCancelled&) {
  }
  EXPECT_EQ(currentCancelState(), nullptr);
}

TEST(CancelState, CurrentStateIsPerThread) {
  CancelState state;
  state.cancel();
  // The state is current only on this thread, so the other thread finds none and does not throw.
  CancelScope scope(&state);
  bool threw = false;
  std::thread other([&] {
    try {
      throwIfCancelled();
    } catch (const OperationCancelled&) {
      threw = true;
    }
  });
  other.join();
  EXPECT_FALSE(threw);
}

TEST(CancelState, CancellerRuns) {
  CancelState state;
  int calls = 0;
  state.setOnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  state.cancel();
  state.cancel();  // deadline and disconnect both fire
  EXPECT_TRUE(state.cancelled());
  EXPECT_EQ(calls, 2);

  // Registering on a cancelled state runs the canceller before returning.
  int late = 0;
  state.setOnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  state.setOnCancel(nullptr);  // an empty canceller is not run
  state.clearOnCancel();
  state.cancel();
  EXPECT_EQ(late, 1);
}

TEST(CancelRegistration, RegistersForItsScope) {
  CancelState state;
  int calls = 0;
  {
    // Leaving scope removes the canceller, so the later cancel does not reach it.
    CancelRegistration registration(&state, [&] { ++calls; });
    state.cancel();
    EXPECT_EQ(calls, 1);
  }
  state.cancel();
  EXPECT_EQ(calls, 1);

  {
    CancelRegistration nothing(nullptr, [&] { ++calls; });
  }
  EXPECT_EQ(calls, 1);

  {
    // The state is already cancelled, so the constructor runs the canceller at once.
    CancelRegistration onCancelled(&state, [&] { ++calls; });
    EXPECT_EQ(calls, 2);
  }
}

TEST(CancelState, RegistrationRacingWithCancelNeverMissesIt) {
  for (int round = 0; round < 2000; ++round) {
    CancelState state;
    std::atomic<int> calls{0};
    std::latch start(2);
    std::thread canceller([&] {
      start.arrive_and_wait();
      state.cancel();
    });
    start.arrive_and_wait();
    {
      CancelRegistration registration(&state, [&] { ++calls; });
      canceller.join();
    }
    // At least one call shows the cancel was never missed, whichever side won; up to two allows
    // the canceller to run from both sides.
    ASSERT_GE(calls.load(), 1) << "round " << round;
    ASSERT_LE(calls.load(), 2) << "round " << round;
  }
}

}  // namespace
}  // namespace velmora
