#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velmora {

// Replays one recorded exchange through the turn meter and writes the report
// to out. args are the arguments after the program name. Returns the exit
// status: 0 done; 1 a file could not be read or serve as what it was given
// for, or the report says what of it could not be (an event too large to
// read, a stream cut before its final event); 2 usage error.
int runObserver(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmora
