#pragma once

#include <string>

namespace velmora::bench {

// The first request of a conversation naming 10,000, 25,000, 50,000 and
// 100,000 distinct people ("Given Surname", as the name lists write them),
// each to a fresh velmorad --protect --names with its state on the ordinary
// disk: this build beside each `references` velmorad (comma-separated; none
// when empty), the sides taking turns within one run; all in one user
// message, then a hundred to a message; then all in one message with places
// among the surnames; then places for surnames, ten to a message, whose
// words the rewrite gives pairs of their own. Per count and side the median
// of `runs` and the values the daemon protected; then each side's 100,000 /
// 50,000 ratio, which stays near 2 while the cost grows with the list.
// `only`, from 1, runs that list alone; 0 runs all.
int runFirstPeople(const std::string& references, const std::string& samplesDir, int runs, int only);

}  // namespace velmora::bench
