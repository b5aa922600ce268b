// The stream restorer's restore of an Anthropic content block that arrives
// whole in its start event (a search's results, a tool's result): its
// strings are restored as those of the same block of a whole answer are.
#include <vector>

#include "observe/json_walker.h"
#include "protect/json_body_restore.h"
#include "protect/stream_restorer.h"

namespace velmora {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxBlockDepth = 64;

}  // namespace

uint64_t StreamRestorer::restoreBlockWhole(json& block, int32_t index) {
  std::vector<PathStep> path{PathStep{"content", 0, false},
                             PathStep{{}, static_cast<uint64_t>(static_cast<uint32_t>(index)), true}};
  uint64_t replaced = 0;
  const auto walk = [&](auto& self, json& value) -> void {
    if (value.is_string()) {
      const StringRole role = restoreRoleOf(path);
      if (role != StringRole::Skip) replaced += restoreStringWhole(value, role == StringRole::JsonText);
      return;
    }
    if (path.size() >= kMaxBlockDepth) return;
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        path.push_back(PathStep{it.key(), 0, false});
        self(self, it.value());
        path.pop_back();
      }
    } else if (value.is_array()) {
      for (size_t i = 0; i < value.size(); ++i) {
        path.push_back(PathStep{{}, i, true});
        self(self, value[i]);
        path.pop_back();
      }
    }
  };
  walk(walk, block);
  restoredCount += replaced;
  return replaced;
}

}  // namespace velmora
