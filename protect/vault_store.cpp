#include "protect/vault_store.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "records/private_file.h"

namespace velmora {

namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kSealOverhead = kNonceBytes + kTagBytes;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Frees the context before the error leaves, so a failed seal holds nothing.
[[noreturn]] void throwCryptoError(CipherContext ctx, const char* message) {
  ctx.reset();
  throw std::runtime_error(message);
}

const unsigned char* bytes(std::string_view text) {
  static constexpr unsigned char kEmpty[1] = {0};
  return text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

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

std::string errorMessage(sqlite3* db) {
  const char* message = sqlite3_errmsg(db);
  return message != nullptr ? message : "unknown error";
}

}  // namespace

std::string sealOriginal(const VaultKey& key, std::string_view plaintext, std::string_view additionalData) {
  std::string sealed(plaintext.size() + kSealOverhead, '\0');
  unsigned char* out = bytes(sealed);
  if (RAND_bytes(out, static_cast<int>(kNonceBytes)) != 1) throw std::runtime_error("could not generate a nonce");

  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("could not allocate a cipher context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    throwCryptoError(std::move(ctx), "cipher init failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1) {
    throwCryptoError(std::move(ctx), "could not set the nonce length");
  }
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out) != 1) {
    throwCryptoError(std::move(ctx), "key init failed");
  }
  int length = 0;
  if (!additionalData.empty() &&
      (additionalData.size() > INT_MAX ||
       EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(additionalData),
                         static_cast<int>(additionalData.size())) != 1)) {
    throwCryptoError(std::move(ctx), "could not bind the associated data");
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (plaintext.size() > INT_MAX ||
        EVP_EncryptUpdate(ctx.get(), out + kSealOverhead, &written, bytes(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      throwCryptoError(std::move(ctx), "encryption failed");
    }
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out + kSealOverhead + written, &length) != 1) {
    throwCryptoError(std::move(ctx), "encryption finalise failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out + kNonceBytes) != 1) {
    throwCryptoError(std::move(ctx), "could not read the authentication tag");
  }
  return sealed;
}

std::optional<std::string> openSealed(const VaultKey& key, std::string_view sealed,
                                      std::string_view additionalData) {
  if (sealed.size() < kSealOverhead || sealed.size() - kSealOverhead > INT_MAX ||
      additionalData.size() > INT_MAX) {
    return std::nullopt;
  }
  const unsigned char* in = bytes(sealed);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in) != 1) {
    return std::nullopt;
  }
  int length = 0;
  if (!additionalData.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(additionalData),
                        static_cast<int>(additionalData.size())) != 1) {
    return std::nullopt;
  }
  std::string plaintext(sealed.size() - kSealOverhead, '\0');
  int written = 0;
  if (!plaintext.empty() &&
      EVP_DecryptUpdate(ctx.get(), bytes(plaintext), &written, in + kSealOverhead,
                        static_cast<int>(plaintext.size())) != 1) {
    return std::nullopt;
  }
  // The tag is only read, but OpenSSL's prototype takes a non-const pointer.
  unsigned char tag[kTagBytes];
  std::copy(in + kNonceBytes, in + kSealOverhead, tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    return std::nullopt;
  }
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext) + written, &length) != 1) return std::nullopt;
  return plaintext;
}

std::string lookupDigest(const VaultKey& key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(text), text.size(), digest,
           &digestLength) == nullptr) {
    throw std::runtime_error("could not compute the lookup digest");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digestLength * 2);
  for (unsigned int i = 0; i < digestLength; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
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
      "PRIMARY KEY (conversation, lookup))");
  exec(
      "CREATE TABLE IF NOT EXISTS vault_scopes (  conversation TEXT PRIMARY KEY,  "
      "last_seen_at_ms INTEGER NOT NULL)");
  exec("CREATE INDEX IF NOT EXISTS vault_scopes_seen ON vault_scopes(last_seen_at_ms)");
  // Lets a save ask about the few pseudonyms it writes instead of reading
  // the whole scope; older builds neither need nor mind it.
  exec("CREATE INDEX IF NOT EXISTS vault_entries_pseudonym ON vault_entries(conversation, pseudonym)");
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
      db.get(), "SELECT original_sealed, pseudonym FROM vault_entries WHERE conversation = ? ORDER BY rowid");
  if (!select) return;
  bindText(select.get(), 1, scope);
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    const std::string_view blob = columnBlob(select.get(), 0);
    const std::string_view pseudonym = columnText(select.get(), 1);
    if (blob.empty() || pseudonym.empty()) continue;
    std::optional<std::string> original = openSealed(key, blob, scope);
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
    vault.insert(std::move(*original), std::string(pseudonym));
  }
}

PendingSync VaultStore::save(std::string_view scope, const Vault& vault, int64_t nowMs) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs(vault.byOriginal.begin(), vault.byOriginal.end());
  return writePairs(scope, pairs, nowMs);
}

PendingSync VaultStore::saveAdded(std::string_view scope,
                                  const std::vector<std::pair<std::string, std::string>>& pairs, int64_t nowMs) {
  std::vector<std::pair<std::string_view, std::string_view>> views(pairs.begin(), pairs.end());
  return writePairs(scope, views, nowMs);
}

PendingSync VaultStore::writePairs(std::string_view scope,
                                   const std::vector<std::pair<std::string_view, std::string_view>>& pairs,
                                   int64_t nowMs) {
  const auto writes = holdLogWrites();
  const int64_t changesBefore = sqlite3_total_changes64(db.get());
  int64_t inserted = 0;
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
    const SqliteStatement insert = prepare(
        "INSERT OR IGNORE INTO vault_entries (conversation, lookup, original_sealed, pseudonym, created_at_ms) "
        "VALUES (?,?,?,?,?)");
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
        if (openSealed(key, columnBlob(sameName.get(), 0), scope)) return true;
        const int rc = sqlite3_step(sameName.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error("vault: " + errorMessage(db.get()));
        row = rc == SQLITE_ROW;
      }
      return false;
    };

    for (const auto& [original, pseudonym] : pairs) {
      if (original.empty() || pseudonym.empty()) continue;
      const std::string lookup = lookupDigest(key, original);
      // A stored original keeps its first row; sealing it again would only be
      // ignored by the database.
      if (firstRow(stored.get(), lookup) || pseudonymTaken(pseudonym)) continue;
      // No read stays open across the write.
      sqlite3_reset(stored.get());
      sqlite3_reset(sameName.get());
      const std::string sealed = sealOriginal(key, original, scope);
      sqlite3_reset(insert.get());
      sqlite3_clear_bindings(insert.get());
      bindText(insert.get(), 1, scope);
      bindText(insert.get(), 2, lookup);
      sqlite3_bind_blob64(insert.get(), 3, sealed.data(), sealed.size(), SQLITE_TRANSIENT);
      bindText(insert.get(), 4, pseudonym);
      sqlite3_bind_int64(insert.get(), 5, nowMs);
      if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        throw std::runtime_error("vault: insert failed: " + errorMessage(db.get()));
      }
      inserted += sqlite3_changes64(db.get());
    }

    if (const SqliteStatement seen = prepareStatement(
            db.get(),
            "INSERT INTO vault_scopes (conversation, last_seen_at_ms) VALUES (?,?) ON CONFLICT(conversation) DO "
            "UPDATE SET last_seen_at_ms = excluded.last_seen_at_ms")) {
      bindText(seen.get(), 1, scope);
      sqlite3_bind_int64(seen.get(), 2, nowMs);
      sqlite3_step(seen.get());
    }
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
