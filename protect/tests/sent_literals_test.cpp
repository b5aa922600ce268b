/*
 * Tests that VaultStore keeps the first encoded form of each literal sent in a conversation,
 * sealed on disk, and finds it again after the store is reopened, and that purge and clear remove
 * those rows. Each test saves rows with saveSent, reopens the store over the same SQLite file and
 * key directory, and reads one scope back through Reloaded.
 */
#include "protect/sent_literals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protect/key_provider.h"
#include "protect/rewrite_memo.h"
#include "protect/vault_store.h"
#include "records/tests/sql_probe.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace sent_literals_test {

using records_test::SqlProbe;
using records_test::TempDir;

// Reads the whole file as bytes. A missing file gives an empty string, so an absent write-ahead
// log adds nothing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The row is keyed by the store's digest of path, raw text and nesting. With no encoded text the
// form stays default, which stands for a literal that went out unedited.
SentRow row(VaultStore& store, std::string_view path, std::string_view raw, bool nested,
           std::optional<std::string> encoded, uint64_t replacements) {
  SentRow out{store.sentDigest(path, raw, nested), {}};
  if (encoded) out.form = {true, std::move(*encoded), replacements};
  return out;
}

// How the literals went out, as a restarted daemon finds them again.
struct Reloaded {
  Reloaded(VaultStore& store, std::string_view scope) {
    store.loadSent(scope, sent);
    // Lookups digest the raw text the same way the rows were saved. The callback holds the store
    // by reference, so the store must outlive this object.
    sent.setDigestOf([&store](std::string_view path, std::string_view raw, bool nested) {
      return store.sentDigest(path, raw, nested);
    });
  }
  const SentForm* find(std::string_view raw, bool nested, std::string_view path = "/messages/0/content") {
    return sent.find(RewriteMemo::keyOf(raw, nested), path, raw, nested);
  }
  SentLiterals sent;
};

class SentLiteralsTest : public ::testing::Test {
 protected:
  SentLiteralsTest() { reopen(); }
  void reopen() {
    // The old store is destroyed before the new one opens the same file and keys.
    store.reset();
    store = std::make_unique<VaultStore>(dbPath(), keys);
  }
  std::string dbPath() const { return dir.path("vault.sqlite"); }

  TempDir dir;
  FileKeyProvider keys{dir.path("")};
  std::unique_ptr<VaultStore> store;
};

// Each literal's first form comes back after a restart in its own scope
// alone, at its own place, as text and as nested JSON apart, a later form
// never replacing it; neither the literal nor its form is on disk in clear.
TEST_F(SentLiteralsTest, FirstFormsSurviveARestartSealedUnderTheirScope) {
  const std::string edited = "Anna Schmidt ruft an.";
  const std::string plain = "Müller meldet sich morgen.";
  const std::string at = "/messages/0/content";
  store->saveSent(
      {{"conv", {row(*store, at, edited, false, "Maria Lorenz ruft an.", 1), row(*store, at, plain, false, {}, 0)}, 10}});
  // The same literal is saved again later with another form; the checks below expect the first
  // one, "Maria Lorenz", to stay.
  store->saveSent({{"conv", {row(*store, at, edited, false, "Eva Brandt ruft an.", 1)}, 20}});
  reopen();

  Reloaded conv(*store, "conv");
  const SentForm* form = conv.find(edited, false);
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->edited);
  EXPECT_EQ(form->encoded, "Maria Lorenz ruft an.");
  EXPECT_EQ(form->replacements, 1u);
  ASSERT_NE(conv.find(plain, false), nullptr);
  EXPECT_FALSE(conv.find(plain, false)->edited);
  // Found by its key from then on.
  EXPECT_EQ(conv.find(edited, false), form);
  // Nesting, path and exact text all take part in the match, so changing any one of them finds
  // nothing.
  EXPECT_EQ(conv.find(edited, true), nullptr);
  EXPECT_EQ(conv.find(edited, false, "/messages/2/content"), nullptr);
  EXPECT_EQ(conv.find("Anna Schmidt ruft an", false), nullptr);

  Reloaded other(*store, "other");
  EXPECT_EQ(other.find(edited, false), nullptr);

  store.reset();
  // The main file and its write-ahead log are searched together, because saved rows may still sit
  // only in the log.
  const std::string all = readFile(dbPath()) + readFile(dbPath() + "-wal");
  ASSERT_FALSE(all.empty());
  for (const std::string clear : {"Anna Schmidt", "Maria Lorenz", "Eva Brandt", "Müller"}) {
    EXPECT_EQ(all.find(clear), std::string::npos) << clear;
  }
}

TEST_F(SentLiteralsTest, PurgeAndClearDropTheFormsWithTheirScope) {
  store->saveSent({{"old", {row(*store, "/system", "a", false, "b", 1)}, 100},
                   {"new", {row(*store, "/system", "c", false, {}, 0)}, 500}});
  SqlProbe probe(dbPath());
  // With these arguments only the scope stamped 100 is removed and the one stamped 500 is kept;
  // the result counts that single scope.
  EXPECT_EQ(store->purge(1000, 600), 1);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_sent WHERE conversation = 'old'"), 0);
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_sent"), 1);
  store->clear();
  EXPECT_EQ(probe.integer("SELECT COUNT(*) FROM vault_sent"), 0);
}

}  // namespace sent_literals_test
}  // namespace velmora
