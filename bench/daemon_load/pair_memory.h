#pragma once

#include <string>

namespace velmora::bench {

// What a protecting velmorad keeps per protected value, this build beside
// the `reference` velmorad (none when empty), the sides taking turns in one
// run, each daemon fresh with its state on the ordinary disk: the resident
// growth after the first request of a pasted list of 20,000 rows (name,
// e-mail, phone, IBAN), with and without --names, and after 10,000
// two-turn conversations naming an e-mail address in each turn; read once
// the daemon has given back what it freed. Medians of `runs`.
int runPairMemory(const std::string& reference, const std::string& samplesDir, int runs);

}  // namespace velmora::bench
