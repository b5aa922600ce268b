#pragma once

#include <string>

namespace velmora::bench {

// A pasted customer list as people paste them: a name, an e-mail address, a
// phone number and an IBAN per row, no two rows alike.
std::string mixedRows(int rows);

}  // namespace velmora::bench
