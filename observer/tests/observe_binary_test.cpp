/*
 * Runs the built velmora-observe executable as a child process: through a shell with popen on a
 * shipped sample and on a stream whose usage event is past the size limit, and through fork and
 * exec, fed by a pipe, to measure its peak memory on a stream of about 320 MiB. The report on
 * standard output is parsed as JSON, and the exit status and standard error are checked.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "observer/tests/scratch_dir.h"

namespace velmora {
namespace observe_binary_test {

// The deleter stores pclose's wait status through the pointer, into the Ran being built.
struct PipeCloser {
  int* status;
  void operator()(std::FILE* pipe) const { *status = pclose(pipe); }
};

// What a shell command printed on its standard output, and how it ended
// (-1 when it could not be started).
struct Ran {
  std::string out;
  int status = -1;
};

Ran run(const std::string& command) {
  Ran ran;
  std::unique_ptr<std::FILE, PipeCloser> pipe(popen(command.c_str(), "r"), PipeCloser{&ran.status});
  if (pipe == nullptr) return ran;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) ran.out.append(buffer, n);
  // Closes the pipe here so that pclose has written the status before ran is returned.
  pipe.reset();
  return ran;
}

// Wraps an argument in single quotes for the shell, each quote inside becoming '\'' (close,
// escaped quote, reopen): it's becomes 'it'\''s'.
std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(ObserverBinary, RunsTheShippedSample) {
  const std::string binary = std::string(VELMORA_BINARY_DIR) + "/observer/velmora-observe";
  const std::string samples = std::string(VELMORA_SOURCE_DIR) + "/samples/";
  const std::string command = quoted(binary) + " --request " + quoted(samples + "anthropic-stream.request.json") +
                              " --response " + quoted(samples + "anthropic-stream.response.sse") +
                              " --path /v1/messages --app sample";
  const Ran ran = run(command);
  const int status = ran.status;
  const std::string& out = ran.out;
  // WEXITSTATUS means something only for a normal exit, so that is asserted first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  const auto doc = nlohmann::json::parse(out);
  EXPECT_EQ(doc["app"], "sample");
  EXPECT_EQ(doc["protocol"], "anthropic.messages");
  EXPECT_EQ(doc["tokens"]["output"], 87);
  EXPECT_EQ(doc["cost"]["estimate"], true);
}

// A Responses stream whose last event, the one with the usage, holds the
// whole answer: `textBytes` of it.
std::string responsesStream(size_t textBytes) {
  // The response.completed event carries both the whole answer text and the usage, so its size
  // grows with textBytes.
  const nlohmann::json completed = {
      {"type", "response.completed"},
      {"response",
       {{"id", "resp_1"},
        {"model", "gpt-4.1-2026-04-14"},
        {"status", "completed"},
        {"output", nlohmann::json::array({{{"type", "message"},
                                           {"role", "assistant"},
                                           {"content", nlohmann::json::array({{{"type", "output_text"},
                                                                               {"text", std::string(textBytes, 'a')}}})}}})},
        {"usage", {{"input_tokens", 318}, {"output_tokens", 23}}}}}};
  // Each event is an event line and a data line ended by a blank line; the small created event
  // comes first and only the completed one grows.
  return "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n"
         "event: response.completed\ndata: " +
         completed.dump() + "\n\n";
}

class ObserverBinaryEvents : public ScratchDir {};

// Events up to the daemon's limit are read whole; past it the report says the
// usage could not be read, never that the provider sent none, and the exit
// status says the figures are incomplete.
TEST_F(ObserverBinaryEvents, UsageInAnEventPastTheLimitIsReportedUnread) {
  const std::string binary = std::string(VELMORA_BINARY_DIR) + "/observer/velmora-observe";
  const std::string request = write("request.json", R"({"model":"gpt-4.1-2026-04-14","stream":true,"input":"hi"})");
  struct Case {
    size_t textBytes;
    int exit;
  };
  // 20 MiB of text stays inside the 64 MiB limit (67108864 bytes, as the message says) and exits
  // 0; 64 MiB of text plus the JSON around it is past the limit and exits 1.
  for (const Case c : {Case{size_t{20} << 20, 0}, Case{size_t{64} << 20, 1}}) {
    SCOPED_TRACE(c.textBytes);
    const std::string response = write("response.sse", responsesStream(c.textBytes));
    const std::string command = quoted(binary) + " --request " + quoted(request) + " --response " +
                                quoted(response) + " --path /v1/responses 2>" + quoted(path("stderr"));
    const Ran ran = run(command);
    const int status = ran.status;
    const std::string& out = ran.out;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit);
    const auto doc = nlohmann::json::parse(out);
    std::ifstream errors(path("stderr"));
    const std::string said((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    if (c.exit == 0) {
      EXPECT_EQ(doc["tokens"]["input_total"], 318);
      EXPECT_EQ(doc["tokens"]["output"], 23);
      EXPECT_EQ(doc["cost"]["estimate"], true);
      EXPECT_EQ(said, "");
    } else {
      // Output is null, not zero: the usage was sent but could not be read.
      EXPECT_TRUE(doc["tokens"]["output"].is_null());
      EXPECT_EQ(doc["cost"], nlohmann::json::parse(
                                 R"({"available":false,"reason":"usage event larger than 67108864 bytes"})"));
      EXPECT_EQ(said, "velmora-observe: usage event larger than 67108864 bytes\n");
    }
  }
}

// A stream of any size goes through in bounded memory: 320 MiB of events
// through a pipe, whose whole would not fit the bound.
TEST_F(ObserverBinaryEvents, AStreamOfAnySizeIsReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
  const std::string binary = std::string(VELMORA_BINARY_DIR) + "/observer/velmora-observe";
  const std::string request = write("request.json", R"({"model":"claude-sonnet-4-5","max_tokens":9,"messages":[]})");
  // The child reads its response from /dev/stdin fed by this pipe, so the stream never exists
  // whole in a file.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const pid_t pid = ::fork();
  // In the child the pipe's read end becomes standard input, and both original ends are closed so
  // the parent holds the only write end and its close gives end of file.
  if (pid == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);
    ::close(input[1]);
    // The report goes to /dev/null; only the exit status and peak memory are checked.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execl(binary.c_str(), binary.c_str(), "--request", request.c_str(), "--response", "/dev/stdin",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  // A run that ends early must fail the test, not kill it.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string start =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-sonnet-4-5\","
      "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n";
  std::string deltas;
  // About 1 MiB of small text deltas, written 320 times below for roughly 320 MiB in all.
  while (deltas.size() < (size_t{1} << 20)) {
    deltas += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
              "\"delta\":{\"type\":\"text_delta\",\"text\":\"more\"}}\n\n";
  }
  // message_delta sets the output count and message_stop is the final event, so the run is not cut
  // and should exit 0.
  const std::string end =
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":77}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  // Loops over partial writes; false on any failed write, such as a closed pipe after the child
  // has exited, which with SIGPIPE ignored is an error return rather than a signal.
  const auto writeAll = [&](const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(input[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  bool written = writeAll(start);
  for (int i = 0; written && i < 320; ++i) written = writeAll(deltas);
  written = written && writeAll(end);
  ::close(input[1]);
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and fills its resource usage; written is checked only after it, so a
  // failed write still reaps the child.
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(written);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // ru_maxrss is in KiB on Linux: the peak must stay under 96 MiB, well below the 320 MiB
  // streamed.
  EXPECT_LT(usage.ru_maxrss, 96 * 1024) << "KiB at the peak";
}

}  // namespace
}  // namespace velmora
