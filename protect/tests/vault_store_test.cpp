#include "protect/vault_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "protect/key_provider.h"
#include "records/tests/sql_probe.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace vault_store_test {

using records_test::SqlProbe;
using records_test::TempDir;
using ::testing::HasSubstr;

VaultKey countingKey(unsigned char start) {
  VaultKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(start + i);
  return key;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeKeyFile(const std::string& path, const VaultKey& key) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(key.data()),
                                                                static_cast<std::streamsize>(key.size()));
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

unsigned fileMode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0x0f];
  }
  return out;
}

Vault vaultOf(const std::map<std::string, std::string>& pairs) {
  Vault vault;
  for (const auto& [original, pseudonym] : pairs) vault.insert(original, pseudonym);
  return vault;
}

std::map<std::string, std::string> mapOfPairs(const Vault& vault) {
  return {vault.byOriginal.begin(), vault.byOriginal.end()};
}

// A state directory with a known key, and a store that can be reopened as a
// restarted daemon would.
class VaultStoreTest : public ::testing::Test {
 protected:
  VaultStoreTest() {
    writeKeyFile(keyPath(), key);
    reopen();
  }

  void reopen() {
    store.reset();
    store = std::make_unique<VaultStore>(dbPath(), keys);
  }
  std::string dbPath() const { return dir.path("vault.sqlite"); }
  std::string keyPath() const { return dir.path("vault-vault.key"); }

  // Adds a row the way an older build might have written it.
  void insertRawRow(const std::string& scope, const std::string& original, const std::string& pseudonym) {
    SqlProbe(dbPath()).exec(
        "INSERT INTO vault_entries (conversation, lookup, original_sealed, pseudonym, created_at_ms) VALUES ('" +
        scope + "', '" + lookupDigest(key, original) + "', X'" + hex(sealOriginal(key, original, scope)) + "', '" +
        pseudonym + "', 1)");
  }

  TempDir dir;
  VaultKey key = countingKey(0);
  FileKeyProvider keys{dir.path("")};
  std::unique_ptr<VaultStore> store;
};

TEST(VaultSeal, SealsOpenOnlyUnderTheirKeyAndScope) {
  const VaultKey key = countingKey(0);
  const std::string a = sealOriginal(key, "Ruth Example", "scope-a");
  const std::string b = sealOriginal(key, "Ruth Example", "scope-a");
  EXPECT_NE(a, b);  // fresh nonce each time
  EXPECT_EQ(a.size(), std::string("Ruth Example").size() + 28);
  EXPECT_EQ(openSealed(key, a, "scope-a"), "Ruth Example");
  EXPECT_EQ(openSealed(key, b, "scope-a"), "Ruth Example");
  EXPECT_EQ(a.find("Ruth"), std::string::npos);

  EXPECT_EQ(openSealed(key, a, "scope-b"), std::nullopt);
  EXPECT_EQ(openSealed(key, a, ""), std::nullopt);
  EXPECT_EQ(openSealed(countingKey(1), a, "scope-a"), std::nullopt);
  // One changed byte in the nonce, the tag or the ciphertext.
  for (const size_t at : {size_t{0}, size_t{11}, size_t{12}, size_t{27}, size_t{28}, a.size() - 1}) {
    SCOPED_TRACE(at);
    std::string damaged = a;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_EQ(openSealed(key, damaged, "scope-a"), std::nullopt);
  }
  EXPECT_EQ(openSealed(key, a.substr(0, 27), "scope-a"), std::nullopt);
  EXPECT_EQ(openSealed(key, "", "scope-a"), std::nullopt);

  // Empty plaintext and empty scope are both valid.
  const std::string empty = sealOriginal(key, "", "");
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(openSealed(key, empty, ""), "");
  EXPECT_EQ(openSealed(key, empty, "x"), std::nullopt);
}

TEST(VaultSeal, LookupDigestIsKeyedHmacSha256InLowercaseHex) {
  const VaultKey key = countingKey(0);
  EXPECT_EQ(lookupDigest(key, "Ruth Example"), "d48e089e661081a62b29e603338725b3b48e1c2c1802d8331381b3d18d071e62");
  EXPECT_NE(lookupDigest(countingKey(1), "Ruth Example"), lookupDigest(key, "Ruth Example"));
  EXPECT_EQ(lookupDigest(key, "").size(), 64u);
}

// One sealer serves a whole batch: each value gets what a sealer of its own
// would give it, and no nonce comes twice.
TEST(VaultSeal, ASealerUsedForManyValuesSealsAndDigestsEachAsAlone) {
  const VaultKey key = countingKey(0);
  VaultSealer sealer(key);
  std::set<std::string> nonces;
  for (int i = 0; i < 600; ++i) {
    const std::string value = i % 2 == 0 ? "Person " + std::to_string(i) : std::string(i % 7, 'x');
    SCOPED_TRACE(value);
    EXPECT_EQ(sealer.digest(value), lookupDigest(key, value));
    const std::string sealed = sealer.seal(value, "scope-a");
    EXPECT_EQ(openSealed(key, sealed, "scope-a"), value);
    EXPECT_TRUE(nonces.insert(sealed.substr(0, 12)).second);
  }
}

TEST_F(VaultStoreTest, CreatesTheSchemaInWalMode) {
  SqlProbe probe(dbPath());
  EXPECT_EQ(probe.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(probe.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
            "sqlite_autoindex_vault_entries_1,sqlite_autoindex_vault_responses_1,sqlite_autoindex_vault_scopes_1,"
            "sqlite_autoindex_vault_sent_1,vault_entries,vault_entries_pseudonym,vault_responses,vault_scopes,"
            "vault_scopes_seen,vault_sent");
  EXPECT_EQ(probe.text("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || pk, ',') FROM "
                       "pragma_table_info('vault_entries')"),
            "conversation TEXT 1 1,lookup TEXT 1 2,original_sealed BLOB 1 0,pseudonym TEXT 1 0,"
            "created_at_ms INTEGER 1 0,person INTEGER 0 0");
  // Opening again over existing tables is fine.
  reopen();
}

TEST_F(VaultStoreTest, SaveAddsNewPairsAndKeepsEveryStoredRow) {
  store->save("conv", vaultOf({{"Ruth Example", "Dana Doe"}, {"ruth@example.com", "user1@example.net"}}), 100);
  SqlProbe probe(dbPath());
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_entries"), 2);
  EXPECT_EQ(probe.integer("SELECT last_seen_at_ms FROM vault_scopes WHERE conversation = 'conv'"), 100);
  EXPECT_EQ(probe.text("SELECT pseudonym FROM vault_entries WHERE lookup = '" + lookupDigest(key, "Ruth Example") +
                       "'"),
            "Dana Doe");
  const auto firstRows = probe.text("SELECT group_concat(hex(original_sealed) || created_at_ms) FROM vault_entries");

  // The same pairs again, one original with a new pseudonym, and one new pair.
  store->save("conv",
              vaultOf({{"Ruth Example", "Other Name"},
                       {"ruth@example.com", "user1@example.net"},
                       {"+1 555 0100", "+1 555 0199"}}),
              200);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_entries"), 3);
  EXPECT_EQ(probe.text("SELECT group_concat(hex(original_sealed) || created_at_ms) FROM (SELECT * FROM "
                       "vault_entries WHERE created_at_ms = 100)"),
            firstRows);
  EXPECT_EQ(probe.integer("SELECT created_at_ms FROM vault_entries WHERE pseudonym = '+1 555 0199'"), 200);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_scopes"), 1);
  EXPECT_EQ(probe.integer("SELECT last_seen_at_ms FROM vault_scopes"), 200);

  // An empty map writes no entry but still marks the scope as seen.
  store->save("quiet", Vault(), 300);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_entries"), 3);
  EXPECT_EQ(probe.integer("SELECT last_seen_at_ms FROM vault_scopes WHERE conversation = 'quiet'"), 300);

  reopen();
  Vault loaded;
  store->load("conv", loaded);
  EXPECT_EQ(mapOfPairs(loaded), (std::map<std::string, std::string>{{"+1 555 0100", "+1 555 0199"},
                                                                 {"Ruth Example", "Dana Doe"},
                                                                 {"ruth@example.com", "user1@example.net"}}));
  EXPECT_EQ(loaded.originalFor("Dana Doe"), "Ruth Example");
  EXPECT_EQ(loaded.assigned, 0u);
}

TEST_F(VaultStoreTest, LoadAddsToTheMapAndLeavesItAloneForAnEmptyScope) {
  store->save("conv", vaultOf({{"Ruth", "Dana"}}), 1);
  Vault vault = vaultOf({{"Carol", "Erin"}});
  store->load("nothing-here", vault);
  EXPECT_EQ(mapOfPairs(vault), (std::map<std::string, std::string>{{"Carol", "Erin"}}));
  store->load("conv", vault);
  EXPECT_EQ(mapOfPairs(vault), (std::map<std::string, std::string>{{"Carol", "Erin"}, {"Ruth", "Dana"}}));
  EXPECT_EQ(store->undecryptableRows(), 0u);
}

TEST_F(VaultStoreTest, WrongKeyOrScopeYieldsNoOriginals) {
  store->save("conv", vaultOf({{"Ruth Example", "Dana Doe"}, {"Carol", "Erin"}}), 1);
  store.reset();

  // Rows moved to another scope do not open there.
  SqlProbe(dbPath()).exec("INSERT INTO vault_entries SELECT 'moved', lookup, original_sealed, pseudonym, "
                          "created_at_ms, person FROM vault_entries");
  reopen();
  Vault moved;
  store->load("moved", moved);
  EXPECT_TRUE(moved.byOriginal.empty());
  EXPECT_EQ(store->undecryptableRows(), 2u);

  // A replaced key file opens none of the old rows.
  store.reset();
  writeKeyFile(keyPath(), countingKey(7));
  reopen();
  Vault loaded;
  store->load("conv", loaded);
  EXPECT_TRUE(loaded.byOriginal.empty());
  EXPECT_TRUE(loaded.byPseudonym.empty());
  EXPECT_EQ(store->undecryptableRows(), 2u);
}

TEST_F(VaultStoreTest, DatabaseFilesHoldNoOriginalInClear) {
  std::map<std::string, std::string> pairs;
  for (int i = 0; i < 200; ++i) {
    pairs["Original Person " + std::to_string(1000 + i)] = "Pseudo Name " + std::to_string(i);
  }
  pairs["ruth.example@mail.test"] = "user7@example.net";
  store->save("conv", vaultOf(pairs), 1);
  store->save("files:v1", vaultOf(pairs), 2);

  const auto scan = [&](const std::string& what) {
    SCOPED_TRACE(what);
    const std::string db = readFile(dbPath());
    const std::string wal = readFile(dbPath() + "-wal");
    const std::string all = db + wal;
    EXPECT_FALSE(all.empty());
    for (const auto& [original, pseudonym] : pairs) {
      EXPECT_EQ(all.find(original), std::string::npos) << original;
    }
    EXPECT_EQ(all.find("Original Person"), std::string::npos);
    EXPECT_EQ(all.find("ruth.example"), std::string::npos);
    // The pseudonyms are there in clear, so the scan does see the rows.
    EXPECT_NE(all.find("Pseudo Name 17"), std::string::npos);
  };
  ASSERT_GT(std::filesystem::file_size(dbPath() + "-wal"), 0u);
  scan("open, rows in the write-ahead log");
  store.reset();  // the last close checkpoints into the main file
  scan("closed");
}

// After a conversation reset, the same pseudonym can be handed to a second
// original; storing that too would restore the wrong person after a restart.
TEST_F(VaultStoreTest, APseudonymNeverStandsForTwoOriginalsOnDisk) {
  store->save("conv", vaultOf({{"Alice Smith", "Dana Doe"}}), 1);
  store->save("conv", vaultOf({{"Bob Jones", "Dana Doe"}, {"Carol", "Erin"}}), 2);
  EXPECT_EQ(store->count(), 2);
  reopen();
  Vault loaded;
  store->load("conv", loaded);
  EXPECT_EQ(mapOfPairs(loaded), (std::map<std::string, std::string>{{"Alice Smith", "Dana Doe"}, {"Carol", "Erin"}}));

  // A pseudonym used only in another scope is free here.
  store->save("other", vaultOf({{"Bob Jones", "Dana Doe"}}), 3);
  Vault other;
  store->load("other", other);
  EXPECT_EQ(other.originalFor("Dana Doe"), "Bob Jones");
}

TEST_F(VaultStoreTest, LoadKeepsTheFirstPairWhereStoredRowsDisagree) {
  // Rows as an earlier build could leave them: one pseudonym, two originals.
  insertRawRow("conv", "Alice Smith", "Dana Doe");
  insertRawRow("conv", "Bob Jones", "Dana Doe");
  insertRawRow("conv", "Carol", "Erin");
  Vault loaded;
  store->load("conv", loaded);
  EXPECT_EQ(mapOfPairs(loaded), (std::map<std::string, std::string>{{"Alice Smith", "Dana Doe"}, {"Carol", "Erin"}}));
  EXPECT_EQ(loaded.originalFor("Dana Doe"), "Alice Smith");
  EXPECT_EQ(store->conflictingRows(), 1u);

  // A pair already in the map is the first one, too.
  Vault preset = vaultOf({{"Carol", "Frank"}});
  store->load("conv", preset);
  EXPECT_EQ(preset.pseudonymFor("Carol"), "Frank");
  EXPECT_EQ(preset.originalFor("Erin"), std::nullopt);
  EXPECT_EQ(preset.originalFor("Dana Doe"), "Alice Smith");
  EXPECT_EQ(store->conflictingRows(), 3u);  // Bob's row again, and Carol's
}

TEST_F(VaultStoreTest, RowsUnderALostKeyDoNotBlockTheirPseudonyms) {
  store->save("conv", vaultOf({{"Alice Smith", "Dana Doe"}}), 1);
  store.reset();
  writeKeyFile(keyPath(), countingKey(9));
  reopen();
  store->save("conv", vaultOf({{"Alice Smith", "Dana Doe"}}), 2);
  EXPECT_EQ(store->count(), 2);
  reopen();
  Vault loaded;
  store->load("conv", loaded);
  EXPECT_EQ(mapOfPairs(loaded), (std::map<std::string, std::string>{{"Alice Smith", "Dana Doe"}}));
  EXPECT_EQ(store->undecryptableRows(), 1u);
}

TEST_F(VaultStoreTest, FailedSaveWritesNothingAndTheNextSaveWorks) {
  SqlProbe(dbPath()).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON vault_entries WHEN NEW.pseudonym = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  try {
    store->save("conv", vaultOf({{"Alice", "Ann"}, {"Bob", "boom"}, {"Carol", "Cid"}}), 1);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "vault: insert failed: refused by test");
  }
  SqlProbe probe(dbPath());
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_entries"), 0);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_scopes"), 0);

  store->save("conv", vaultOf({{"Alice", "Ann"}}), 2);
  EXPECT_EQ(store->count(), 1);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Batch b of a long run of saves: values the map has not seen.
Pairs batchPairs(int b, int size) {
  Pairs pairs;
  for (int i = 0; i < size; ++i) {
    pairs.emplace_back("Person " + std::to_string(b) + "-" + std::to_string(i),
                       "Pseudo " + std::to_string(b) + "-" + std::to_string(i));
  }
  return pairs;
}

// Saving only what each batch added gives, over many batches, the map that
// one save of everything gives: a stored original keeps its first row, and
// a pseudonym already standing for another original (on disk, or earlier
// in the same save) is not written again.
TEST_F(VaultStoreTest, SavesOfNewPairsAloneAddUpToTheWholeMap) {
  std::map<std::string, std::string> expected;
  std::set<std::string> taken;
  for (int b = 0; b < 40; ++b) {
    Pairs pairs = batchPairs(b, 25);
    if (b > 0) {
      pairs.emplace_back("Person 0-0", "Pseudo 0-0");          // stored already
      pairs.emplace_back("Person 0-1", "Changed");             // stored, other pseudonym
      pairs.emplace_back("Intruder " + std::to_string(b), "Pseudo 0-2");  // taken on disk
    }
    for (const auto& [original, pseudonym] : pairs) {
      if (!expected.contains(original) && !taken.contains(pseudonym)) {
        expected.emplace(original, pseudonym);
        taken.insert(pseudonym);
      }
    }
    pairs.emplace_back("Late " + std::to_string(b), "Pseudo " + std::to_string(b) + "-3");  // taken in this save
    store->saveAdded("files:v1", pairs, 1000 + b);
  }
  store->saveAdded("files:v1", {}, 5000);

  SqlProbe probe(dbPath());
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_entries"), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(probe.integer("SELECT created_at_ms FROM vault_entries WHERE pseudonym = 'Pseudo 0-1'"), 1000);
  EXPECT_EQ(probe.integer("SELECT last_seen_at_ms FROM vault_scopes WHERE conversation = 'files:v1'"), 5000);
  reopen();
  Vault loaded;
  store->load("files:v1", loaded);
  EXPECT_EQ(mapOfPairs(loaded), expected);
  EXPECT_EQ(store->conflictingRows(), 0u);
  EXPECT_EQ(store->undecryptableRows(), 0u);
}

// A request that names thousands of people saves them in one batch: into a
// scope with no rows yet, and again into one that has them, where the rules
// of the small saves hold all the same and the rows outlive a restart.
TEST_F(VaultStoreTest, BatchesOfThousandsOfPairsKeepTheRulesAndSurviveARestart) {
  std::map<std::string, std::string> expected;
  Pairs first = batchPairs(0, 3000);
  expected.insert(first.begin(), first.end());
  first.emplace_back("Person 0-7", "Changed");    // an original earlier in the batch
  first.emplace_back("Intruder", "Pseudo 0-9");   // a pseudonym earlier in the batch
  first.emplace_back("", "Nobody");               // nothing to seal
  first.emplace_back("Someone", "Changed");       // a pseudonym no row took
  expected.emplace("Someone", "Changed");
  store->saveAdded("big", first, 10);
  EXPECT_EQ(store->count(), 3001);

  reopen();
  Vault loaded;
  store->load("big", loaded);
  EXPECT_EQ(mapOfPairs(loaded), expected);

  Pairs second = batchPairs(1, 2000);
  expected.insert(second.begin(), second.end());
  second.emplace_back("Person 0-5", "Pseudo 0-5");   // stored already
  second.emplace_back("Person 0-6", "Changed");      // stored, other pseudonym
  second.emplace_back("Intruder", "Pseudo 0-8");     // taken on disk
  second.emplace_back("Late", "Pseudo 1-4");         // taken in this batch
  store->saveAdded("big", second, 20);
  EXPECT_EQ(store->count(), 5001);
  EXPECT_EQ(SqlProbe(dbPath()).integer("SELECT COUNT(*) FROM vault_entries WHERE created_at_ms = 20"), 2000);

  reopen();
  Vault again;
  store->load("big", again);
  EXPECT_EQ(mapOfPairs(again), expected);
  EXPECT_EQ(store->conflictingRows(), 0u);
  EXPECT_EQ(store->undecryptableRows(), 0u);
}

// A daemon killed at any moment keeps every batch whose save returned, and
// never part of one.
TEST_F(VaultStoreTest, AKilledWriterLosesNoSavedBatchAndLeavesNoneHalfWritten) {
  constexpr int kBatch = 25;
  store.reset();  // the child opens its own connection; none may cross the fork
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(acks[0]);
    try {
      VaultStore writer(dbPath(), keys);
      for (int b = 0; b < 100000; ++b) {
        writer.saveAdded("files:v1", batchPairs(b, kBatch), b);
        if (::write(acks[1], &b, sizeof b) != sizeof b) ::_exit(2);
      }
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(acks[1]);
  int acknowledged = -1;
  for (int b; acknowledged < 12 && ::read(acks[0], &b, sizeof b) == sizeof b;) acknowledged = b;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(acks[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
  ASSERT_EQ(acknowledged, 12);

  reopen();
  Vault loaded;
  store->load("files:v1", loaded);
  std::map<int, int> perBatch;
  for (const auto& [original, pseudonym] : loaded.byOriginal) {
    ++perBatch[std::stoi(original.substr(std::string("Person ").size()))];
  }
  ASSERT_FALSE(perBatch.empty());
  EXPECT_GE(perBatch.rbegin()->first, acknowledged);
  int next = 0;
  for (const auto& [b, count] : perBatch) {
    EXPECT_EQ(b, next++) << "batches saved in order";
    EXPECT_EQ(count, kBatch) << "batch " << b;
  }
  EXPECT_EQ(mapOfPairs(loaded).at("Person 3-7"), "Pseudo 3-7");
}

// Rows written batch by batch are sealed as before: one whose tag was
// overwritten, or one moved to another scope, no longer opens, and load leaves it out and counts it.
TEST_F(VaultStoreTest, TamperedRowsFromSavesOfNewPairsDoNotOpen) {
  for (int b = 0; b < 5; ++b) store->saveAdded("files:v1", batchPairs(b, 10), b);
  SqlProbe probe(dbPath());
  const std::string damaged = lookupDigest(key, "Person 2-4");
  const std::string moved = lookupDigest(key, "Person 4-0");
  probe.exec("UPDATE vault_entries SET original_sealed = substr(original_sealed, 1, 12) || zeroblob(16) || "
             "substr(original_sealed, 29) WHERE lookup = '" + damaged + "'");
  probe.exec("UPDATE vault_entries SET conversation = 'conv' WHERE lookup = '" + moved + "'");
  reopen();
  Vault loaded;
  store->load("files:v1", loaded);
  store->load("conv", loaded);
  EXPECT_EQ(loaded.byOriginal.size(), 48u);
  EXPECT_FALSE(loaded.pseudonymFor("Person 2-4"));
  EXPECT_FALSE(loaded.pseudonymFor("Person 4-0"));
  EXPECT_EQ(loaded.pseudonymFor("Person 2-5"), "Pseudo 2-5");
  EXPECT_EQ(store->undecryptableRows(), 2u);
}

// The vault holds sealed values and their pseudonyms; no other user reads
// it, its log or its shared memory, whatever the umask.
TEST(VaultStoreOpen, DatabaseLogAndSharedMemoryAreOwnerOnly) {
  const TempDir dir;
  const mode_t previous = ::umask(0);
  {
    FileKeyProvider keys(dir.path(""));
    VaultStore store(dir.path("vault.sqlite"), keys);
    store.save("scope", vaultOf({{"Ruth Example", "Person-1"}}), 1);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(fileMode(dir.path("vault.sqlite") + suffix), 0600u);
    }
    EXPECT_EQ(fileMode(dir.path("vault-vault.key")), 0600u);
  }
  ::umask(previous);

  // A vault made wider by an older build is narrowed when it is opened.
  ::chmod(dir.path("vault.sqlite").c_str(), 0644);
  FileKeyProvider keys(dir.path(""));
  VaultStore store(dir.path("vault.sqlite"), keys);
  EXPECT_EQ(fileMode(dir.path("vault.sqlite")), 0600u);
  EXPECT_EQ(store.count(), 1);
}

TEST(VaultStoreOpen, FailuresNameTheCause) {
  const TempDir dir;
  FileKeyProvider keys(dir.path(""));
  const std::string missing = dir.path("no/such/dir/vault.sqlite");
  try {
    VaultStore store(missing, keys);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("vault: cannot open " + missing + ": "));
  }

  // The provider's error passes through unchanged.
  std::ofstream(dir.path("vault-vault.key"), std::ios::binary) << "short";
  try {
    VaultStore store(dir.path("vault.sqlite"), keys);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "vault key file is truncated: " + dir.path("vault-vault.key"));
  }

  std::filesystem::remove(dir.path("vault-vault.key"));
  VaultStore store(dir.path("vault.sqlite"), keys);
  try {
    store.exec("SELECT * FROM no_such_table");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "vault: no such table: no_such_table");
  }
}

// Which originals are people's names outlives a restart, saved whole or
// pair by pair. A store from before that was kept gains the column, and its
// rows count as names where they were taken apart like names then.
TEST_F(VaultStoreTest, PeoplesNamesStayNamesAndOlderRowsAreJudgedByTheirWords) {
  Vault vault;
  vault.insert("Ruth Example", "Dana Doe", true);
  vault.insert("Bad Homburg", "Rastatt", false);
  vault.insert("Deutsche Bank", "Grosse Kasse", false);
  store->save("whole", vault, 1);
  vault.insert("Ada", "Mia", true);
  store->saveAdded("added", {{"Ada", "Mia"}, {"Bad Homburg", "Rastatt"}}, 2, &vault);
  reopen();
  Vault whole;
  store->load("whole", whole);
  EXPECT_EQ(mapOfPairs(whole).size(), 3u);
  EXPECT_TRUE(whole.isPersonName("Ruth Example"));
  EXPECT_FALSE(whole.isPersonName("Bad Homburg"));
  EXPECT_FALSE(whole.isPersonName("Deutsche Bank"));
  Vault added;
  store->load("added", added);
  EXPECT_TRUE(added.isPersonName("Ada"));
  EXPECT_FALSE(added.isPersonName("Bad Homburg"));

  store.reset();
  std::filesystem::remove(dbPath());
  SqlProbe(dbPath()).exec(
      "CREATE TABLE vault_entries (  conversation TEXT NOT NULL,  lookup TEXT NOT NULL,  original_sealed BLOB NOT "
      "NULL,  pseudonym TEXT NOT NULL,  created_at_ms INTEGER NOT NULL,  PRIMARY KEY (conversation, lookup))");
  insertRawRow("old", "Ruth Example", "Dana Doe");
  insertRawRow("old", "Bad Homburg", "Rastatt");
  insertRawRow("old", "Hans Peter Weber", "PER123456");
  reopen();
  Vault old;
  store->load("old", old);
  EXPECT_EQ(mapOfPairs(old).size(), 3u);
  EXPECT_TRUE(old.isPersonName("Ruth Example"));
  EXPECT_FALSE(old.isPersonName("Bad Homburg"));
  EXPECT_FALSE(old.isPersonName("Hans Peter Weber"));
  store->save("old", vaultOf({{"Carol", "Erin"}}), 3);
  EXPECT_EQ(store->count(), 4);
}

TEST_F(VaultStoreTest, PurgeDropsOldScopesAndClearEmptiesEverything) {
  store->save("old", vaultOf({{"Alice", "Ann"}, {"Bob", "Bea"}}), 100);
  store->save("new", vaultOf({{"Carol", "Cid"}}), 500);
  store->save("orphan", vaultOf({{"Dave", "Dirk"}}), 50);
  SqlProbe probe(dbPath());
  probe.exec("DELETE FROM vault_scopes WHERE conversation = 'orphan'");

  EXPECT_EQ(store->purge(1000, 600), 1);  // cut-off 400
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_entries WHERE conversation = 'old'"), 0);
  EXPECT_EQ(store->count(), 2);  // "new", and the entry without a scope row
  EXPECT_EQ(store->purge(1000, 600), 0);

  store->clear();
  EXPECT_EQ(store->count(), 0);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_scopes"), 0);
  store->save("again", vaultOf({{"Eve", "Eli"}}), 1);
  EXPECT_EQ(store->count(), 1);
}

}  // namespace
}  // namespace velmora
