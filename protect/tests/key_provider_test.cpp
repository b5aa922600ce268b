/*
 * Checks FileKeyProvider, which keeps a 32-byte vault key for each purpose in a file under a state
 * directory, named from that purpose. The helpers read and write raw bytes, and writeFile makes
 * planted files owner-only so that they pass the mode checks unless a case spoils them. The tests
 * cover file naming, creation on first use with mode 0600 under any umask, and reuse by later
 * providers. They also check that truncated, non-regular, exposed or unreadable key files throw
 * and are left as they were.
 */
#include "protect/key_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "records/tests/spoiled_files.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace key_provider_test {

using records_test::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // With the error_code overload, a failure to set the mode does not throw; tests that need the
  // mode check it themselves.
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ignored);
}

// Turning the key into a string lets gtest compare it and print it.
std::string keyText(const VaultKey& key) { return {key.begin(), key.end()}; }

TEST(FileKeyProvider, KeyFileNameSanitisesThePurpose) {
  struct Case {
    std::string purpose;
    const char* file;
  };
  // Each byte that is not a letter, digit, '-' or '_' becomes '_', so "../up" cannot leave the
  // directory. An empty purpose becomes "default".
  const Case cases[] = {
      {"vault", "vault-vault.key"},
      {"a/b c", "vault-a_b_c.key"},
      {"", "vault-default.key"},
      {"x-y_Z9", "vault-x-y_Z9.key"},
      {"\xC3\xA9", "vault-__.key"},  // one "_" per byte of a two-byte character
      {"../up", "vault-___up.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.purpose);
    EXPECT_EQ(FileKeyProvider::keyFileName(c.purpose), c.file);
  }
  // describe() only reports the scheme; the directory need not exist.
  EXPECT_EQ(FileKeyProvider("/nowhere").describe(), "file (0600)");
}

TEST(FileKeyProvider, FirstUseCreatesAPrivateKeyThatLaterProvidersRead) {
  const TempDir dir;
  // Two directory levels that do not exist yet.
  const std::string stateDir = dir.path("state/nested");  // created on demand
  const std::string path = stateDir + "/vault-vault.key";

  // Even a wide-open umask yields an owner-only file, and the process umask
  // is left as it was.
  const mode_t previous = ::umask(0);
  const VaultKey first = FileKeyProvider(stateDir).key("vault");
  // Putting the mask back returns the one in force during key(); 0 shows key() restored what it
  // found.
  const mode_t during = ::umask(previous);
  EXPECT_EQ(during, 0u);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(readFile(path), keyText(first));
  // The new key is not all zero bytes.
  EXPECT_NE(keyText(first), std::string(32, '\0'));

  // A second provider reads the existing file rather than making a new key.
  EXPECT_EQ(FileKeyProvider(stateDir).key("vault"), first);
  // Another purpose is another file and another key.
  EXPECT_NE(FileKeyProvider(stateDir).key("other"), first);
  EXPECT_TRUE(std::filesystem::exists(stateDir + "/vault-other.key"));
}

TEST(FileKeyProvider, LongerKeyFileUsesItsFirst32Bytes) {
  const TempDir dir;
  std::string bytes;
  // The bytes 0 to 39, so it is clear which 32 were taken.
  for (int i = 0; i < 40; ++i) bytes += static_cast<char>(i);
  writeFile(dir.path("vault-vault.key"), bytes);
  EXPECT_EQ(keyText(FileKeyProvider(dir.path("")).key("vault")), bytes.substr(0, 32));
}

// A key file that exists but cannot serve as the key is an error naming it;
// replacing it with a fresh key would orphan every sealed row.
TEST(FileKeyProvider, UnusableKeyFileIsAnErrorAndIsLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  // All four expect the same "truncated" message. For the dangling link, the provider must not
  // write through it to create its target.
  const Case cases[] = {
      {"31 bytes", [](const std::string& p) { writeFile(p, std::string(31, 'k')); }},
      {"empty", [](const std::string& p) { writeFile(p, ""); }},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"a dangling link", [](const std::string& p) { std::filesystem::create_symlink(p + ".target", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string path = dir.path("vault-vault.key");
    c.make(path);
    // symlink_status looks at the link itself, not at the missing target.
    const auto before = std::filesystem::symlink_status(path).type();
    // Only a regular file has contents to compare afterwards.
    const std::string content = std::filesystem::is_regular_file(path) ? readFile(path) : "";
    try {
      FileKeyProvider(dir.path("")).key("vault");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "vault key file is truncated: " + path);
    }
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(readFile(path), content);
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".target"));
  }
}

TEST(FileKeyProvider, KeyFileThatCannotBeCreatedIsAnError) {
  const TempDir dir;
  writeFile(dir.path("plain-file"), "x");
  // A regular file standing as the state directory makes creation fail; the error must name the
  // key path.
  const std::string stateDir = dir.path("plain-file");  // not a directory
  try {
    FileKeyProvider(stateDir).key("vault");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(stateDir + "/vault-vault.key"));
  }
}

// A key someone else could have written or read may be one they know.
TEST(FileKeyProvider, KeyFileOthersCouldWriteOrReadIsRefusedAndLeftAlone) {
  for (const auto& c : records_test::spoiledFiles()) {
    SCOPED_TRACE(c.name);
    // Cases marked needsRoot are skipped unless the process runs as root.
    if (c.needsRoot && ::geteuid() != 0) continue;
    const TempDir dir;
    const std::string path = dir.path("vault-vault.key");
    writeFile(path, std::string(32, 'k'));
    c.spoil(path);
    try {
      FileKeyProvider(dir.path("")).key("vault");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // The message is the path followed by the case's own problem text.
      EXPECT_EQ(std::string(e.what()), "vault key file " + path + " " + c.problem);
    }
    EXPECT_EQ(readFile(path), std::string(32, 'k'));
  }
}

TEST(FileKeyProvider, UnreadableKeyFileIsAnError) {
  // Root ignores file mode bits, so the read would succeed and nothing would be tested.
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind root";
  const TempDir dir;
  const std::string path = dir.path("vault-vault.key");
  writeFile(path, std::string(32, 'k'));
  ::chmod(path.c_str(), 0);
  EXPECT_THROW(FileKeyProvider(dir.path("")).key("vault"), std::runtime_error);
  // The file keeps its 32 bytes, so it was not replaced with a new key.
  EXPECT_EQ(std::filesystem::file_size(path), 32u);
}

}  // namespace
}  // namespace velmora
