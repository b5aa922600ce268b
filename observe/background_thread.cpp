/*
 * Puts the calling thread under SCHED_BATCH at priority 0 and ignores any refusal from the system.
 */
#include "observe/background_thread.h"

#include <pthread.h>
#include <sched.h>

namespace velmora {

void markBackgroundThread() {
  sched_param param{};
  param.sched_priority = 0;
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

}  // namespace velmora
