// The end of a text that was cut off: what the scan holds goes out with its
// replacements made, but never the piece of a pattern it ends in.
#include <algorithm>
#include <vector>

#include "protect/restore_automaton.h"

namespace velmora {
namespace {

// Where each part of the held bytes went in the output.
class PlacedSink final : public MatchSink {
 public:
  struct Part {
    size_t begin;
    size_t end;
    size_t outAt;
    bool replaced;
  };

  void keep(std::string_view held, size_t begin, size_t end) override {
    if (begin >= end) return;
    parts.push_back({begin, end, out.size(), false});
    out.append(held.substr(begin, end - begin));
  }
  void replace(std::string_view, size_t begin, size_t end, const PatternView& pattern) override {
    parts.push_back({begin, end, out.size(), true});
    out.append(pattern.to);
  }

  std::string out;
  std::vector<Part> parts;
};

}  // namespace

size_t RestoreAutomaton::openPieceLength(std::string_view text) const {
  if (patterns_.empty()) return 0;
  uint32_t node = 0;
  uint32_t folded = 0;
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    node = step(node, byte);
    if (any_case_) folded = any_case_->step(folded, asciiLowerByte(byte));
  }
  // A whole pattern at the end is no piece of one.
  const bool whole = ownsOutput(node) || (any_case_ && any_case_->ownsOutput(folded));
  if (whole) return 0;
  return std::max<size_t>(nodes_[node].depth, any_case_ ? any_case_->nodes_[folded].depth : 0);
}

std::string RestoreAutomaton::finishCut(MatchState& state) const {
  if (patterns_.empty()) return finish(state);
  PlacedSink sink;
  // The held bytes, as finish reads them: what the scan leaves after its
  // last replacement may end in the piece of a pattern the cut fell in.
  const std::string held = state.pending;
  scan(state, {}, true, sink);
  sink.keep(held, held.size() - state.pending.size(), held.size());
  size_t from = 0;
  for (const PlacedSink::Part& part : sink.parts) {
    if (part.replaced) from = part.end;
  }
  const size_t piece = openPieceLength(std::string_view(held).substr(from));
  std::string out = std::move(sink.out);
  if (piece > 0) {
    const size_t cutAt = held.size() - piece;
    for (const PlacedSink::Part& part : sink.parts) {
      if (part.replaced || cutAt < part.begin || cutAt >= part.end) continue;
      out.resize(part.outAt + (cutAt - part.begin));
      break;
    }
  }
  MatchState fresh;
  fresh.replacements = state.replacements;
  fresh.overlaps = state.overlaps;
  fresh.used = state.used;
  fresh.overlapped = state.overlapped;
  state = std::move(fresh);
  return out;
}

}  // namespace velmora
