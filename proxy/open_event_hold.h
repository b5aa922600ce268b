#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The offset in `bytes` just past the last blank line that ends in them (the
// end of the last event they complete), or npos when none does. `before`
// holds the stream's bytes just before `bytes` (its last two are read), for
// a blank line whose terminators started there. Lines end with CR, LF or
// CRLF; a CR at the very end counts as a line's end.
size_t lastEventEnd(std::string_view before, std::string_view bytes);

// Lets an event stream through whole events at a time: the bytes of an event
// not yet ended by its blank line wait for it, so that a stream the provider
// cuts leaves its client between two events, where an error event can
// follow. Events pass as soon as their last byte is in, in the bytes they
// came in. An open event that grows past `limit` is let through as it comes,
// so memory stays bounded.
class OpenEventHold {
 public:
  explicit OpenEventHold(size_t limit) : limit_(limit) {}

  // What may go out now: the bytes held before and these, up to the end of
  // the last event they complete. Points into `bytes` or into the hold; valid
  // until the next call.
  std::string_view pass(std::string_view bytes);
  // The open event's bytes still held: a stream that ends properly without a
  // last blank line sends them too.
  std::string_view held() const { return held_; }
  // Part of the open event has gone out already (it outgrew the limit).
  bool openEventPassed() const { return passing_; }

 private:
  size_t limit_;
  std::string held_;
  std::string out_;
  std::string recent_;  // the stream's last two bytes before this call
  bool passing_ = false;
};

}  // namespace velmora
