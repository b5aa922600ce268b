#pragma once

namespace velmora {

// Marks the calling thread as background work (batch scheduling): woken, it
// no longer preempts the thread that woke it, so handing it a job does not
// put the event loop aside for as long as the job runs. Its share of the
// processor is unchanged. Best effort: where the system refuses, nothing
// changes.
void markBackgroundThread();

}  // namespace velmora
