#pragma once

// What the stream restorer's tests share: the conversations, and the relay
// as the proxy runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observe/sse_codec.h"
#include "protect/restore_automaton.h"
#include "protect/stream_restorer.h"

namespace velmora::stream_restore_test {

using json = nlohmann::json;

inline RestoreAutomaton automatonOf(const std::vector<RestorePattern>& pairs) {
  RestoreAutomaton automaton;
  automaton.build(expandRestorePatterns(pairs));
  return automaton;
}

// Pseudonym to real value, as the protection engine hands them over. One
// real value holds a quote and a backslash, which tool arguments (JSON text)
// must carry escaped.
inline const RestoreAutomaton& conversation() {
  static const RestoreAutomaton automaton = automatonOf({
      {"Nora Vale", "Jonas Weber", false, true},
      {"quill@example.net", "anna.k@mail.de", false},
      {"Tarn Ltd", R"(Acme "North" \ Ltd)", false},
  });
  return automaton;
}

inline const RestoreAutomaton& quill() {
  static const RestoreAutomaton automaton = automatonOf({{"Quill", "Ember", false}});
  return automaton;
}

inline std::vector<SseBlock> blocksOf(std::string_view stream) {
  SseParser parser;
  std::vector<SseBlock> blocks = parser.feed(stream);
  if (auto last = parser.finish()) blocks.push_back(std::move(*last));
  return blocks;
}

// What the relay does: cut the reads into events, restore each, and flush
// at the end. `cuts` are the byte positions where one read ends.
inline std::string relay(Protocol protocol, const RestoreAutomaton& automaton, std::string_view stream,
                  const std::vector<size_t>& cuts = {}, uint64_t* restored = nullptr) {
  StreamRestorer restorer(protocol, &automaton);
  SseParser parser;
  std::string out;
  size_t from = 0;
  auto feed = [&](size_t to) {
    for (const SseBlock& block : parser.feed(stream.substr(from, to - from))) {
      out += restorer.restoreEvent(block);
    }
    from = to;
  };
  for (const size_t cut : cuts) feed(cut);
  feed(stream.size());
  if (auto last = parser.finish()) out += restorer.restoreEvent(*last);
  out += restorer.flush();
  if (restored != nullptr) *restored = restorer.restoredCount;
  return out;
}

// Each event's restore on its own, in stream order.
inline std::vector<std::string> perEvent(StreamRestorer& restorer, std::string_view stream) {
  std::vector<std::string> outputs;
  for (const SseBlock& block : blocksOf(stream)) outputs.push_back(restorer.restoreEvent(block));
  return outputs;
}

inline json firstData(const SseBlock& block) {
  const SseEvent event = parseSseBlock(block);
  if (event.data.empty()) return json();
  return json::parse(event.data.front(), nullptr, false);
}

// The same stream fed whole, split once at every byte, and cut at many
// random places gives the same bytes out.
inline void expectSplitInvariant(Protocol protocol, std::string_view stream) {
  const std::string whole = relay(protocol, conversation(), stream);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    ASSERT_EQ(relay(protocol, conversation(), stream, {cut}), whole) << "cut at " << cut;
  }
  std::vector<size_t> everyByte;
  for (size_t cut = 1; cut < stream.size(); ++cut) everyByte.push_back(cut);
  ASSERT_EQ(relay(protocol, conversation(), stream, everyByte), whole);
  std::mt19937 random(20260101);
  for (int round = 0; round < 100; ++round) {
    std::vector<size_t> cuts(1 + random() % 12);
    for (size_t& cut : cuts) cut = random() % (stream.size() + 1);
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(relay(protocol, conversation(), stream, cuts), whole) << "round " << round;
  }
}

inline std::string withCrLf(std::string_view stream) {
  std::string out;
  for (const char c : stream) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace velmora::stream_restore_test
