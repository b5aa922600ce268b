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

// The first protected request of a pasted list with a name, an e-mail
// address, a phone number and an IBAN per row, at 2,000 and 20,000 rows,
// with and without --names, this build beside the reference: time (median
// of `runs`), their ratio, and what stays resident after it per pair.
int runPastedList(const std::string& reference, const std::string& samplesDir, int runs);

}  // namespace velmora::bench
