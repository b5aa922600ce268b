/*
 * Tests the settings layer: parseSettings turns text into ConnectorSettings, serializeSettings
 * writes it back out, and effectiveUserValues orders the values a caller should use. Parsing falls
 * back to defaults with one fixed error for anything that is not a JSON object, and silently skips
 * members of the wrong shape. SettingsStore wraps a file path. Its load reports damage in
 * lastError and read failures in readError, both cleared by each load, and problem() returns
 * whichever is set. Its save writes through a .tmp file, moves damaged files aside and keeps files
 * and directories owner-only. Small file helpers and an RAII file-size limit support the store
 * tests.
 */
#include "records/settings_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "records/tests/temp_dir.h"

namespace velmora {
namespace settings_file_test {

using records_test::TempDir;

// Returns the whole file byte for byte, or an empty string when it cannot be opened, since
// iterating a failed stream yields nothing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream creates or truncates the file and closes it at the end of the statement;
// failures are not reported.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the permission, setuid, setgid and sticky bits, so a mode compares directly with values
// such as 0600; throws when stat fails, e.g. on a missing path.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path);
  return st.st_mode & 07777;
}

// Defaults as parseSettings returns them: the owner stays empty here, though the serializer writes
// an empty owner as "local".
void expectDefaults(const ConnectorSettings& s) {
  EXPECT_EQ(s.owner, "");
  EXPECT_TRUE(s.user_values.empty());
  EXPECT_TRUE(s.backend_patterns_enabled);
}

ConnectorSettings sampleSettings() {
  ConnectorSettings s;
  s.owner = "ana";
  s.backend_patterns_enabled = false;
  s.user_values.push_back({"uv-1", "Ana Lima", "me", true, "Bea Costa", "PERSON"});
  // This value covers each JSON escape case: quote, backslash, the named control escapes, a bare
  // control byte 0x1f, a slash, two-byte UTF-8 and DEL. Its label, replacement and type are empty.
  s.user_values.push_back({"k", "Q\"uote\\ \b\f\n\r\t\x1f/ caf\xC3\xA9 \x7f", "", false, "", ""});
  return s;
}

TEST(SettingsParse, TextThatIsNotAnObjectGivesDefaults) {
  // These all take the same path, giving defaults and one fixed error: empty text, an array, a
  // comment, trailing text, non-JSON, null, a JSON string, an unterminated object, and an invalid
  // UTF-8 byte inside a string. A null error pointer is accepted without a throw.
  const char* texts[] = {"",     "[]",     "// note\n{}",       "{} trailing",          "not json",
                         "null", "\"{}\"", "{\"owner\": \"x\"", "{\"owner\": \"\xff\"}"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string error;
    expectDefaults(parseSettings(text, &error));
    EXPECT_EQ(error, "settings file is not a JSON object");
    EXPECT_NO_THROW(parseSettings(text, nullptr));
  }
}

TEST(SettingsParse, ReadsValuesLikeTheUserWroteThem) {
  // A successful parse leaves the error string as it was instead of clearing it.
  std::string error = "untouched";
  const ConnectorSettings s = parseSettings(R"({
    "owner": " me ", "writable": true, "backend_patterns_enabled": false,
    "user_values": [
      {"value": "a"},
      {"value": ""},
      {"value": "b", "id": "x"},
      7, "text", null,
      {"value": "   "},
      {"value": "  alpha  ", "type": " EMAIL ", "id": " k ", "label": " L ",
       "replacement": "\tR\n", "enabled": false},
      {"value": "c", "enabled": "false"},
      {"value": "d", "enabled": 0, "label": 5, "type": null}
    ]})",
                                            &error);
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(s.owner, " me ");
  EXPECT_FALSE(s.backend_patterns_enabled);
  // Of the ten entries, the empty and blank values and the three non-objects are dropped, leaving
  // five. Values, labels and replacements are trimmed, while id, type and owner are kept verbatim.
  // A string "false" and a 0 leave enabled true. A non-string label or a null type reads as empty.
  ASSERT_EQ(s.user_values.size(), 5u);

  struct Expected {
    const char* id;
    const char* value;
    const char* label;
    bool enabled;
    const char* replacement;
    const char* type;
  };
  // Missing ids are numbered uv-N by position among kept values: "c" is the fourth kept, so uv-4,
  // and "d" the fifth, so uv-5.
  const Expected expected[] = {
      {"uv-1", "a", "", true, "", ""},
      {"x", "b", "", true, "", ""},
      {" k ", "alpha", "L", false, "R", " EMAIL "},
      {"uv-4", "c", "", true, "", ""},
      {"uv-5", "d", "", true, "", ""},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const UserValue& v = s.user_values[i];
    EXPECT_EQ(v.id, expected[i].id);
    EXPECT_EQ(v.value, expected[i].value);
    EXPECT_EQ(v.label, expected[i].label);
    EXPECT_EQ(v.enabled, expected[i].enabled);
    EXPECT_EQ(v.replacement, expected[i].replacement);
    EXPECT_EQ(v.type, expected[i].type);
  }
}

TEST(SettingsParse, IdsCountOnlyKeptValues) {
  const ConnectorSettings s = parseSettings(
      R"({"user_values": [{"value": "a"}, {"value": ""}, {"value": "b", "id": "x"},
                          {"value": "c"}]})",
      nullptr);
  // The empty value is dropped before numbering, so "c" is the third kept value and gets uv-3, not
  // uv-4.
  ASSERT_EQ(s.user_values.size(), 3u);
  EXPECT_EQ(s.user_values[0].id, "uv-1");
  EXPECT_EQ(s.user_values[1].id, "x");
  EXPECT_EQ(s.user_values[2].id, "uv-3");
}

TEST(SettingsParse, OddShapesAreIgnoredWithoutError) {
  // A user_values that is not an array, a string backend_patterns_enabled and a numeric owner are
  // all ignored: defaults stay and the error stays empty.
  const char* texts[] = {R"({"user_values": {}})", R"({"user_values": "a"})",
                         R"({"backend_patterns_enabled": "false", "owner": 3})", "{}"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string error;
    expectDefaults(parseSettings(text, &error));
    EXPECT_EQ(error, "");
  }
}

TEST(SettingsText, DefaultsAndLayout) {
  // Keys come out in alphabetical order with two-space indentation and no trailing newline, and an
  // empty owner is written as "local".
  EXPECT_EQ(serializeSettings(ConnectorSettings{}),
            "{\n  \"backend_patterns_enabled\": true,\n  \"owner\": \"local\",\n"
            "  \"user_values\": []\n}");

  ConnectorSettings s = sampleSettings();
  EXPECT_EQ(serializeSettings(s),
            "{\n"
            "  \"backend_patterns_enabled\": false,\n"
            "  \"owner\": \"ana\",\n"
            "  \"user_values\": [\n"
            "    {\n"
            "      \"enabled\": true,\n"
            "      \"id\": \"uv-1\",\n"
            "      \"label\": \"me\",\n"
            "      \"replacement\": \"Bea Costa\",\n"
            "      \"type\": \"PERSON\",\n"
            "      \"value\": \"Ana Lima\"\n"
            "    },\n"
            "    {\n"
            "      \"enabled\": false,\n"
            "      \"id\": \"k\",\n"
            "      \"value\": \"Q\\\"uote\\\\ \\b\\f\\n\\r\\t\\u001f/ caf\xC3\xA9 \x7f\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(SettingsText, RoundTripKeepsEverything) {
  ConnectorSettings s = sampleSettings();
  std::string error;
  const ConnectorSettings back = parseSettings(serializeSettings(s), &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(back.owner, "ana");
  EXPECT_FALSE(back.backend_patterns_enabled);
  ASSERT_EQ(back.user_values.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const UserValue& a = s.user_values[i];
    const UserValue& b = back.user_values[i];
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.label, b.label);
    EXPECT_EQ(a.enabled, b.enabled);
    EXPECT_EQ(a.replacement, b.replacement);
    EXPECT_EQ(a.type, b.type);
  }

  // Because the serializer writes an empty owner as "local", clearing it does not survive a round
  // trip.
  s.owner.clear();
  EXPECT_EQ(parseSettings(serializeSettings(s), nullptr).owner, "local");
}

TEST(SettingsText, InvalidUtf8FailsToSerialize) {
  ConnectorSettings s;
  s.user_values.push_back({"id", "bad \xff", "", true, "", ""});
  // Serialization throws on a lone 0xff byte instead of writing invalid UTF-8.
  EXPECT_THROW(serializeSettings(s), std::exception);
}

TEST(SettingsValues, EffectiveValuesLongestFirstThenBytes) {
  ConnectorSettings s;
  for (const char* value : {"ab", "b", "abc", "aa"})
    s.user_values.push_back({"", value, "", true, "", ""});
  s.user_values.push_back({"off", "zzzzzz", "", false, "", ""});
  s.user_values.push_back({"empty", "", "", true, "", ""});
  s.user_values.push_back({"hi", "\xC3\xA9", "", true, "", ""});  // bytes above 0x7F sort last

  // Disabled and empty values are dropped. The rest sort by byte length, longest first, then by
  // unsigned bytes, so the two-byte value sits after "aa" and "ab" and before the one-byte "b".
  // Ids travel with their values, as effective[3] shows.
  const auto effective = effectiveUserValues(s);
  std::vector<std::string> values;
  for (const UserValue& v : effective) values.push_back(v.value);
  EXPECT_EQ(values, (std::vector<std::string>{"abc", "aa", "ab", "\xC3\xA9", "b"}));
  EXPECT_EQ(effective[3].id, "hi");
}

TEST(SettingsValues, TrimAndMemberHelpers) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the six ASCII whitespace characters are trimmed; the UTF-8 no-break space is left in
  // place, and an all-blank string becomes empty.
  const Case cases[] = {{" \t\n\v\f\rx y\r\n ", "x y"},
                        {"   ", ""},
                        {"", ""},
                        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimWhitespace(c.in), c.out);
  }

  const auto doc = nlohmann::json::parse(R"({"s": "text", "n": 1, "z": null})");
  // A member is returned only when it is a string inside an object; a number, null, a missing key
  // or an array argument all give an empty string.
  EXPECT_EQ(stringMemberOrEmpty(doc, "s"), "text");
  EXPECT_EQ(stringMemberOrEmpty(doc, "n"), "");
  EXPECT_EQ(stringMemberOrEmpty(doc, "z"), "");
  EXPECT_EQ(stringMemberOrEmpty(doc, "missing"), "");
  EXPECT_EQ(stringMemberOrEmpty(nlohmann::json::array({"s"}), "s"), "");
}

// A file that is there but is not settings is named, with what is wrong
// with it; the library's message, which quotes the values, is not.
TEST(SettingsStore, LoadSaysWhichFileIsDamagedAndHow) {
  // A missing file loads defaults with no problem reported.
  TempDir dir;
  SettingsStore store(dir.path("settings.json"));
  expectDefaults(store.load());
  EXPECT_EQ(store.problem(), "") << "a missing file is no error";

  struct Case {
    const char* text;
    const char* damage;
  };
  // Blank text is reported as empty, and text that ends inside a value or container as cut short.
  // Other syntax errors are reported with their byte position, and valid JSON of another type as
  // not an object.
  const Case cases[] = {
      {"", "is empty"},
      {" \n", "is empty"},
      {R"({"owner": "me", "user_values": [{"value": "Project Blu)", "is cut short: the JSON stops part-way"},
      {R"({"owner": "me", "user_values": [)", "is cut short: the JSON stops part-way"},
      {"{\"owner\": \"me\",\n  ", "is cut short: the JSON stops part-way"},
      {R"({"owner": Project Bluefin})", "is not JSON (syntax error at byte 11)"},
      {"[1, 2]", "is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(store.path, c.text);
    expectDefaults(store.load());
    EXPECT_EQ(store.lastError, "settings file " + store.path + " " + c.damage);
    // Parse damage goes to lastError only; readError stays empty and problem() returns lastError.
    EXPECT_EQ(store.readError, "");
    EXPECT_EQ(store.problem(), store.lastError);
    // None of the messages repeat file content, checked by looking for a fragment of the written
    // value.
    EXPECT_EQ(store.problem().find("Blu"), std::string::npos);
  }

  // A good file after a bad one clears the earlier error.
  writeFile(store.path, R"({"owner": "me"})");
  EXPECT_EQ(store.load().owner, "me");
  EXPECT_EQ(store.problem(), "") << "every load starts with a clean error";
}

TEST(SettingsStore, UnreadableFileGivesDefaultsAndSaysWhy) {
  TempDir dir;
  SettingsStore store(dir.path("settings.json"));
  // A directory at the path cannot be read: the system's error text goes to readError, lastError
  // stays empty, and problem() falls back to readError.
  std::filesystem::create_directories(store.path);
  expectDefaults(store.load());
  EXPECT_EQ(store.lastError, "");
  EXPECT_EQ(store.readError, "cannot read " + store.path + ": Is a directory");
  EXPECT_EQ(store.problem(), store.readError);
  std::filesystem::remove(store.path);

  // Opened without waiting for a writer that never comes.
  ASSERT_EQ(::mkfifo(store.path.c_str(), 0600), 0);
  // A FIFO with no writer must be rejected as not a regular file, again with defaults.
  expectDefaults(store.load());
  EXPECT_EQ(store.readError, "cannot read " + store.path + ": not a regular file");
  std::filesystem::remove(store.path);

  expectDefaults(store.load());
  EXPECT_EQ(store.readError, "") << "a missing file is no error, and every load starts clean";
}

TEST(SettingsStore, LoadMakesAFileOpenToOthersOwnerOnly) {
  TempDir dir;
  SettingsStore store(dir.path("settings.json"));
  writeFile(store.path, serializeSettings(sampleSettings()));
  // load narrows a file readable by others to 0600 while still reading its settings.
  ASSERT_EQ(::chmod(store.path.c_str(), 0644), 0);
  EXPECT_EQ(store.load().owner, "ana");
  EXPECT_EQ(modeOf(store.path), 0600u);
}

// Whatever could not be read is kept beside the new file, never written over.
TEST(SettingsStore, SaveKeepsADamagedFileAside) {
  // save keeps whatever sits at the path under path + ".damaged-" plus a suffix and returns that
  // name; the kept entry has the same type as the original, and a regular file keeps its bytes.
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"cut short", [](const std::string& path) { writeFile(path, R"({"user_values": [{"value": "Project Blu)"); }},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a directory", [](const std::string& path) { std::filesystem::create_directories(path + "/inside"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SettingsStore store(dir.path("settings.json"));
    c.make(store.path);
    const auto before = std::filesystem::symlink_status(store.path).type();
    const std::string kept = store.save(sampleSettings());
    ASSERT_TRUE(kept.starts_with(store.path + ".damaged-")) << kept;
    EXPECT_EQ(std::filesystem::symlink_status(kept).type(), before);
    EXPECT_EQ(readFile(store.path), serializeSettings(sampleSettings()));
    EXPECT_EQ(modeOf(store.path), 0600u);
    if (before == std::filesystem::file_type::regular) {
      EXPECT_EQ(readFile(kept), R"({"user_values": [{"value": "Project Blu)");
    }

    // A second damaged file in the same second gets a name of its own.
    writeFile(store.path, "{");
    const std::string second = store.save(sampleSettings());
    EXPECT_TRUE(second.starts_with(store.path + ".damaged-")) << second;
    EXPECT_NE(second, kept);
    EXPECT_EQ(readFile(second), "{");
    // A good file is replaced and save returns "", so an empty return means nothing was kept
    // aside.
    EXPECT_EQ(store.save(sampleSettings()), "") << "a good file is replaced, not kept";
  }
}

TEST(SettingsStore, SaveCreatesPrivateDirectoryAndFile) {
  TempDir dir;
  const std::string stateDir = dir.path("state/nested");
  SettingsStore store(stateDir + "/settings.json");
  // save creates the missing parent directories, each with mode 0700, and leaves no .tmp file
  // behind.
  store.save(sampleSettings());

  EXPECT_EQ(modeOf(dir.path("state")), 0700u);
  EXPECT_EQ(modeOf(stateDir), 0700u);
  EXPECT_EQ(modeOf(store.path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(store.path + ".tmp"));
  EXPECT_EQ(readFile(store.path), serializeSettings(sampleSettings()));
  EXPECT_EQ(store.load().owner, "ana");
  EXPECT_EQ(store.lastError, "");
}

TEST(SettingsStore, StaleTemporaryFileDoesNotWidenTheMode) {
  TempDir dir;
  SettingsStore store(dir.path("settings.json"));
  // A leftover .tmp open to others must not pass its 0644 mode or its content on to the saved
  // file.
  writeFile(store.path + ".tmp", "half a file");
  ASSERT_EQ(::chmod((store.path + ".tmp").c_str(), 0644), 0);
  store.save(ConnectorSettings{});
  EXPECT_EQ(modeOf(store.path), 0600u);
  EXPECT_EQ(readFile(store.path), serializeSettings(ConnectorSettings{}));
}

TEST(SettingsStore, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  SettingsStore store(dir.path("settings.json"));
  store.save(sampleSettings());
  const std::string before = readFile(store.path);

  // The temporary path is taken by a directory: nothing can be written.
  std::filesystem::create_directories(store.path + ".tmp/inside");
  try {
    store.save(ConnectorSettings{});
    FAIL() << "save should fail";
  } catch (const std::runtime_error& e) {
    // The message names the temporary path, and the old file is left byte for byte as it was.
    EXPECT_EQ(std::string(e.what()), "settings: cannot write " + store.path + ".tmp");
  }
  EXPECT_EQ(readFile(store.path), before);
}

// Holds the process's file-size limit low for its lifetime, as a full disk
// would: writes past it fail instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // Lowers only the soft limit and keeps the hard one from saved, so the destructor can raise it
  // back without privileges; the previous SIGXFSZ handler is kept to be put back.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Restores the saved limit first, then the previous handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
  }
  // Copies are deleted so the limit and handler are restored exactly once.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved{};
  sighandler_t previousHandler;
};

TEST(SettingsStore, ShortWriteNeverReplacesTheOldFile) {
  TempDir dir;
  SettingsStore store(dir.path("settings.json"));
  store.save(ConnectorSettings{});
  const std::string before = readFile(store.path);

  ConnectorSettings big;
  // The 4096-byte value alone passes the 1024-byte limit, so writing the temporary file fails
  // part-way.
  big.user_values.push_back({"id", std::string(4096, 'v'), "", true, "", ""});
  {
    FileSizeLimit limit(1024);
    try {
      store.save(big);
      FAIL() << "save should fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "settings: cannot write " + store.path + ".tmp");
    }
  }
  // A failed write leaves the old file and removes the partial .tmp; once the limit is gone, the
  // same save succeeds.
  EXPECT_EQ(readFile(store.path), before);
  EXPECT_FALSE(std::filesystem::exists(store.path + ".tmp"));

  store.save(big);
  EXPECT_EQ(store.load().user_values.size(), 1u);
}

}  // namespace
}  // namespace velmora
