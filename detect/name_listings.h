#pragma once

#include <string_view>

#include "detect/name_scan.h"

namespace velmora::gazetteer {

// Names whose words stand apart, as lists, tables and file names write
// them: the surname first with a comma ("Schmidt, Anna", "SCHMIDT, Anna"),
// a given name and a surname in neighbouring cells of a CSV or SQL row
// ("1003,Giulia,Rossi,", "('Jürgen','Müller',"), and a given name and a
// surname joined by "_", "-" or "." or in camel case inside an identifier
// ("Lebenslauf_Anna_Schmidt.pdf", "AnnaSchmidt", "anna_schmidt"). Each word
// is a match of its own, meant where it stands, that names the whole name
// it is a word of. Words an earlier rule took are left alone; the words
// taken here are marked covered for the rules after.
void findNamesWrittenApart(std::string_view text, ScanLists& lists);

}  // namespace velmora::gazetteer
