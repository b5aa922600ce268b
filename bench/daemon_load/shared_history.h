#pragma once

#include <cstddef>
#include <string>

namespace velmora::bench {

// Two sessions of one agent that share a conversation key (the same first
// message) and differ after it take turns against velmorad --protect with a
// detection engine on 127.0.0.1 that answers after 20 ms: the engine calls and
// the seconds of each request right after the other session's, with histories
// of `strings` messages each and, unless `largeStrings` is 0, again with that
// many. `reference`, when given, is an older velmorad run the same way after
// this build, so both rows come from one run.
int runSharedHistory(const std::string& reference, size_t strings, size_t largeStrings);

}  // namespace velmora::bench
