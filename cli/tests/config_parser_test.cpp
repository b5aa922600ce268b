/*
 * Runs the configuration file's parser, applier, renderer and helpers through tables of cases.
 * Every text goes through load, which runs parseConfigLines and then applyConfig with one shared
 * problems vector. Whole problem lists and the resulting fields are compared, including that a
 * rejected entry keeps its default. Rendered files are parsed back to check that they give the
 * same values.
 */
#include "cli/config_parser.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cli_config.h"

namespace velmora {
namespace config_parser_test {

struct Loaded {
  CliConfig config;
  std::vector<std::string> problems;
};

Loaded load(const std::string& text) {
  Loaded out;
  // Both stages get the same vector, so applyConfig's messages are appended after the parser's and
  // never replace them.
  out.config = applyConfig(parseConfigLines(text, out.problems), out.problems);
  return out;
}

TEST(ConfigParser, ProblemsNameTheirLinesParserFirstThenByKey) {
  struct Case {
    std::string text;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n\t# indented comment\n", {}},
      {"  mode: watch\n", {"line 1: indentation is not part of this file's format (flat keys only)"}},
      {"mode watch\n", {"line 1: expected `key: value`"}},
      {": watch\n", {"line 1: empty key"}},
      {"\nmode: watch\n\n\nmode: protect\n", {"line 5: duplicate key `mode`"}},
      {"intercept_apps: [a, b\n", {"line 1: unterminated list"}},
      {"state_dir: [a]\nnames: x\nmode: fast\n",
       {"line 3: mode must be off, watch or protect (got `fast`)", "line 2: names must be true or false",
        "line 1: `state_dir` takes a directory path, not a list"}},
      {"mode: [watch]\nmodel_dir: [x]\nendpoint_url: [u]\ncontrol_port: [1]\nnames: [true]\n",
       {"line 4: `control_port` takes a port number, not a list", "line 3: `endpoint_url` takes a URL, not a list",
        "line 1: `mode` takes off, watch or protect, not a list", "line 2: `model_dir` takes a directory path, not a list",
        "line 5: `names` takes true or false, not a list"}},
      {"mode:\n", {"line 1: mode must be off, watch or protect (got ``)"}},
      {"names: False\n", {"line 1: names must be true or false"}},
      {"endpoint_url: ftp://x\n", {"line 1: endpoint_url must start with http:// or https://"}},
      {"intercept_apps: chatgpt\n", {"line 1: intercept_apps is a list, e.g. [claude-desktop, chatgpt]"}},
      {"intercept_apps:\n", {"line 1: intercept_apps is a list, e.g. [claude-desktop, chatgpt]"}},
      {"modle_dir: x\n", {"line 1: unknown key `modle_dir` — did you mean `model_dir`?"}},
      {"colour: red\n", {"line 1: unknown key `colour`"}},
      {"modee: x\nport: 1\n",
       {"line 1: unknown key `modee` — did you mean `mode`?", "line 2: unknown key `port` — did you mean `mode`?"}},
      {"Mode: watch\n", {"line 1: unknown key `Mode` — did you mean `mode`?"}},
      {"model_dir: /b\nendpoint_url: https://e\n",
       {"model_dir and endpoint_url exclude each other — the daemon runs one detection engine per launch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(load(c.text).problems, c.problems);
  }
}

TEST(ConfigParser, PortsAreWholeNumbersInRange) {
  struct Case {
    const char* value;
    std::optional<int32_t> port;
  };
  // Leading zeros pass ("08900" is 8900). Signs, blanks, fractions, trailing text, empty input and
  // values past 65535, including one too long for 32 bits, all fail.
  const Case cases[] = {{"1", 1},           {"65535", 65535}, {"08900", 8900}, {"0", std::nullopt},
                        {"70000", std::nullopt}, {"-1", std::nullopt}, {"+8900", std::nullopt},
                        {"8900x", std::nullopt}, {"", std::nullopt}, {"89 00", std::nullopt},
                        {"99999999999", std::nullopt}, {"-", std::nullopt}, {"8.9", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Loaded loaded = load(std::string("openai_port: ") + c.value + "\n");
    if (c.port) {
      EXPECT_TRUE(loaded.problems.empty());
      EXPECT_EQ(loaded.config.openai_port, *c.port);
    } else {
      EXPECT_EQ(loaded.problems, std::vector<std::string>{"line 1: openai_port must be a port between 1 and 65535"});
      // A rejected value leaves openai_port at its default, 8901.
      EXPECT_EQ(loaded.config.openai_port, 8901);
    }
  }
}

TEST(ConfigParser, ValuesCommentsQuotesAndLists) {
  struct Case {
    std::string line;
    std::string stateDir;
  };
  // A bare value ends at the first `#`, with or without a blank before it, but an apostrophe
  // inside the value stops the cut. Double quotes take \\, \n, \t and \", and an unknown escape
  // yields its letter (\q gives q). A backslash just before the closing quote stays. Single quotes
  // take no escapes and keep '' as two characters. Unmatched quotes are kept as written, and a
  // trailing carriage return is dropped.
  const Case cases[] = {
      {"state_dir: /a   # trailing comment", "/a"},
      {"state_dir: /a#x", "/a"},
      {"state_dir:/a", "/a"},
      {"state_dir: \"/a # b\"", "/a # b"},
      {"state_dir: '/a # b'", "/a # b"},
      {"state_dir: it's # x", "it's # x"},
      {"state_dir: \"a\\\\b\\n\\t\\\"\\q\"", "a\\b\n\t\"q"},
      {"state_dir: \"a\\\"", "a\\"},
      {"state_dir: 'a\\n''b'", "a\\n''b"},
      {"state_dir: \"a'", "\"a'"},
      {"state_dir: \"\"", ""},
      {"state_dir: \"/x\"\r", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Loaded loaded = load(c.line + "\n");
    EXPECT_TRUE(loaded.problems.empty());
    EXPECT_EQ(loaded.config.state_dir, c.stateDir);
  }

  struct ListCase {
    std::string value;
    std::vector<std::string> items;
  };
  // Items are trimmed and unquoted, and empty ones are dropped, including `""`. Commas split even
  // inside quotes, so `["a,b"]` gives two items that keep their stray quote marks.
  const ListCase lists[] = {
      {"[claude-desktop, chatgpt]", {"claude-desktop", "chatgpt"}},
      {"[a, , b,]", {"a", "b"}},
      {"[\"\"]", {}},
      {"[]", {}},
      {"[ 'x y' , \"z\" ]", {"x y", "z"}},
      {"[\"a,b\"]", {"\"a", "b\""}},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.value);
    const Loaded loaded = load("intercept_apps: " + c.value + "\n");
    EXPECT_TRUE(loaded.problems.empty());
    EXPECT_EQ(loaded.config.intercept_apps, c.items);
  }

  // Lenient values: `monitor` is taken as watch, `yes` as true, and an empty endpoint_url raises
  // no problem.
  const Loaded mixed = load("mode: monitor\nnames: yes\nendpoint_url:\nmodel_dir: /m\nintercept_port: 8919\n");
  EXPECT_TRUE(mixed.problems.empty());
  EXPECT_EQ(mixed.config.mode, "watch");
  EXPECT_TRUE(mixed.config.names);
  EXPECT_EQ(mixed.config.model_dir, "/m");
  EXPECT_EQ(mixed.config.intercept_port, 8919);
  for (const char* off : {"false", "no", "off"}) EXPECT_FALSE(load(std::string("names: ") + off + "\n").config.names);
}

TEST(ConfigParser, ABadEntryKeepsItsDefaultAndTheRestApplies) {
  const Loaded loaded = load("mode: protect\n  x: 1\nmode: off\ncontrol_port: 0\nopenai_port: 9001\n");
  EXPECT_EQ(loaded.problems.size(), 3u);
  EXPECT_EQ(loaded.config.mode, "protect");
  EXPECT_EQ(loaded.config.control_port, 8902);
  EXPECT_EQ(loaded.config.openai_port, 9001);
}

TEST(ConfigRender, DefaultsAndRoundTrips) {
  EXPECT_EQ(renderConfig(CliConfig{}),
            "# Velmora CLI configuration. `velmora help config` documents every key.\nmode: watch\n"
            "anthropic_port: 8900\nopenai_port: 8901\ncontrol_port: 8902\nnames: true\n");

  CliConfig config;
  config.mode = "protect";
  config.model_dir = "/models/a b";
  // This value renders double-quoted with its backslash doubled. The space inside model_dir and
  // the apostrophe in a list item stay bare.
  config.state_dir = " /state:x\\";
  config.names = false;
  config.intercept_apps = {"claude-desktop", "it's"};
  config.intercept_port = 8920;
  EXPECT_EQ(renderConfig(config),
            "# Velmora CLI configuration. `velmora help config` documents every key.\nmode: protect\n"
            "model_dir: /models/a b\nanthropic_port: 8900\nopenai_port: 8901\ncontrol_port: 8902\n"
            "state_dir: \" /state:x\\\\\"\nnames: false\nintercept_apps: [claude-desktop, it's]\nintercept_port: 8920\n");
  const Loaded back = load(renderConfig(config));
  EXPECT_TRUE(back.problems.empty());
  EXPECT_EQ(back.config.state_dir, config.state_dir);
  EXPECT_EQ(back.config.model_dir, config.model_dir);
  EXPECT_EQ(back.config.intercept_apps, config.intercept_apps);
  EXPECT_EQ(back.config.intercept_port, 8920);

  // Without apps the intercept port is not written, so it comes back as the default.
  CliConfig noApps;
  noApps.intercept_port = 8919;
  EXPECT_EQ(load(renderConfig(noApps)).config.intercept_port, 8903);

  // Each value that a bare scalar would lose or misread must survive render then parse unchanged:
  // empty, a tab, a comment mark, a list or quote opener, a comma, a newline, a lone backslash, a
  // trailing blank.
  for (const std::string value : {"", "a\tb", "#x", "[x", "'x", "\"x", "a,b", "a\nb", "\\", "tail "}) {
    SCOPED_TRACE(value);
    CliConfig odd;
    odd.state_dir = value;
    EXPECT_EQ(load(renderConfig(odd)).config.state_dir, value);
  }
  EXPECT_EQ(quoteScalar("plain/ümlaut\r"), "plain/ümlaut\r");
}

TEST(ConfigHelpers, TrimEditDistanceAndSuggestions) {
  // Only spaces and tabs are stripped; carriage returns and form feeds at the ends are kept.
  EXPECT_EQ(trimBlanks(" \t a b\t "), "a b");
  EXPECT_EQ(trimBlanks("\r x \f"), "\r x \f");
  EXPECT_EQ(trimBlanks("  \t "), "");
  // A swap costs two edits, so the distance has no transposition step; kitten to sitting takes
  // three.
  EXPECT_EQ(editDistance("ab", "ba"), 2);
  EXPECT_EQ(editDistance("", "mode"), 4);
  EXPECT_EQ(editDistance("kitten", "sitting"), 3);
  // A hyphen in place of an underscore is one edit away and is suggested. A word near no key gets
  // an empty suggestion.
  EXPECT_EQ(suggestKey("control-port"), "control_port");
  EXPECT_EQ(suggestKey("xyzzy"), "");
}

// The file's location follows the environment at every call.
TEST(ConfigPath, EnvironmentRules) {
  struct Case {
    const char* cliConfig;
    const char* xdg;
    const char* home;
    std::string path;
  };
  // VELMORA_CLI_CONFIG wins whenever it is set, even empty, which gives an empty path. Otherwise a
  // non-empty XDG_CONFIG_HOME is used, without doubling its trailing slash. An empty one falls
  // back to HOME/.config, an unset HOME to /tmp, and an empty HOME yields a relative path.
  const Case cases[] = {
      {"/etc/v.yaml", "/x", "/h", "/etc/v.yaml"},
      {"", "/x", "/h", ""},
      {nullptr, "/x/", "/h", "/x/velmora/velmora.yaml"},
      {nullptr, "", "/h", "/h/.config/velmora/velmora.yaml"},
      {nullptr, "", nullptr, "/tmp/.config/velmora/velmora.yaml"},
      {nullptr, nullptr, "", ".config/velmora/velmora.yaml"},
  };
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    set("VELMORA_CLI_CONFIG", c.cliConfig);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(configPath(), c.path);
  }
}

}  // namespace
}  // namespace velmora
