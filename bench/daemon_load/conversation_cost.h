#pragma once

#include <string>

namespace velmora::bench {

// What a conversation's contents cost the daemon, this build beside the
// `reference` velmorad (none when empty), each in turn in one run: start-up,
// resident memory after large monitored bodies and after many short protected
// conversations, the first request of a pasted list, the time a turn adds for
// a new pair (and for a new person found by the name lists) in a small and in
// a huge conversation, and the latency a monitoring daemon adds to a large
// agent request, and what a protecting one adds to that agent's next turn and
// to the next turn of a 200 KiB tool conversation with a provider reached
// over TLS. Which of those figures a run takes:
enum class CostFigures { All, Latency, Turns };
int runConversationCost(const std::string& reference, const std::string& samplesDir,
                        CostFigures figures = CostFigures::All);

}  // namespace velmora::bench
