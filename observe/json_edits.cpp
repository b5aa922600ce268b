#include "observe/json_edits.h"

#include <algorithm>

namespace velmora {

bool applyEdits(std::string_view body, std::vector<JsonEdit>& edits, std::string& out) {
  std::sort(edits.begin(), edits.end(),
            [](const JsonEdit& a, const JsonEdit& b) { return a.begin < b.begin; });

  uint64_t previousEnd = 0;
  uint64_t removed = 0;
  uint64_t added = 0;
  for (const JsonEdit& edit : edits) {
    if (edit.begin < previousEnd || edit.end < edit.begin || edit.end > body.size()) return false;
    removed += edit.end - edit.begin;
    added += edit.replacement.size();
    previousEnd = edit.end;
  }

  out.clear();
  out.reserve(body.size() - removed + added);
  uint64_t at = 0;
  for (const JsonEdit& edit : edits) {
    out.append(body.data() + at, edit.begin - at);
    out.append(edit.replacement);
    at = edit.end;
  }
  out.append(body.data() + at, body.size() - at);
  return true;
}

}  // namespace velmora
