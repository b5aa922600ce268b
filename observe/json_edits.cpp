/*
 * Sorts the edits by start offset, then hands them to applyOrderedEdits, which checks and applies
 * them.
 */
#include "observe/json_edits.h"

#include <algorithm>

namespace velmora {

bool applyEdits(std::string_view body, std::vector<JsonEdit>& edits, std::string& out) {
  std::sort(edits.begin(), edits.end(),
            [](const JsonEdit& a, const JsonEdit& b) { return a.begin < b.begin; });
  return applyOrderedEdits(body, edits, out);
}

}  // namespace velmora
