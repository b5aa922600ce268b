#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

namespace velmora {
namespace observe_binary_test {

struct PipeCloser {
  int* status;
  void operator()(std::FILE* pipe) const { *status = pclose(pipe); }
};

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
  int status = -1;
  std::string out;
  {
    std::unique_ptr<std::FILE, PipeCloser> pipe(popen(command.c_str(), "r"), PipeCloser{&status});
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  }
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

}  // namespace
}  // namespace velmora
