#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The content coding an answer arrived in, as far as the relay can undo it.
enum class ContentCoding {
  identity,    // none, or "identity"
  gzip,        // "gzip" or "x-gzip"
  deflate,     // "deflate": zlib data, or bare deflate data as some servers send
  unreadable,  // any other coding, or more than one
};

// The coding that a Content-Encoding field value names (missing: empty).
ContentCoding contentCodingOf(std::string_view contentEncoding);

// The names a coding field's value lists, in order, trimmed, empty ones
// left out: "gzip, chunked" gives gzip and chunked.
std::vector<std::string_view> codingNames(std::string_view fieldValue);

// Undoes gzip or deflate as the coded bytes come. Gzip data of several
// members is read member after member.
class ContentDecoder {
 public:
  // `limit`: the most decoded bytes it gives in all; more is an error, so
  // that a small coded answer cannot fill memory.
  ContentDecoder(ContentCoding coding, uint64_t limit);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Appends what these coded bytes decode to to `out`; false when they are
  // not valid coded data, with error() saying why.
  bool decode(std::string_view coded, std::string& out);
  // Whether the coded data ended where its coding says it ends; false (with
  // error()) when it was cut short.
  bool finish();
  // Why decoding failed: "broken gzip data (invalid block type)".
  const std::string& error() const { return error_; }

 private:
  struct Stream;
  bool fail(std::string why);

  ContentCoding coding_;
  uint64_t limit_;
  uint64_t produced_ = 0;
  std::unique_ptr<Stream> stream_;
  std::string start_;  // deflate: the first bytes, until they tell zlib data from bare
  bool ended_ = false;  // the last member ended, nothing after it yet
  bool empty_ = true;   // no coded byte came
  std::string error_;
};

// The name of a coding for messages: "gzip", "deflate".
std::string_view codingName(ContentCoding coding);

}  // namespace velmora
