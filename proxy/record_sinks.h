#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "observe/turn_record.h"
#include "records/entity_record.h"
#include "records/transcript_entry.h"

namespace velmora {

// Where a listener hands its records, by value, on the event-loop thread. An
// empty function drops the record.
using TurnSink = std::function<void(TurnRecord)>;
using EntitySink = std::function<void(EntityRecord)>;
using TranscriptSink = std::function<void(TranscriptEntry)>;

// Writes one line to standard error: the message as it is when it already
// begins with "<store>: ", else with that prefix put in front.
void reportSinkFailure(std::string_view store, std::string_view message);

// One sink of a listener. A sink that throws (a full disk under the metrics
// database) costs that record only: the exchange goes on, and a run of
// failures is reported once, at its first record.
template <typename Record>
class SinkSlot {
 public:
  explicit SinkSlot(std::string_view store, std::function<void(Record)> sink = {})
      : store_(store), sink_(std::move(sink)) {}

  void set(std::function<void(Record)> sink) { sink_ = std::move(sink); }
  bool isSet() const { return static_cast<bool>(sink_); }

  void emit(Record&& record) {
    if (!sink_) return;
    try {
      sink_(std::move(record));
      failing_ = false;
    } catch (const std::exception& e) {
      if (!failing_) reportSinkFailure(store_, e.what());
      failing_ = true;
    } catch (...) {
      if (!failing_) reportSinkFailure(store_, "record sink failed");
      failing_ = true;
    }
  }

 private:
  std::string_view store_;
  std::function<void(Record)> sink_;
  bool failing_ = false;
};

}  // namespace velmora
