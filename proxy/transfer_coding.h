#pragma once

// The transfer codings an answer came in under its chunks. They belong to
// the connection, not to the answer: the client's answer goes out without
// the field, so its bytes must be undone here, or the answer refused.

#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/content_decoding.h"

namespace velmora {

class TransferDecoding {
 public:
  // `limit`: the most decoded bytes it gives in all.
  TransferDecoding(const boost::beast::http::response_header<>& answer, uint64_t limit);

  // The codings beside chunked that are not undone here, as the upstream
  // wrote them ("br", "gzip, gzip"); empty when every one is.
  const std::string& unreadable() const { return unreadable_; }
  bool active() const { return decoder_ != nullptr; }

  // Makes `bytes`, the next piece of the body, what it decodes to (valid
  // until the next step); `last`: the body ends with them, and so must the
  // coding. False when they are not valid coded data, with error() saying
  // why. Without a coding to undo the bytes stay as they are.
  bool step(std::string_view& bytes, bool last);
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<ContentDecoder> decoder_;
  std::string unreadable_;
  std::string out_;
  std::string error_;
};

}  // namespace velmora
