/*
 * Checks parseObserverArgs on argument lists it accepts, comparing every field of the result
 * against the expected options.
 */
#include "observer/observer_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace observer_options_test {

TEST(ObserverOptions, ReadsValuesLeftToRight) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    ObserverOptions expected;
  };
  // Expected options read as request, response, path, app and non_streaming; in the fourth case
  // --request takes "--response", --response takes "--non-streaming" and --app takes "--path", so
  // non_streaming stays false and path stays empty.
  const Case cases[] = {
      {"defaults", {"--request", "q.json", "--response", "r.sse"}, {"q.json", "r.sse", "", "unknown", false}},
      {"any order",
       {"--non-streaming", "--app", "cli", "--response", "r.json", "--path", "/v1/responses", "--request", "q.json"},
       {"q.json", "r.json", "/v1/responses", "cli", true}},
      {"repeat keeps last",
       {"--app", "a", "--request", "q1", "--response", "r", "--request", "q2", "--app", "b"},
       {"q2", "r", "", "b", false}},
      {"value taken whatever it looks like",
       {"--request", "--response", "--response", "--non-streaming", "--app", "--path"},
       {"--response", "--non-streaming", "", "--path", false}},
      {"path last is empty", {"--request", "q", "--response", "r", "--path"}, {"q", "r", "", "unknown", false}},
      {"app last is empty", {"--request", "q", "--response", "r", "--app"}, {"q", "r", "", "", false}},
  };
  // A trailing --app empties the default "unknown", while a trailing --path leaves path empty as
  // before; neither is a usage error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto options = parseObserverArgs(c.args);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->request_file, c.expected.request_file);
    EXPECT_EQ(options->response_file, c.expected.response_file);
    EXPECT_EQ(options->path, c.expected.path);
    EXPECT_EQ(options->app, c.expected.app);
    EXPECT_EQ(options->non_streaming, c.expected.non_streaming);
  }
}

}  // namespace
}  // namespace velmora
