#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "detect/name_scan.h"

namespace velmora::gazetteer {

// The names in the machine-readable lines of passports, visas and identity
// cards ("P<DEUMUSTERMANN<<ERIKA<<<<<<<<<<<<<<<<<<<<<<"): the line holding
// the name field, listed or not, as one full name, given names first.
void findMachineReadableNames(std::string_view text, ScanLists& lists);

// The machine-readable line `line` with its name field written for a full
// name ("Lisa Marie Wagner"): in capitals of ASCII letters, the surname,
// "<<", the given names joined by "<", filled with "<" or cut to the
// line's width.
std::string machineReadableLine(std::string_view name, std::string_view line);

}  // namespace velmora::gazetteer
