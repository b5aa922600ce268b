// The vault store's rows that tell which conversation a provider's response
// belongs to: a request that continues a response the provider keeps goes
// on in that conversation after a restart too.
#include <stdexcept>
#include <string>

#include "protect/vault_store.h"

namespace velmora {

std::string VaultStore::responseDigest(std::string_view app, std::string_view responseId) {
  // Apart from the originals' and the literals' digests; the label's length
  // first, so no two pairs of texts feed the same bytes.
  std::string text("response:");
  text += std::to_string(app.size());
  text += ':';
  text += app;
  text += responseId;
  return std::string(sealer->digest(text));
}

void VaultStore::saveResponse(std::string_view app, std::string_view responseId, std::string_view scope,
                              int64_t nowMs) {
  const std::string lookup = responseDigest(app, responseId);
  const auto writes = holdLogWrites();
  const int64_t changesBefore = sqlite3_total_changes64(db.get());
  exec("BEGIN IMMEDIATE");
  try {
    const SqliteStatement insert = prepareStatement(
        db.get(), "INSERT OR REPLACE INTO vault_responses (lookup, conversation, created_at_ms) VALUES (?,?,?)");
    if (!insert) throw std::runtime_error("vault: prepare failed: " + std::string(sqlite3_errmsg(db.get())));
    sqlite3_bind_text64(insert.get(), 1, lookup.data(), lookup.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_text64(insert.get(), 2, scope.data(), scope.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_int64(insert.get(), 3, nowMs);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
      throw std::runtime_error("vault: insert failed: " + std::string(sqlite3_errmsg(db.get())));
    }
    // The row goes with its conversation when that is purged.
    touchScope(scope, nowMs);
  } catch (...) {
    rollback();
    throw;
  }
  // Not waited for: a response lost to a crash only starts its follow-up
  // afresh.
  commit(changesBefore);
}

std::optional<std::string> VaultStore::responseScope(std::string_view app, std::string_view responseId) {
  const std::string lookup = responseDigest(app, responseId);
  const SqliteStatement select =
      prepareStatement(db.get(), "SELECT conversation FROM vault_responses WHERE lookup = ?");
  if (!select) return std::nullopt;
  sqlite3_bind_text64(select.get(), 1, lookup.data(), lookup.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (sqlite3_step(select.get()) != SQLITE_ROW) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(select.get(), 0);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(select.get(), 0)));
}

}  // namespace velmora
