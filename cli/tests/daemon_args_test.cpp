/*
 * Checks the argument list daemonArgs builds from a CliConfig. The three ports always lead,
 * --quiet and --detector local always follow, and the other flags appear only for fields that are
 * set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/daemon_control.h"

namespace velmora {
namespace daemon_args_test {

using Args = std::vector<std::string>;

TEST(DaemonArgs, BuiltFromTheConfiguration) {
  // Names are looked for only in protect mode, which replaces them.
  CliConfig defaults;
  EXPECT_EQ(daemonArgs(defaults), (Args{"--anthropic-port", "8900", "--openai-port", "8901", "--control-port", "8902",
                                        "--quiet", "--detector", "local"}));

  // The engine wins over a bundle; apps are joined without blanks.
  CliConfig everything;
  everything.mode = "protect";
  everything.endpoint_url = "https://engine.local";
  everything.model_dir = "/bundle";
  everything.state_dir = "/state";
  everything.intercept_apps = {"a", "b"};
  // --model is absent because endpoint_url is set. --state-dir follows the ports, and
  // --intercept-port appears with its default 8903 once apps are listed.
  EXPECT_EQ(daemonArgs(everything),
            (Args{"--anthropic-port", "8900", "--openai-port", "8901", "--control-port", "8902", "--state-dir", "/state",
                  "--quiet", "--protect", "--detector", "local", "--names", "--model-endpoint", "https://engine.local",
                  "--intercept", "a,b", "--intercept-port", "8903"}));

  CliConfig bundle;
  bundle.mode = "watch";
  bundle.names = false;
  bundle.model_dir = "/bundle";
  bundle.anthropic_port = 1;
  // Without an endpoint, model_dir becomes a trailing --model, and names false in watch mode adds
  // nothing.
  EXPECT_EQ(daemonArgs(bundle), (Args{"--anthropic-port", "1", "--openai-port", "8901", "--control-port", "8902",
                                      "--quiet", "--detector", "local", "--model", "/bundle"}));
}

}  // namespace
}  // namespace velmora
