// A tool's input is the tool's data through and through: a member called
// "id", "type" or "status" there, and every member name, is the tool's, not
// the protocol's. Against the real velmorad --protect --names and a fake
// provider on 127.0.0.1, in all three protocols, whole and streamed: such
// values leave pseudonymised, and come back restored in the answer's tool
// call, member names too.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/tests/tool_json_exchange.h"
#include "daemon/tests/velmorad_process.h"

namespace velmora {
namespace velmorad_tool_data_test {

using namespace velmora::daemon_test;
using namespace velmora::proxy_test;
using namespace velmora::tool_json_exchange;
using nlohmann::json;
using records_test::TempDir;

// A tool's data naming a person's mail, name and city where the protocol
// has fields of those names.
struct Shape {
  const char* name;
  std::function<json(const std::string& mail, const std::string& name, const std::string& city)> data;
};

const Shape kShapes[] = {
    {"an id member", [](auto& mail, auto&, auto&) { return json{{"id", mail}}; }},
    {"a nested recipient",
     [](auto& mail, auto&, auto&) { return json{{"recipient", {{"type", "person"}, {"id", mail}}}}; }},
    {"a member named by the value", [](auto& mail, auto&, auto&) { return json{{mail, "primary"}}; }},
    {"protocol names",
     [](auto& mail, auto& name, auto& city) {
       return json{{"status", name}, {"role", city}, {"tool_use_id", mail}, {"type", name}};
     }},
    {"names deep in a list",
     [](auto& mail, auto& name, auto&) { return json{{"to", json::array({{{name, {{"id", mail}}}}})}}; }},
};

// OpenAI Responses carries a tool's data as objects in a shell call's
// environment, whose member names are the tool's.
std::string shellCallRequest(const json& data, bool stream) {
  return json{{"model", "gpt-4o"},
              {"stream", stream},
              {"input", json::array({{{"role", "user"}, {"content", kAsk}},
                                     {{"type", "local_shell_call"},
                                      {"id", "ls_1"},
                                      {"call_id", "call_1"},
                                      {"status", "completed"},
                                      {"action", {{"type", "exec"}, {"command", {"ls"}}, {"env", data}}}}})}}
      .dump();
}

struct Provider {
  const WireProtocol* protocol = nullptr;
  const Shape* shape = nullptr;
  bool stream = false;

  std::string answer(const Request& request) {
    const std::string seen = protocol->userText(json::parse(request.body()));
    const AskedValues asked = askedValues(seen);
    return toolCallAnswer(*protocol, shape->data(asked.mail, asked.name, asked.city).dump(), stream);
  }
};

TEST(VelmoradToolData, EveryMemberOfAToolsDataLeavesProtectedAndComesBackRestored) {
  TempDir dir;
  Provider provider;
  FakeUpstream upstream(answerEach([&](const Request& request) { return provider.answer(request); }));
  Daemon daemon(dir, daemonArgs(dir, upstream.port(), {"--protect", "--names"}));
  const Running running = readRunning(daemon, dir, kProtectEnd);
  ASSERT_NE(running.anthropic, 0) << running.banner;

  const std::vector<std::string> originals = {kCity, "Hans", "Schmidt", kMail};
  const WireProtocol protocols[] = {anthropic(), chat(), responses()};
  for (const WireProtocol& protocol : protocols) {
    for (const Shape& shape : kShapes) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::string(protocol.name) + ", " + shape.name + (stream ? ", streamed" : ", whole"));
        provider.protocol = &protocol;
        provider.shape = &shape;
        provider.stream = stream;
        const json real = shape.data(kMail, kName, kCity);
        const std::string request = protocol.name == std::string("responses")
                                        ? shellCallRequest(real, stream)
                                        : protocol.request(real.dump(), "done", stream);
        const auto answer = sendThrough(running, upstream, protocol, request);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->result_int(), 200) << answer->body();

        // What left: no original in any value or member name.
        expectNoOriginalIn(json::parse(upstream.requests().back().body()), originals);

        // What came back: the tool's data as the user's values have it.
        for (const std::string& got : protocol.arguments(answer->body(), stream)) {
          EXPECT_EQ(json::parse(got, nullptr, false), real) << got;
        }
      }
    }
  }
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_EQ(daemon.errorText(), "");
}

}  // namespace velmorad_tool_data_test
}  // namespace velmora
