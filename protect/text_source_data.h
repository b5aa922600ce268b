#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "observe/json_walker.h"
#include "observe/protocol.h"
#include "protect/field_policy.h"

namespace velmora {

// A document's source holds the document's text in "data" when its type is
// "text", and encoded bytes (a PDF's, an image's) there otherwise; the type
// may stand before or after the data. Told every frozen string of a walk,
// it holds back each source's "data" until the walk is over, then tells
// which of them are text.
class TextSourceData {
 public:
  explicit TextSourceData(Protocol protocol) : protocol_(protocol) {}

  // Takes a string the path policy freezes; true when it is a source's
  // "data", which is held until release.
  bool hold(const std::vector<PathStep>& path, StringSpan span, std::string_view raw);
  // Each held string with its policy: as the message's text when its source
  // is a text source, frozen otherwise.
  void release(uint64_t knownMessages,
               const std::function<void(FieldPolicy, const std::vector<PathStep>&, StringSpan)>& take) const;

 private:
  struct Held {
    std::vector<PathStep> path;
    StringSpan span;
  };
  Protocol protocol_;
  std::vector<Held> held_;
  std::unordered_set<std::string> textSources_;  // the paths of the sources whose type is "text"
};

}  // namespace velmora
