#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "detect/name_scan.h"

namespace velmora::gazetteer {

// The names in the machine-readable lines of passports, visas and identity
// cards ("P<DEUMUSTERMANN<<ERIKA<<<<<<<<<<<<<<<<<<<<<<"): the name field up
// to the line's end, listed or not, as one full name, given names first.
void findMachineReadableNames(std::string_view text, ScanLists& lists);

// A full name ("Lisa Marie Wagner") written as such a field is: in
// capitals of ASCII letters, the surname, "<<", the given names joined by
// "<", filled with "<" or cut to `width` bytes.
std::string machineReadableName(std::string_view name, size_t width);

}  // namespace velmora::gazetteer
