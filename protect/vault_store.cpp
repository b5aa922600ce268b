#include "protect/vault_store.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "detect/text_set.h"
#include "protect/restore_automaton.h"
#include "records/private_file.h"

namespace velmora {

namespace {

std::string_view columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column))};
}

std::string_view columnBlob(sqlite3_stmt* statement, int column) {
  const void* blob = sqlite3_column_blob(statement, column);
  if (blob == nullptr) return {};
  return {static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(statement, column))};
}

void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Batches of at least this many pairs get a cache that holds all they
// write, up to the limit.
constexpr size_t kWideCacheFromPairs = 1024;
constexpr size_t kWideCacheBytesPerPair = 1024;
constexpr size_t kWideCacheLimitBytes = size_t{256} << 20;

std::string errorMessage(sqlite3* db) {
  const char* message = sqlite3_errmsg(db);
  return message != nullptr ? message : "unknown error";
}

// Rows written before a pair kept whether its original is a person's name:
// then every pair whose original and pseudonym had as many words, two to
// four, stood for its words one by one, as only a name does now.
bool wasTakenForAName(std::string_view original, std::string_view pseudonym) {
  const size_t words = namePartViews(original).size();
  return words >= 2 && words <= 4 && namePartViews(pseudonym).size() == words;
}

}  // namespace

size_t wideCacheKib(size_t pairs) {
  if (pairs < kWideCacheFromPairs) return 0;
  return std::min(pairs * kWideCacheBytesPerPair, kWideCacheLimitBytes) / 1024;
}

VaultStore::VaultStore(const std::string& path, KeyProvider& keys, VaultDurability durability,
                       VaultSyncer::SyncFunction sync) {
  prepareOwnerOnlyDatabase(path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(path.c_str(), &raw);
  SqliteConnection opened(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("vault: cannot open " + path + ": " +
                             (raw != nullptr ? errorMessage(raw) : std::string("unknown error")));
  }
  db = std::move(opened);
  key = keys.key("vault");
  sealer = std::make_unique<VaultSealer>(key);

  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA secure_delete=ON");
  if (durability == VaultDurability::Background) {
    // Commits only write the log: the syncer syncs it and checkpoints, so the
    // committing thread never waits for the disk. The hook replaces the
    // automatic checkpoint and tells the syncer how long the log has grown.
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA wal_autocheckpoint=0");
    sqlite3_wal_hook(
        db.get(),
        [](void* store, sqlite3*, const char*, int frames) {
          static_cast<VaultStore*>(store)->logFrames = frames;
          return SQLITE_OK;
        },
        this);
  }
  exec(
      "CREATE TABLE IF NOT EXISTS vault_entries (  conversation TEXT NOT NULL,  lookup TEXT NOT NULL,  "
      "original_sealed BLOB NOT NULL,  pseudonym TEXT NOT NULL,  created_at_ms INTEGER NOT NULL,  "
      "person INTEGER,  PRIMARY KEY (conversation, lookup))");
  // Whether the original is a person's name; a store made before it was kept
  // gains the column, its rows holding none.
  bool hasPersonColumn = false;
  if (const SqliteStatement columns = prepareStatement(db.get(), "PRAGMA table_info(vault_entries)")) {
    while (sqlite3_step(columns.get()) == SQLITE_ROW) hasPersonColumn |= columnText(columns.get(), 1) == "person";
  }
  if (!hasPersonColumn) exec("ALTER TABLE vault_entries ADD COLUMN person INTEGER");
  exec(
      "CREATE TABLE IF NOT EXISTS vault_scopes (  conversation TEXT PRIMARY KEY,  "
      "last_seen_at_ms INTEGER NOT NULL)");
  exec("CREATE INDEX IF NOT EXISTS vault_scopes_seen ON vault_scopes(last_seen_at_ms)");
  exec(
      "CREATE TABLE IF NOT EXISTS vault_sent (  conversation TEXT NOT NULL,  lookup TEXT NOT NULL,  "
      "sent_sealed BLOB,  replacements INTEGER NOT NULL,  created_at_ms INTEGER NOT NULL,  "
      "PRIMARY KEY (conversation, lookup))");
  // Lets a save ask about the few pseudonyms it writes instead of reading
  // the whole scope; older builds neither need nor mind it.
  exec("CREATE INDEX IF NOT EXISTS vault_entries_pseudonym ON vault_entries(conversation, pseudonym)");
  exec(
      "CREATE TABLE IF NOT EXISTS vault_responses (  lookup TEXT PRIMARY KEY,  conversation TEXT NOT NULL,  "
      "created_at_ms INTEGER NOT NULL)");
  if (durability == VaultDurability::Background) syncer = std::make_unique<VaultSyncer>(path, std::move(sync));
}

void VaultStore::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
  std::string text = "vault: ";
  text += message != nullptr ? message : "unknown error";
  sqlite3_free(message);
  throw std::runtime_error(text);
}

void VaultStore::rollback() {
  // A failed COMMIT may already have ended the transaction itself.
  if (sqlite3_get_autocommit(db.get()) != 0) return;
  exec("ROLLBACK");
}

std::unique_lock<std::mutex> VaultStore::holdLogWrites() {
  return syncer ? syncer->holdLogWrites() : std::unique_lock<std::mutex>();
}

PendingSync VaultStore::commit(int64_t changesBefore) {
  try {
    exec("COMMIT");
  } catch (...) {
    rollback();
    throw;
  }
  if (!syncer || sqlite3_total_changes64(db.get()) == changesBefore) return {};
  return {syncer.get(), syncer->noteCommit(logFrames)};
}

void VaultStore::load(std::string_view scope, Vault& vault) {
  // Oldest rows first, so that where rows disagree the pair written first wins.
  const SqliteStatement select = prepareStatement(
      db.get(),
      "SELECT original_sealed, pseudonym, person FROM vault_entries WHERE conversation = ? ORDER BY rowid");
  if (!select) return;
  bindText(select.get(), 1, scope);
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    const std::string_view blob = columnBlob(select.get(), 0);
    const std::string_view pseudonym = columnText(select.get(), 1);
    if (blob.empty() || pseudonym.empty()) continue;
    std::optional<std::string> original = sealer->open(blob, scope);
    if (!original) {
      ++undecryptableRows_;
      continue;
    }
    // A pseudonym restored to the wrong original would hand one person's data
    // to another in the answer; keep the first pair and drop the rest.
    const auto byPseudonym = vault.byPseudonym.find(pseudonym);
    const auto byOriginal = vault.byOriginal.find(*original);
    if ((byPseudonym != vault.byPseudonym.end() && byPseudonym->second != *original) ||
        (byOriginal != vault.byOriginal.end() && byOriginal->second != pseudonym)) {
      ++conflictingRows_;
      continue;
    }
    const bool personName = sqlite3_column_type(select.get(), 2) == SQLITE_NULL
                                ? wasTakenForAName(*original, pseudonym)
                                : sqlite3_column_int64(select.get(), 2) != 0;
    vault.insert(std::move(*original), std::string(pseudonym), personName);
  }
}

PendingSync VaultStore::save(std::string_view scope, const Vault& vault, int64_t nowMs) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs(vault.byOriginal.begin(), vault.byOriginal.end());
  return writePairs(scope, pairs, &vault, nowMs);
}

PendingSync VaultStore::saveAdded(std::string_view scope,
                                  const std::vector<std::pair<std::string, std::string>>& pairs, int64_t nowMs,
                                  const Vault* kinds) {
  std::vector<std::pair<std::string_view, std::string_view>> views(pairs.begin(), pairs.end());
  return writePairs(scope, views, kinds, nowMs);
}

PendingSync VaultStore::writePairs(std::string_view scope,
                                   const std::vector<std::pair<std::string_view, std::string_view>>& pairs,
                                   const Vault* kinds, int64_t nowMs) {
  const auto writes = holdLogWrites();
  const int64_t changesBefore = sqlite3_total_changes64(db.get());
  int64_t inserted = 0;
  // A large batch's pages stay in memory until its commit instead of being
  // spilled to the log and read back for every later row; once the batch is
  // done the cache shrinks to its usual size, and the pages it holds go back
  // too: a pasted list's batch would leave them all in memory for the
  // conversation's life, and the file's pages stay in the system's cache.
  struct CacheSize {
    sqlite3* db = nullptr;
    std::string usual;
    ~CacheSize() {
      if (db == nullptr) return;
      sqlite3_exec(db, ("PRAGMA cache_size=" + usual).c_str(), nullptr, nullptr, nullptr);
      sqlite3_db_release_memory(db);
    }
  } restore;
  if (const size_t kib = wideCacheKib(pairs.size()); kib > 0) {
    if (const SqliteStatement now = prepareStatement(db.get(), "PRAGMA cache_size");
        now && sqlite3_step(now.get()) == SQLITE_ROW) {
      restore.usual = std::to_string(sqlite3_column_int64(now.get(), 0));
      exec("PRAGMA cache_size=-" + std::to_string(kib));
      restore.db = db.get();
    }
  }
  exec("BEGIN IMMEDIATE");
  try {
    const auto prepare = [&](std::string_view sql) {
      SqliteStatement statement = prepareStatement(db.get(), sql);
      if (!statement) throw std::runtime_error("vault: prepare failed: " + errorMessage(db.get()));
      return statement;
    };
    const SqliteStatement stored =
        prepare("SELECT 1 FROM vault_entries WHERE conversation = ? AND lookup = ?");
    const SqliteStatement sameName =
        prepare("SELECT original_sealed FROM vault_entries WHERE conversation = ? AND pseudonym = ?");
    const SqliteStatement anyRow = prepare("SELECT 1 FROM vault_entries WHERE conversation = ? LIMIT 1");
    const SqliteStatement insert = prepare(
        "INSERT OR IGNORE INTO vault_entries (conversation, lookup, original_sealed, pseudonym, created_at_ms, "
        "person) VALUES (?,?,?,?,?,?)");
    // Steps a lookup to its first row; true when there is one.
    const auto firstRow = [&](sqlite3_stmt* statement, std::string_view value) {
      sqlite3_reset(statement);
      bindText(statement, 1, scope);
      bindText(statement, 2, value);
      const int rc = sqlite3_step(statement);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error("vault: " + errorMessage(db.get()));
      return rc == SQLITE_ROW;
    };
    // A pseudonym is taken when a row that load would accept already uses it
    // (one written earlier in this transaction included); rows sealed under
    // another key never open and do not count.
    const auto pseudonymTaken = [&](std::string_view pseudonym) {
      for (bool row = firstRow(sameName.get(), pseudonym); row;) {
        if (sealer->open(columnBlob(sameName.get(), 0), scope)) return true;
        const int rc = sqlite3_step(sameName.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error("vault: " + errorMessage(db.get()));
        row = rc == SQLITE_ROW;
      }
      return false;
    };
    // A scope without rows has nothing to look up: the only rows that can
    // stand in a pair's way are those this transaction writes, and the
    // pseudonyms of those are kept here. A stored original needs no check of
    // its own there, as the database ignores a second row for it.
    bindText(anyRow.get(), 1, scope);
    const int any = sqlite3_step(anyRow.get());
    if (any != SQLITE_ROW && any != SQLITE_DONE) throw std::runtime_error("vault: " + errorMessage(db.get()));
    const bool scopeHasRows = any == SQLITE_ROW;
    sqlite3_reset(anyRow.get());
    TextSet writtenPseudonyms;
    // Into a scope without rows a large batch goes in the order of its
    // lookup digests: each row then lands at the end of the key's index
    // instead of at a random page of it. The rows kept are those the order
    // given keeps: an original's first, and a pseudonym's first written.
    std::vector<std::pair<std::string, size_t>> sorted;
    if (!scopeHasRows && pairs.size() >= kWideCacheFromPairs) {
      sorted.reserve(pairs.size());  // no move: `lookups` views the digests
      TextSet lookups;
      for (size_t k = 0; k < pairs.size(); ++k) {
        const auto& [original, pseudonym] = pairs[k];
        if (original.empty() || pseudonym.empty() || writtenPseudonyms.contains(pseudonym)) continue;
        std::string lookup(sealer->digest(original));
        if (lookups.contains(lookup)) continue;
        sorted.emplace_back(std::move(lookup), k);
        lookups.insert(sorted.back().first);
        writtenPseudonyms.insert(pseudonym);
      }
      std::sort(sorted.begin(), sorted.end());
    }
    const size_t count = sorted.empty() ? pairs.size() : sorted.size();

    for (size_t k = 0; k < count; ++k) {
      const auto& [original, pseudonym] = pairs[sorted.empty() ? k : sorted[k].second];
      if (original.empty() || pseudonym.empty()) continue;
      const std::string_view lookup = sorted.empty() ? sealer->digest(original) : sorted[k].first;
      if (scopeHasRows) {
        // A stored original keeps its first row; sealing it again would only
        // be ignored by the database.
        if (firstRow(stored.get(), lookup) || pseudonymTaken(pseudonym)) continue;
        // No read stays open across the write.
        sqlite3_reset(stored.get());
        sqlite3_reset(sameName.get());
      } else if (sorted.empty() && writtenPseudonyms.contains(pseudonym)) {
        continue;
      }
      const std::string sealed = sealer->seal(original, scope);
      sqlite3_reset(insert.get());
      sqlite3_clear_bindings(insert.get());
      bindText(insert.get(), 1, scope);
      bindText(insert.get(), 2, lookup);
      sqlite3_bind_blob64(insert.get(), 3, sealed.data(), sealed.size(), SQLITE_TRANSIENT);
      bindText(insert.get(), 4, pseudonym);
      sqlite3_bind_int64(insert.get(), 5, nowMs);
      sqlite3_bind_int64(insert.get(), 6, kinds != nullptr && kinds->isPersonName(original) ? 1 : 0);
      if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        throw std::runtime_error("vault: insert failed: " + errorMessage(db.get()));
      }
      const int64_t added = sqlite3_changes64(db.get());
      if (added > 0 && !scopeHasRows && sorted.empty()) writtenPseudonyms.insert(pseudonym);
      inserted += added;
    }

    touchScope(scope, nowMs);
  } catch (...) {
    // The statements are finalised by now; end the transaction so the next
    // save can begin its own. A failing rollback replaces the error.
    rollback();
    throw;
  }
  // Only new pairs make an answer wait; a last-seen time is synced all the
  // same, but nothing leaves on its account.
  const PendingSync pending = commit(changesBefore);
  return inserted > 0 ? pending : PendingSync{};
}

void VaultStore::touchScope(std::string_view scope, int64_t nowMs) {
  if (const SqliteStatement seen = prepareStatement(
          db.get(),
          "INSERT INTO vault_scopes (conversation, last_seen_at_ms) VALUES (?,?) ON CONFLICT(conversation) DO "
          "UPDATE SET last_seen_at_ms = excluded.last_seen_at_ms")) {
    bindText(seen.get(), 1, scope);
    sqlite3_bind_int64(seen.get(), 2, nowMs);
    sqlite3_step(seen.get());
  }
}

std::string VaultStore::sentDigest(std::string_view path, std::string_view raw, bool nested) {
  // Apart from the originals' digests, and a literal rewritten as nested
  // JSON apart from the same bytes as text.
  std::string text(nested ? "sent-json:" : "sent-text:");
  text += std::to_string(path.size());
  text += ':';
  text += path;
  text += raw;
  return std::string(sealer->digest(text));
}

void VaultStore::loadSent(std::string_view scope, SentLiterals& sent) {
  const SqliteStatement select =
      prepareStatement(db.get(), "SELECT lookup, sent_sealed, replacements FROM vault_sent WHERE conversation = ?");
  if (!select) return;
  bindText(select.get(), 1, scope);
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    SentForm form;
    if (sqlite3_column_type(select.get(), 1) != SQLITE_NULL) {
      std::optional<std::string> encoded = sealer->open(columnBlob(select.get(), 1), scope);
      if (!encoded) {
        ++undecryptableRows_;
        continue;
      }
      form.edited = true;
      form.encoded = std::move(*encoded);
      form.replacements = static_cast<uint64_t>(sqlite3_column_int64(select.get(), 2));
    }
    sent.addStored(std::string(columnText(select.get(), 0)), std::move(form));
  }
}

PendingSync VaultStore::saveSent(const std::vector<ScopeSentRows>& scopes) {
  const auto writes = holdLogWrites();
  const int64_t changesBefore = sqlite3_total_changes64(db.get());
  int64_t inserted = 0;
  exec("BEGIN IMMEDIATE");
  try {
    const SqliteStatement insert = prepareStatement(
        db.get(),
        "INSERT OR IGNORE INTO vault_sent (conversation, lookup, sent_sealed, replacements, created_at_ms) VALUES "
        "(?,?,?,?,?)");
    if (!insert) throw std::runtime_error("vault: prepare failed: " + errorMessage(db.get()));
    for (const auto& [scope, rows, nowMs] : scopes) {
      for (const SentRow& row : rows) {
        sqlite3_reset(insert.get());
        sqlite3_clear_bindings(insert.get());
        bindText(insert.get(), 1, scope);
        bindText(insert.get(), 2, row.digest);
        if (row.form.edited) {
          const std::string sealed = sealer->seal(row.form.encoded, scope);
          sqlite3_bind_blob64(insert.get(), 3, sealed.data(), sealed.size(), SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(insert.get(), 4, static_cast<int64_t>(row.form.replacements));
        sqlite3_bind_int64(insert.get(), 5, nowMs);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
          throw std::runtime_error("vault: insert failed: " + errorMessage(db.get()));
        }
        inserted += sqlite3_changes64(db.get());
      }
      // The rows go with their scope when it is purged, pairs or none.
      touchScope(scope, nowMs);
    }
  } catch (...) {
    rollback();
    throw;
  }
  const PendingSync pending = commit(changesBefore);
  return inserted > 0 ? pending : PendingSync{};
}

int64_t VaultStore::count() {
  const SqliteStatement statement = prepareStatement(db.get(), "SELECT COUNT(*) FROM vault_entries");
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return 0;
  return sqlite3_column_int64(statement.get(), 0);
}

int64_t VaultStore::purge(int64_t nowMs, int64_t maxAgeMs) {
  const auto writes = holdLogWrites();
  // Wrapping arithmetic: an absurd age must not be undefined behaviour.
  const auto cutoff = static_cast<int64_t>(static_cast<uint64_t>(nowMs) - static_cast<uint64_t>(maxAgeMs));
  int64_t removed = 0;
  const int64_t changesBefore = sqlite3_total_changes64(db.get());
  exec("BEGIN IMMEDIATE");
  try {
    if (const SqliteStatement entries = prepareStatement(
            db.get(),
            "DELETE FROM vault_entries WHERE conversation IN (SELECT conversation FROM vault_scopes WHERE "
            "last_seen_at_ms < ?)")) {
      sqlite3_bind_int64(entries.get(), 1, cutoff);
      sqlite3_step(entries.get());
    }
    if (const SqliteStatement sent = prepareStatement(
            db.get(),
            "DELETE FROM vault_sent WHERE conversation IN (SELECT conversation FROM vault_scopes WHERE "
            "last_seen_at_ms < ?)")) {
      sqlite3_bind_int64(sent.get(), 1, cutoff);
      sqlite3_step(sent.get());
    }
    if (const SqliteStatement responses = prepareStatement(
            db.get(),
            "DELETE FROM vault_responses WHERE conversation IN (SELECT conversation FROM vault_scopes WHERE "
            "last_seen_at_ms < ?)")) {
      sqlite3_bind_int64(responses.get(), 1, cutoff);
      sqlite3_step(responses.get());
    }
    if (const SqliteStatement scopes =
            prepareStatement(db.get(), "DELETE FROM vault_scopes WHERE last_seen_at_ms < ?")) {
      sqlite3_bind_int64(scopes.get(), 1, cutoff);
      if (sqlite3_step(scopes.get()) == SQLITE_DONE) removed = sqlite3_changes64(db.get());
    }
  } catch (...) {
    rollback();
    throw;
  }
  commit(changesBefore);
  return removed;
}

void VaultStore::clear() {
  const auto writes = holdLogWrites();
  const int64_t changesBefore = sqlite3_total_changes64(db.get());
  exec("BEGIN IMMEDIATE");
  try {
    exec("DELETE FROM vault_entries");
    exec("DELETE FROM vault_sent");
    exec("DELETE FROM vault_responses");
    exec("DELETE FROM vault_scopes");
  } catch (...) {
    rollback();
    throw;
  }
  commit(changesBefore);
  exec("VACUUM");
  // The rewrite goes through the log like any commit.
  if (syncer) syncer->noteCommit(logFrames);
}

}  // namespace velmora
