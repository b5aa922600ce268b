#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace velmora::proxy_detail {

// Both ends of an exchange are one of these: a client in clear or with TLS
// terminated here, an upstream in clear or over TLS.
using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using PlainClient = PlainStream;
using TlsClient = TlsStream;

using ClientRequest = boost::beast::http::request<boost::beast::http::string_body>;

}  // namespace velmora::proxy_detail
