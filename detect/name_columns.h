#pragma once

#include <string_view>

#include "detect/name_scan.h"

namespace velmora::gazetteer {

// Names in the columns of a table whose header names them ("first_name,
// last_name", "Vorname;Nachname"): in each row below it, a listed surname
// in the surname column, or a listed given name in the given-name column,
// makes both cells one person's words, whatever the other cell holds
// ("Siobhan,O'Brien"). Without a column named for surnames, the cell after
// the given-name column is taken for one. The words are matches as names
// written apart make them; those taken are marked covered.
void findNamesInColumns(std::string_view text, ScanLists& lists);

}  // namespace velmora::gazetteer
