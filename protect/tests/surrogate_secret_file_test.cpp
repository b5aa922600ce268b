/*
 * Tests loadSurrogateSecret, which reads a 32-byte secret from "surrogate.key" in a state
 * directory, making that directory and an owner-only file on first use. The first test checks that
 * the file is made, then read back unchanged, and that another directory gets another secret. The
 * other tests check refusal: a wrong size, a group or other permission bit, a name that is not a
 * regular file, a symlink, or a directory that cannot be searched each raise a runtime_error
 * naming the path. A refused file is never changed or replaced.
 */
#include "protect/surrogate_secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/tests/temp_dir.h"

namespace velmora {
namespace surrogate_secret_file_test {

using records_test::TempDir;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string textOf(const SurrogateSecret::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Entry order from directory_iterator is unspecified, so callers compare only against a single
// name.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Turns a runtime_error into its message so tests can match prefixes; "no failure" makes a missing
// error fail the match. Other exception types still propagate.
std::string failureOf(const std::string& dir) {
  try {
    loadSurrogateSecret(dir);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no failure";
}

TEST(SurrogateSecretFile, FirstStartMakesAnOwnerOnlySecretThatLaterStartsRead) {
  const TempDir dir;
  const std::string stateDir = dir.path("state/nested");  // made on demand
  const std::string path = stateDir + "/surrogate.key";

  // Even a wide-open umask gives an owner-only file.
  const mode_t previous = ::umask(0);
  // With umask 0, any group or other bit would come from the loader's own mode choice.
  const SurrogateSecret::Bytes first = loadSurrogateSecret(stateDir);
  ::umask(previous);

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Masking with 07777 drops the file-type bits and keeps permissions plus setuid, setgid and
  // sticky.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(readBytes(path), textOf(first));
  EXPECT_NE(textOf(first), std::string(32, '\0'));
  // Nothing half-made is left beside it.
  EXPECT_EQ(namesIn(stateDir), std::vector<std::string>{"surrogate.key"});

  // Equal bytes show a later start reads the stored secret instead of making a new one.
  EXPECT_EQ(loadSurrogateSecret(stateDir), first);
  // Another directory is another installation with another secret.
  EXPECT_NE(loadSurrogateSecret(dir.path("other")), first);
}

TEST(SurrogateSecretFile, AFileThatIsNotTheSecretIsAnErrorAndStaysAsItWas) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string problem;
  };
  const Case cases[] = {
      {"empty", "", 0600, "is damaged (0 bytes, not 32)"},
      {"one byte short", std::string(31, 'a'), 0600, "is damaged (31 bytes, not 32)"},
      {"one byte long", std::string(33, 'a'), 0600, "is damaged (33 bytes, not 32)"},
      {"readable by the group", std::string(32, 'a'), 0640, "is open to group or others (mode 0640)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string path = dir.path("surrogate.key");
    std::ofstream(path, std::ios::binary) << c.content;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // dir.path("") is the temp directory itself. starts_with allows extra detail after the problem
    // text. The streamed call reruns the loader only to print the message on failure.
    EXPECT_TRUE(failureOf(dir.path("")).starts_with("surrogate secret file " + path + " " + c.problem))
        << failureOf(dir.path(""));
    // The bad file must be left byte for byte, not rewritten with a fresh secret.
    EXPECT_EQ(readBytes(path), c.content);
  }
}

TEST(SurrogateSecretFile, ANameThatIsNoRegularFileIsNeverReplaced) {
  const TempDir dir;
  const std::string path = dir.path("surrogate.key");

  std::filesystem::create_directory(path);
  EXPECT_EQ(failureOf(dir.path("")), "surrogate secret file " + path + " is not a regular file");
  std::filesystem::remove(path);

  // A link, dangling or not, is not followed: someone else may have put it there.
  std::filesystem::create_symlink(dir.path("elsewhere"), path);
  EXPECT_TRUE(failureOf(dir.path("")).starts_with("cannot open the surrogate secret file " + path + ": "))
      << failureOf(dir.path(""));
  // The loader must not create the file the dangling link points to.
  EXPECT_FALSE(std::filesystem::exists(dir.path("elsewhere")));
  std::ofstream(dir.path("elsewhere"), std::ios::binary) << std::string(32, 'x');
  ::chmod(dir.path("elsewhere").c_str(), 0600);
  // The link is refused even when its target is a valid 32-byte, 0600 secret.
  EXPECT_TRUE(failureOf(dir.path("")).starts_with("cannot open the surrogate secret file " + path + ": "));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

// Only absence makes a new secret; a place that cannot be looked at is an
// error, not a reason for another secret.
TEST(SurrogateSecretFile, AStateDirectoryThatCannotBeSearchedIsAnError) {
  const TempDir dir;
  std::ofstream(dir.path("file")) << "not a directory";
  // Looking up a path beneath a regular file fails with an error other than absence, so no secret
  // may be made there.
  const std::string stateDir = dir.path("file/state");
  EXPECT_TRUE(failureOf(stateDir).starts_with("cannot inspect the surrogate secret file " + stateDir +
                                              "/surrogate.key: "))
      << failureOf(stateDir);
}

}  // namespace surrogate_secret_file_test
}  // namespace velmora
