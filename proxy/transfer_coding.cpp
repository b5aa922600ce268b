#include "proxy/transfer_coding.h"

#include <boost/beast/core/string.hpp>
#include <vector>

namespace velmora {

namespace http = boost::beast::http;

namespace {

std::string_view trimmedTransferCoding(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Every coding the Transfer-Encoding fields name, in the order applied.
std::vector<std::string_view> transferCodings(const http::response_header<>& answer) {
  std::vector<std::string_view> codings;
  const auto [first, last] = answer.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view value = field->value();
    while (!value.empty()) {
      const size_t comma = value.find(',');
      const std::string_view name = trimmedTransferCoding(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (!name.empty()) codings.push_back(name);
    }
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
  if (!decoder_->decode(bytes, out_) || (last && !decoder_->finish())) {
    error_ = decoder_->error();
    bytes = {};
    return false;
  }
  bytes = out_;
  return true;
}

}  // namespace velmora
