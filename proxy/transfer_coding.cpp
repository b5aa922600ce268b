/*
 * Reads an upstream answer's Transfer-Encoding fields and, when the only coding under the chunked
 * framing is gzip or deflate, builds a decoder that step runs over each piece of body. Any other
 * codings left over are kept as text for unreadable().
 */
#include "proxy/transfer_coding.h"

#include <boost/beast/core/string.hpp>
#include <vector>

namespace velmora {

namespace http = boost::beast::http;

namespace {

// Every coding the Transfer-Encoding fields name, in the order applied.
std::vector<std::string_view> transferCodings(const http::response_header<>& answer) {
  std::vector<std::string_view> codings;
  const auto [first, last] = answer.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    for (const std::string_view name : codingNames(field->value())) codings.push_back(name);
  }
  return codings;
}

}  // namespace

TransferDecoding::TransferDecoding(const http::response_header<>& answer, uint64_t limit) {
  std::vector<std::string_view> codings = transferCodings(answer);
  // The last chunked is the framing the parser reads; identity changes nothing.
  if (!codings.empty() && boost::beast::iequals(codings.back(), "chunked")) codings.pop_back();
  std::erase_if(codings, [](std::string_view name) { return boost::beast::iequals(name, "identity"); });
  if (codings.empty()) return;
  // Only one decoder is ever made, so stacked codings are reported rather than undone: for "gzip,
  // gzip, chunked" two names remain, and unreadable_ becomes "gzip, gzip".
  const ContentCoding coding = codings.size() == 1 ? contentCodingOf(codings[0]) : ContentCoding::unreadable;
  if (coding == ContentCoding::gzip || coding == ContentCoding::deflate) {
    decoder_ = std::make_unique<ContentDecoder>(coding, limit);
    return;
  }
  for (const std::string_view name : codings) unreadable_.append(unreadable_.empty() ? "" : ", ").append(name);
}

bool TransferDecoding::step(std::string_view& bytes, bool last) {
  if (!decoder_) return true;
  out_.clear();
  // finish runs only with the last piece, so the coding's end is checked once, when the body ends.
  if (!decoder_->decode(bytes, out_) || (last && !decoder_->finish())) {
    error_ = decoder_->error();
    bytes = {};
    return false;
  }
  // bytes now views out_, which the next step clears.
  bytes = out_;
  return true;
}

}  // namespace velmora
