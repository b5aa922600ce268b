#include "proxy/message_heads.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "protect/reason_phrase.h"
#include "proxy/browser_access.h"
#include "proxy/request_routing.h"

namespace velmora {
namespace {

namespace http = boost::beast::http;

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void appendVersion(std::string& out, unsigned version) {
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
}

// Room for a head with these fields and `extra` bytes more, taken at once. A
// fixed guess of 1 KiB would be a large allocation, which costs the
// allocator a sweep of its small free blocks each time.
template <typename Fields>
size_t headSize(const Fields& fields, size_t extra) {
  size_t size = extra;
  for (const auto& field : fields) size += field.name_string().size() + field.value().size() + 4;
  return size;
}

}  // namespace

bool isHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"host",    "connection", "proxy-connection", "keep-alive",
                                                "upgrade", "te",         "trailer",          "transfer-encoding"};
  for (std::string_view hop : kNames) {
    if (equalsAsciiNoCase(name, hop)) return true;
  }
  return false;
}

namespace proxy_detail {

// The request's head, written straight from the client's fields, as the
// HTTP library would write a copy of the request: the client's fields in its
// order and spelling without the connection-scoped ones, Accept-Encoding,
// Expect (the body is here already) and the client's own Content-Length,
// then Host, then Accept-Encoding: identity, so that the answer can be read
// and restored, then Content-Length for a body and for any POST, PUT or
// OPTIONS. Building the copy field by field cost an allocation per field.
std::string requestHead(const ClientRequest& request, std::string_view body, std::string_view host) {
  const http::verb method = request.method();
  if (method == http::verb::trace && !body.empty()) throw std::invalid_argument("invalid request body");
  const bool framed =
      !body.empty() || method == http::verb::options || method == http::verb::put || method == http::verb::post;
  std::string head;
  head.reserve(headSize(request, request.method_string().size() + request.target().size() + 64 + host.size()));
  head.append(request.method_string()).append(" ").append(request.target()).append(" ");
  appendVersion(head, request.version());
  head.append("\r\n");
  for (const auto& field : request) {
    const std::string_view name = field.name_string();
    if (isHopByHop(name) || equalsAsciiNoCase(name, "accept-encoding")) continue;
    if (equalsAsciiNoCase(name, "content-length") || equalsAsciiNoCase(name, "expect")) continue;
    appendField(head, name, field.value());
  }
  appendField(head, "Host", host);
  appendField(head, "Accept-Encoding", "identity");
  if (framed) appendField(head, "Content-Length", std::to_string(body.size()));
  head.append("\r\n");
  return head;
}

// The Host field: the target's host, with its port unless that is the
// scheme's own.
std::string hostField(const UpstreamTarget& target) {
  if (target.port == (target.tls ? 443 : 80)) return target.host;
  return hostAndPort(target.host, target.port);
}

// The client's answer head: the code with the standard phrase in `version`,
// the upstream's fields but the connection-scoped ones, any Content-Length
// and, for a body that goes out decoded, Content-Encoding; then the framing
// field given. A sandboxed answer has the browser fields of its own in
// place of the upstream's.
std::string answerHead(const http::response_header<>& answer, unsigned version, bool decoded, bool sandboxed,
                       std::string_view framingName, std::string_view framingValue) {
  const unsigned code = answer.result_int();
  std::string head;
  head.reserve(headSize(answer, answer.reason().size() + 64 + framingName.size() + framingValue.size()));
  appendVersion(head, version);
  head.push_back(' ');
  head.append(std::to_string(code));
  head.push_back(' ');
  head.append(reasonPhrase(code, answer.reason()));
  head.append("\r\n");
  for (const auto& field : answer) {
    const std::string_view name = field.name_string();
    if (isHopByHop(name) || equalsAsciiNoCase(name, "content-length")) continue;
    if (decoded && equalsAsciiNoCase(name, "content-encoding")) continue;
    if (sandboxed &&
        (equalsAsciiNoCase(name, "content-security-policy") || equalsAsciiNoCase(name, "x-content-type-options"))) {
      continue;
    }
    appendField(head, name, field.value());
  }
  if (sandboxed) {
    appendField(head, "Content-Security-Policy", kSandboxPolicy);
    appendField(head, "X-Content-Type-Options", kNoSniff);
  }
  appendField(head, framingName, framingValue);
  head.append("\r\n");
  return head;
}

}  // namespace proxy_detail
}  // namespace velmora
