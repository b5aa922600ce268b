#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

#include "proxy/write_all.h"

namespace velmora::proxy_detail {

// Pieces of the client's chunked body gathered into one write. An HTTP/1.0
// client knows no chunks: its body is the bytes alone, ended by the close.
class ChunkedWrite {
 public:
  explicit ChunkedWrite(bool chunked) : chunked_(chunked) {}
  void raw(std::string_view bytes) {
    if (!bytes.empty()) parts_.push_back(boost::asio::buffer(bytes.data(), bytes.size()));
  }
  void chunk(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!chunked_) return raw(bytes);
    std::array<char, 20>& size = sizes_[sizesUsed_++];
    const int length = std::snprintf(size.data(), size.size(), "%zx\r\n", bytes.size());
    raw(std::string_view(size.data(), static_cast<size_t>(length)));
    raw(bytes);
    raw("\r\n");
  }
  void last() {
    if (chunked_) raw("0\r\n\r\n");
  }
  bool empty() const { return parts_.empty(); }

  template <typename Client>
  boost::asio::awaitable<boost::beast::error_code> send(Client& client) {
    auto [ec, written] = co_await writeAll(client, parts_);
    parts_.clear();
    sizesUsed_ = 0;
    co_return ec;
  }

 private:
  std::vector<boost::asio::const_buffer> parts_;
  std::array<std::array<char, 20>, 2> sizes_{};
  size_t sizesUsed_ = 0;
  bool chunked_;
};

}  // namespace velmora::proxy_detail
