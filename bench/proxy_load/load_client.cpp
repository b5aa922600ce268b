/*
 * Drives a closed-loop HTTP/1.1 load against a loopback port and collects per-answer timings.
 * runLoad splits the connections across Worker threads that share one measuring window and one
 * atomic request counter. Each Worker runs its own epoll loop over nonblocking sockets: it sends a
 * request, feeds received bytes to that connection's AnswerReader, and once an answer is Done it
 * records it and sends the next. Broken or server-closed connections are counted and reopened
 * while the window lasts, and quantile reduces the merged samples.
 */
#include "bench/proxy_load/load_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/proxy_load/header_text.h"

namespace velmora::bench {
namespace {

// kReadSize is the size of one recv. A head that passes kMaxHead bytes without its blank line is
// rejected as Bad.
constexpr size_t kReadSize = 65536;
constexpr size_t kMaxHead = 65536;

// Every window bound and sample time comes from this monotonic clock, so changes to the wall clock
// do not skew latencies.
int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// nameLength covers the name and its colon. Only leading spaces and tabs are dropped, so with 15,
// "Content-Length:  42" yields "42".
std::string_view headerValue(std::string_view line, size_t nameLength) {
  std::string_view value = line.substr(nameLength);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value;
}

// Reads one answer after another off a connection: the head, then a body by
// length, by chunks, or up to the end of the connection. Body bytes are only
// scanned for the first blank line, never kept.
class AnswerReader {
 public:
  // More asks for more bytes; Done means one whole answer has been consumed and the buffer
  // compacted; Bad means the answer is malformed.
  enum class Step { More, Done, Bad };

  explicit AnswerReader(bool eventGaps = false) : eventGaps_(eventGaps) {}

  void append(const char* bytes, size_t size) { buffer_.append(bytes, size); }

  // pos_ marks the first unconsumed byte. Each state either consumes bytes and breaks to loop
  // again, or returns. Bytes after a Done answer stay buffered for the next answer.
  Step parse(int64_t atNs) {
    for (;;) {
      const std::string_view rest(buffer_.data() + pos_, buffer_.size() - pos_);
      switch (state_) {
        case State::Head: {
          const size_t end = rest.find("\r\n\r\n");
          if (end == std::string_view::npos) return rest.size() > kMaxHead ? Step::Bad : Step::More;
          if (!readHead(rest.substr(0, end))) return Step::Bad;
          pos_ += end + 4;
          // After an interim status the state stays Head, so the loop parses the following head
          // from the same bytes.
          if (status_ < 200) break;  // an interim answer; the real one follows
          if (chunked_) {
            state_ = State::ChunkSize;
          } else if (length_ >= 0) {
            remaining_ = length_;
            state_ = State::Body;
            if (remaining_ == 0) return finish();
          } else {
            // With neither chunked coding nor a length, the body runs until the connection ends,
            // and endOfStream completes it.
            state_ = State::UntilClose;
          }
          break;
        }
        case State::Body: {
          const size_t n = std::min<size_t>(static_cast<size_t>(remaining_), rest.size());
          scan(rest.substr(0, n), atNs);
          pos_ += n;
          remaining_ -= static_cast<int64_t>(n);
          if (remaining_ == 0) return finish();
          // Compacting keeps the buffer from growing with the body, since body bytes are never
          // kept.
          return compact();
        }
        case State::ChunkSize: {
          const size_t end = rest.find("\r\n");
          // An unterminated size line over 1024 bytes is Bad. Base-16 parsing stops at the first
          // non-hex character, so "1a;x" gives 26; a line with no hex digit is Bad.
          if (end == std::string_view::npos) return rest.size() > 1024 ? Step::Bad : compact();
          size_t size = 0;
          const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, size, 16);
          if (ec != std::errc() || ptr == rest.data()) return Step::Bad;
          pos_ += end + 2;
          remaining_ = static_cast<int64_t>(size);
          // A zero-size chunk ends the data, and trailer lines follow until an empty one.
          state_ = size == 0 ? State::Trailer : State::ChunkData;
          break;
        }
        case State::ChunkData: {
          const size_t n = std::min<size_t>(static_cast<size_t>(remaining_), rest.size());
          scan(rest.substr(0, n), atNs);
          pos_ += n;
          remaining_ -= static_cast<int64_t>(n);
          if (remaining_ > 0) return compact();
          state_ = State::ChunkEnd;
          break;
        }
        // The CRLF that must follow each chunk's data.
        case State::ChunkEnd:
          if (rest.size() < 2) return compact();
          if (rest.substr(0, 2) != "\r\n") return Step::Bad;
          pos_ += 2;
          state_ = State::ChunkSize;
          break;
        case State::Trailer: {
          const size_t end = rest.find("\r\n");
          if (end == std::string_view::npos) return compact();
          pos_ += end + 2;
          // The empty line ends the trailer and so the answer.
          if (end == 0) return finish();
          break;
        }
        case State::UntilClose:
          scan(rest, atNs);
          pos_ = buffer_.size();
          return compact();
      }
    }
  }

  // The connection ended: complete only for an answer that runs to the end.
  Step endOfStream() { return state_ == State::UntilClose ? finish() : Step::Bad; }

  bool busy() const { return state_ != State::Head || pos_ < buffer_.size(); }
  int64_t status() const { return status_; }
  bool closes() const { return close_; }
  int64_t firstEventNs() const { return firstEventNs_; }
  const std::vector<int64_t>& eventGapsNs() const { return gapsNs_; }

  // Ready for the next answer on the same connection.
  void next() {
    // buffer_ and pos_ are kept, because bytes of the next answer may already have arrived.
    state_ = State::Head;
    firstEventNs_ = -1;
    lastEventNs_ = -1;
    gapsNs_.clear();
    previousNewline_ = false;
  }

  // Ready for a fresh connection.
  void clear() {
    buffer_.clear();
    pos_ = 0;
    next();
  }

 private:
  enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose };

  bool readHead(std::string_view head) {
    // Expects "HTTP/1.x NNN": the status digits sit at offsets 9 to 11, so "HTTP/1.1 200 OK" gives
    // 200. HTTP/1.0 closes by default unless a keep-alive header follows.
    if (!startsWithNoCase(head, "http/1.") || head.size() < 12) return false;
    int status = 0;
    const auto [ptr, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
    if (ec != std::errc() || ptr != head.data() + 12) return false;
    status_ = status;
    chunked_ = false;
    length_ = -1;
    close_ = head[7] == '0';
    // Walks the header lines after the status line. The last line has no CRLF because the head
    // excludes the blank-line terminator.
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
      at += 2;
      size_t end = head.find("\r\n", at);
      const std::string_view line = head.substr(at, end == std::string_view::npos ? head.size() - at : end - at);
      if (startsWithNoCase(line, "content-length:")) {
        const std::string_view value = headerValue(line, 15);
        int64_t length = 0;
        std::from_chars(value.data(), value.data() + value.size(), length);
        length_ = length;
      } else if (startsWithNoCase(line, "transfer-encoding:")) {
        // Counts as chunked only when the value starts with "chunked". A later Transfer-Encoding
        // line overrides an earlier one.
        chunked_ = startsWithNoCase(headerValue(line, 18), "chunked");
      } else if (startsWithNoCase(line, "connection:")) {
        const std::string_view value = headerValue(line, 11);
        if (startsWithNoCase(value, "close")) close_ = true;
        if (startsWithNoCase(value, "keep-alive")) close_ = false;
      }
      at = end;
    }
    return true;
  }

  // An event ends at a blank line, that is, two '\n' in a row with '\r' ignored. previousNewline_
  // carries across calls, so a newline at the end of one read and another at the start of the next
  // still count. Each event takes the arrival time of its chunk. Without eventGaps, scanning stops
  // after the first event.
  void scan(std::string_view bytes, int64_t atNs) {
    if (firstEventNs_ >= 0 && !eventGaps_) return;
    for (char c : bytes) {
      if (c == '\r') continue;
      if (c == '\n' && previousNewline_) {
        if (firstEventNs_ < 0) {
          firstEventNs_ = atNs;
          if (!eventGaps_) return;
        } else {
          gapsNs_.push_back(atNs - lastEventNs_);
        }
        lastEventNs_ = atNs;
        previousNewline_ = false;
        continue;
      }
      previousNewline_ = c == '\n';
    }
  }

  Step compact() {
    buffer_.erase(0, pos_);
    pos_ = 0;
    return Step::More;
  }

  Step finish() {
    compact();
    return Step::Done;
  }

  std::string buffer_;
  size_t pos_ = 0;
  State state_ = State::Head;
  int64_t status_ = 0;
  bool chunked_ = false;
  bool close_ = false;
  int64_t length_ = -1;
  // Bytes still expected in the current body or chunk.
  int64_t remaining_ = 0;
  int64_t firstEventNs_ = -1;
  bool previousNewline_ = false;
  bool eventGaps_ = false;
  int64_t lastEventNs_ = -1;
  std::vector<int64_t> gapsNs_;
};

// sent counts the request bytes written so far. wantsWrite mirrors whether EPOLLOUT is registered
// for fd.
struct Connection {
  int fd = -1;
  AnswerReader reader;
  std::string request;  // the one being sent
  size_t sent = 0;
  int64_t startNs = 0;
  bool waiting = false;  // a request is out and its answer not complete
  bool wantsWrite = false;
};

class Worker {
 public:
  Worker(const LoadSpec& spec, int64_t connections, int64_t windowStart, int64_t windowEnd,
         std::atomic<int64_t>& sentCount)
      : spec_(spec),
        connections_(static_cast<size_t>(connections)),
        windowStart_(windowStart),
        windowEnd_(windowEnd),
        sentCount_(sentCount) {
    for (Connection& c : connections_) c.reader = AnswerReader(spec.eventGaps);
  }

  ~Worker() {
    for (Connection& c : connections_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }

  // Every connection is opened and sent its first request. The 5 ms wait timeout lets the window
  // end be noticed even when idle. The loop also stops once no connection is live.
  void run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return;
    for (size_t i = 0; i < connections_.size(); ++i) {
      if (open(i)) sendRequest(i);
    }
    std::array<epoll_event, 64> events{};
    while (nowNs() < windowEnd_) {
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 5);
      if (n < 0 && errno != EINTR) break;
      for (int e = 0; e < n; ++e) {
        // data.u64 carries the connection index set in open and watchWrites.
        const size_t i = events[e].data.u64;
        // A connection closed by an earlier event in this batch, and not reopened, is skipped.
        if (connections_[i].fd < 0) continue;
        if ((events[e].events & EPOLLOUT) != 0) flush(i);
        if ((events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) drain(i);
      }
      if (live_ == 0) break;
    }
  }

  LoadResult result;

 private:
  // connect runs while the socket is still blocking; it turns nonblocking only afterwards. Only
  // reads are watched until a send would block.
  bool open(size_t i) {
    Connection& c = connections_[i];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return fail(i);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(spec_.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail(i);
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event) != 0) return fail(i);
    c.reader.clear();
    c.waiting = false;
    c.wantsWrite = false;
    ++live_;
    return true;
  }

  // A connection that cannot be opened stays closed; the run goes on with
  // the others.
  bool fail(size_t i) {
    Connection& c = connections_[i];
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    ++result.errors;
    return false;
  }

  // live_ drops here and rises again in open, so it counts open sockets. No new connection is
  // opened after the window ends.
  void reopen(size_t i) {
    Connection& c = connections_[i];
    ::close(c.fd);
    c.fd = -1;
    --live_;
    ++result.reconnects;
    if (nowNs() < windowEnd_ && open(i)) sendRequest(i);
  }

  void sendRequest(size_t i) {
    Connection& c = connections_[i];
    c.sent = 0;
    // With requestFor, the sequence number comes from the counter shared by all workers, so
    // numbers are unique across the run.
    c.request = spec_.requestFor ? spec_.requestFor(sentCount_.fetch_add(1)) : spec_.request;
    c.waiting = true;
    // Stamped before the first send, so latency includes the time spent sending.
    c.startNs = nowNs();
    flush(i);
  }

  void flush(size_t i) {
    Connection& c = connections_[i];
    while (c.sent < c.request.size()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
      const ssize_t n = ::send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
        continue;
      }
      // A full socket buffer waits for EPOLLOUT. A zero return or any other error counts as an
      // error and reconnects.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watchWrites(i, true);
        return;
      }
      ++result.errors;
      reopen(i);
      return;
    }
    watchWrites(i, false);
  }

  // epoll_ctl is called only when write interest actually changes.
  void watchWrites(size_t i, bool on) {
    Connection& c = connections_[i];
    if (c.wantsWrite == on) return;
    c.wantsWrite = on;
    epoll_event event{};
    event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    event.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
  }

  void drain(size_t i) {
    Connection& c = connections_[i];
    for (;;) {
      // Reads until EAGAIN. All bytes of one recv share the timestamp at.
      const ssize_t n = ::recv(c.fd, chunk_.data(), chunk_.size(), 0);
      const int64_t at = nowNs();
      if (n > 0) {
        c.reader.append(chunk_.data(), static_cast<size_t>(n));
        for (;;) {
          const AnswerReader::Step step = c.reader.parse(at);
          if (step == AnswerReader::Step::More) break;
          if (step == AnswerReader::Step::Bad) {
            ++result.errors;
            reopen(i);
            return;
          }
          complete(c, at);
          if (c.reader.closes()) {
            reopen(i);
            return;
          }
          // After the window ends no new request goes out; the connection sits idle until the
          // Worker is destroyed.
          if (at >= windowEnd_) return;
          sendRequest(i);
          // flush may have failed and its reopen not succeeded, leaving no socket to read from.
          if (c.fd < 0) return;
          break;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      // End of the connection (or an error): an answer that runs to the end
      // is complete; any other answer in flight is lost.
      if (c.waiting && c.reader.endOfStream() == AnswerReader::Step::Done) {
        complete(c, at);
      } else if (c.waiting) {
        ++result.errors;
      }
      reopen(i);
      return;
    }
  }

  // status is recorded for every answer, warm-up included, but samples are kept only when both the
  // start and the end fall inside the window.
  void complete(Connection& c, int64_t endNs) {
    c.waiting = false;
    result.status = c.reader.status();
    if (c.startNs >= windowStart_ && endNs <= windowEnd_) {
      ++result.completed;
      result.latencyNs.push_back(endNs - c.startNs);
      if (c.reader.firstEventNs() >= 0) result.firstEventNs.push_back(c.reader.firstEventNs() - c.startNs);
      const std::vector<int64_t>& gaps = c.reader.eventGapsNs();
      result.eventGapNs.insert(result.eventGapNs.end(), gaps.begin(), gaps.end());
    }
    c.reader.next();
  }

  const LoadSpec& spec_;
  std::vector<Connection> connections_;
  int64_t windowStart_;
  int64_t windowEnd_;
  int epoll_ = -1;
  int64_t live_ = 0;
  // Requests sent by all workers of the run.
  std::atomic<int64_t>& sentCount_;
  std::array<char, kReadSize> chunk_{};
};

}  // namespace

LoadResult runLoad(const LoadSpec& spec) {
  // At least one thread, and never more threads than connections.
  const int64_t threads = std::clamp<int64_t>(spec.threads, 1, std::max<int64_t>(spec.connections, 1));
  // With warmupSeconds 1 and seconds 5, measurement covers from now+1 s to now+6 s.
  const int64_t windowStart = nowNs() + static_cast<int64_t>(spec.warmupSeconds * 1e9);
  const int64_t windowEnd = windowStart + static_cast<int64_t>(spec.seconds * 1e9);
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<int64_t> sentCount{0};
  for (int64_t t = 0; t < threads; ++t) {
    // The remainder goes to the first threads: 10 connections on 4 threads gives 3, 3, 2, 2.
    const int64_t share = spec.connections / threads + (t < spec.connections % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(spec, share, windowStart, windowEnd, sentCount));
  }
  std::vector<std::thread> running;
  for (auto& worker : workers) running.emplace_back([&worker] { worker->run(); });
  for (auto& thread : running) thread.join();

  LoadResult total;
  total.seconds = spec.seconds;
  for (auto& worker : workers) {
    LoadResult& part = worker->result;
    total.completed += part.completed;
    total.errors += part.errors;
    total.reconnects += part.reconnects;
    // The last nonzero status in worker order wins.
    if (part.status != 0) total.status = part.status;
    total.latencyNs.insert(total.latencyNs.end(), part.latencyNs.begin(), part.latencyNs.end());
    total.firstEventNs.insert(total.firstEventNs.end(), part.firstEventNs.begin(), part.firstEventNs.end());
    total.eventGapNs.insert(total.eventGapNs.end(), part.eventGapNs.begin(), part.eventGapNs.end());
  }
  return total;
}

int64_t quantile(std::vector<int64_t> values, double q) {
  if (values.empty()) return 0;
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  const size_t index = std::min(values.size() - 1, rank == 0 ? 0 : rank - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(index), values.end());
  return values[index];
}

}  // namespace velmora::bench
