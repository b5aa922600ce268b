#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Replaces body bytes [begin, end) by replacement; begin == end inserts.
struct JsonEdit {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::string replacement;
};

// Writes body with every edit applied into out; every byte outside the edited
// ranges is copied unchanged. Sorts edits by begin in place. Returns false,
// leaving out untouched, when edits overlap or reach outside the body.
bool applyEdits(std::string_view body, std::vector<JsonEdit>& edits, std::string& out);

// applyEdits for edits already in body order, of any type with begin, end and
// a replacement that appends to a string (an owned text or a view of one).
template <typename Edit>
bool applyOrderedEdits(std::string_view body, const std::vector<Edit>& edits, std::string& out) {
  uint64_t previousEnd = 0;
  uint64_t size = body.size();
  for (const Edit& edit : edits) {
    if (edit.begin < previousEnd || edit.end < edit.begin || edit.end > body.size()) return false;
    size = size - (edit.end - edit.begin) + std::string_view(edit.replacement).size();
    previousEnd = edit.end;
  }
  out.clear();
  out.reserve(size);
  uint64_t at = 0;
  for (const Edit& edit : edits) {
    out.append(body.data() + at, edit.begin - at);
    out.append(edit.replacement);
    at = edit.end;
  }
  out.append(body.data() + at, body.size() - at);
  return true;
}

}  // namespace velmora
