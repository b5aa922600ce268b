#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protect/key_provider.h"
#include "protect/sent_literals.h"
#include "protect/vault_seal.h"
#include "protect/vault_syncer.h"
#include "detect/vault.h"
#include "records/sqlite_handle.h"

namespace velmora {

// The cache in KiB that a save of this many pairs runs with, large enough
// to hold all it writes up to a limit; 0 where the usual cache does.
size_t wideCacheKib(size_t pairs);

// How a commit reaches the disk.
enum class VaultDurability {
  OnCommit,    // synced by the committing thread before the commit returns
  Background,  // synced by the store's VaultSyncer; callers wait on what a save returns
};

// Pseudonym maps on disk, grouped by scope: originals only sealed (under the
// scope as additional data) beside a keyed digest and the pseudonym in clear.
// Rows are only ever added. Not synchronised: after construction every call
// comes from the protection worker.
class VaultStore {
 public:
  // Opens or creates the database and takes the key for "vault" from the
  // provider. Throws std::runtime_error ("vault: ...") when the database
  // cannot be opened or set up; what the provider throws passes through.
  // sync is the background syncer's (empty: fdatasync).
  VaultStore(const std::string& path, KeyProvider& keys, VaultDurability durability = VaultDurability::OnCommit,
             VaultSyncer::SyncFunction sync = {});
  VaultStore(const VaultStore&) = delete;
  VaultStore& operator=(const VaultStore&) = delete;

  // Adds the scope's stored pairs to the map. Rows that do not open are
  // skipped and counted; a row whose pseudonym (or original) already stands
  // for something else is skipped and counted too, the earlier pair wins.
  // Never throws for missing or bad rows.
  void load(std::string_view scope, Vault& vault);

  // Writes the map's pairs that are not stored yet, and the scope's last-seen
  // time, in one transaction. A stored row is never changed, and a pair whose
  // pseudonym already stands for another original in the scope is not
  // written. Throws std::runtime_error and leaves no transaction open.
  // Returns the sync the written pairs wait for: empty when none was written
  // or commits are synced on commit.
  PendingSync save(std::string_view scope, const Vault& vault, int64_t nowMs);

  // The same for the given pairs (original, pseudonym) alone: for a caller
  // that knows which pairs of its map arrived since it last saved, so that
  // a save costs what the new pairs cost, however large the map has grown.
  // `kinds`, the map the pairs stand in, tells which originals are people's
  // names; null: none is.
  PendingSync saveAdded(std::string_view scope, const std::vector<std::pair<std::string, std::string>>& pairs,
                        int64_t nowMs, const Vault* kinds = nullptr);

  // How a conversation's literals went out first, beside its pairs: by a
  // keyed digest of the literal, the form sealed (none for one that went
  // out as it came). loadSent never throws for missing or bad rows; saveSent
  // keeps a stored row as it is and throws like save.
  void loadSent(std::string_view scope, SentLiterals& sent);
  // The rows of one scope, for saveSent.
  struct ScopeSentRows {
    std::string_view scope;
    std::vector<SentRow> rows;
    int64_t nowMs = 0;  // when the scope was seen
  };
  // Writes the rows of every scope given in one transaction.
  PendingSync saveSent(const std::vector<ScopeSentRows>& scopes);
  // The digest loadSent keys a literal's form by.
  std::string sentDigest(std::string_view path, std::string_view raw, bool nested);

  // Which conversation a response of the provider's belongs to, for the
  // client label `app`: by a keyed digest of the two, so the response ids
  // are never stored. saveResponse throws like save and keeps the latest
  // scope given; responseScope never throws for missing rows.
  void saveResponse(std::string_view app, std::string_view responseId, std::string_view scope, int64_t nowMs);
  std::optional<std::string> responseScope(std::string_view app, std::string_view responseId);

  // Runs SQL; throws std::runtime_error "vault: <message>".
  void exec(const std::string& sql);

  // Maintenance.
  int64_t count();
  // Drops the scopes last seen before now - maxAgeMs with their rows; returns
  // the number of scopes dropped.
  int64_t purge(int64_t nowMs, int64_t maxAgeMs);
  void clear();

  uint64_t undecryptableRows() const { return undecryptableRows_; }
  // Rows that load left out because they would give a pseudonym a second
  // original (or an original a second pseudonym).
  uint64_t conflictingRows() const { return conflictingRows_; }

 private:
  // Keeps the syncer from writing the log again while a transaction writes
  // to it; empty without a syncer.
  std::unique_lock<std::mutex> holdLogWrites();
  // Notes the scope as seen now, inside the open transaction; the scope's
  // rows go with it when it is purged.
  void touchScope(std::string_view scope, int64_t nowMs);
  std::string responseDigest(std::string_view app, std::string_view responseId);
  // Rolls back the open transaction; throws "vault: ..." when that fails.
  void rollback();
  // Commits the open transaction (rolling back when that fails) and hands
  // what it wrote to the syncer, if there is one.
  PendingSync commit(int64_t changesBefore);
  // What save and saveAdded share: in a scope with rows every pair is looked
  // up on its own, so the cost does not depend on how many rows it holds; in
  // one without, pairs are checked against what the save itself writes.
  PendingSync writePairs(std::string_view scope,
                         const std::vector<std::pair<std::string_view, std::string_view>>& pairs, const Vault* kinds,
                         int64_t nowMs);

  SqliteConnection db;
  VaultKey key{};
  std::unique_ptr<VaultSealer> sealer;
  uint64_t undecryptableRows_ = 0;
  uint64_t conflictingRows_ = 0;
  int64_t logFrames = 0;  // the log's size after the latest commit
  // Declared after the connection: it stops, syncing what is left, before
  // the connection closes.
  std::unique_ptr<VaultSyncer> syncer;
};

}  // namespace velmora
