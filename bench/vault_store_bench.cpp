// Vault store: saving and loading one conversation's sealed pairs on a real
// file, a turn's first forms, and the memory that the conversation store's
// states hold.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protect/conversation_store.h"
#include "protect/key_provider.h"
#include "protect/rewrite_memo.h"
#include "protect/vault_store.h"
#include "records/sqlite_handle.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace {

using BenchDir = records_test::TempDir;

// Pairs shaped like what protection stores: names, e-mail addresses, numbers.
Vault conversationVault(int64_t pairs, int64_t salt) {
  Vault vault;
  for (int64_t i = 0; i < pairs; ++i) {
    const std::string n = std::to_string(salt * 100'000 + i);
    switch (i % 3) {
      case 0: vault.insert("Person Name " + n, "Pseudo Person " + n, true); break;
      case 1: vault.insert("person" + n + "@mail.example", "user" + n + "@example.net"); break;
      default: vault.insert("+1 555 " + n, "+1 555 9" + n); break;
    }
  }
  return vault;
}

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

// Every pair new: the first save of a conversation.
void BM_VaultStoreSaveNewPairs(benchmark::State& state) {
  const BenchDir dir;
  FileKeyProvider keys(dir.path(""));
  VaultStore store(dir.path("vault.sqlite"), keys);
  const Vault vault = conversationVault(state.range(0), 1);
  int64_t scope = 0;
  for (auto _ : state) store.save("conv-" + std::to_string(scope++), vault, 1000);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VaultStoreSaveNewPairs)->Arg(500)->Unit(benchmark::kMillisecond);

// Every pair already stored: what each later protection of the conversation
// pays, since it offers the whole map again.
void BM_VaultStoreSaveStoredPairs(benchmark::State& state) {
  const BenchDir dir;
  FileKeyProvider keys(dir.path(""));
  VaultStore store(dir.path("vault.sqlite"), keys);
  const Vault vault = conversationVault(state.range(0), 1);
  store.save("conv", vault, 1000);
  for (auto _ : state) store.save("conv", vault, 2000);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VaultStoreSaveStoredPairs)->Arg(500)->Unit(benchmark::kMillisecond);

// A scope shaped like a conversation key: 64 hex digits.
std::string scopeNamed(int64_t n) {
  std::string text = std::to_string(n);
  return std::string(64 - text.size(), '0') + text;
}

// One request's worth of new pairs, saved as the daemon saves them, with the
// log synced in the background.
void BM_VaultStoreSaveManyNewPairs(benchmark::State& state) {
  const BenchDir dir;
  FileKeyProvider keys(dir.path(""));
  VaultStore store(dir.path("vault.sqlite"), keys, VaultDurability::Background);
  const Vault vault = conversationVault(state.range(0), 1);
  int64_t scope = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.save(scopeNamed(scope++), vault, 1000));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VaultStoreSaveManyNewPairs)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The rows of that save inserted by the database alone, with the daemon's
// settings and its cache for a large batch: one prepared statement in one
// transaction, no sealing, no checks. What saving that many pairs costs at
// the least, whatever the code around it.
void BM_VaultRowsInsertOnly(benchmark::State& state) {
  const BenchDir dir;
  FileKeyProvider keys(dir.path(""));
  {
    VaultStore store(dir.path("vault.sqlite"), keys, VaultDurability::Background);
    store.save(scopeNamed(0), conversationVault(state.range(0), 1), 1000);
  }
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open(dir.path("vault.sqlite").c_str(), &opened);
  const SqliteConnection db(opened);
  const std::string settings = "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=-" +
                               std::to_string(wideCacheKib(static_cast<size_t>(state.range(0))));
  if (rc != SQLITE_OK || sqlite3_exec(db.get(), settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open the vault");
    return;
  }

  std::vector<std::array<std::string, 3>> rows;  // lookup, sealed original, pseudonym
  const SqliteStatement select =
      prepareStatement(db.get(), "SELECT lookup, original_sealed, pseudonym FROM vault_entries ORDER BY rowid");
  while (select && sqlite3_step(select.get()) == SQLITE_ROW) {
    std::array<std::string, 3>& row = rows.emplace_back();
    for (int c = 0; c < 3; ++c) {
      row[c].assign(static_cast<const char*>(sqlite3_column_blob(select.get(), c)),
                    static_cast<size_t>(sqlite3_column_bytes(select.get(), c)));
    }
  }
  const SqliteStatement insert = prepareStatement(
      db.get(),
      "INSERT OR IGNORE INTO vault_entries (conversation, lookup, original_sealed, pseudonym, created_at_ms) "
      "VALUES (?,?,?,?,?)");
  if (!insert || static_cast<int64_t>(rows.size()) != state.range(0)) {
    state.SkipWithError("cannot read the saved rows back");
    return;
  }
  const auto bind = [&](int index, const std::string& text) {
    sqlite3_bind_text(insert.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  };
  int64_t scope = 1;
  for (auto _ : state) {
    const std::string name = scopeNamed(scope++);
    bool inserted = sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const auto& [lookup, sealed, pseudonym] : rows) {
      sqlite3_reset(insert.get());
      bind(1, name);
      bind(2, lookup);
      sqlite3_bind_blob(insert.get(), 3, sealed.data(), static_cast<int>(sealed.size()), SQLITE_STATIC);
      bind(4, pseudonym);
      sqlite3_bind_int64(insert.get(), 5, 1000);
      inserted = inserted && sqlite3_step(insert.get()) == SQLITE_DONE;
    }
    if (!inserted || sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("the insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VaultRowsInsertOnly)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_VaultStoreLoad(benchmark::State& state) {
  const BenchDir dir;
  FileKeyProvider keys(dir.path(""));
  VaultStore store(dir.path("vault.sqlite"), keys);
  store.save("conv", conversationVault(state.range(0), 1), 1000);
  for (auto _ : state) {
    Vault loaded;
    store.load("conv", loaded);
    if (static_cast<int64_t>(loaded.byOriginal.size()) != state.range(0)) {
      state.SkipWithError("load lost pairs");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VaultStoreLoad)->Arg(500)->Unit(benchmark::kMillisecond);

// The first forms of a follow-up turn's two new literals, written before its
// request goes out, with the background syncer the daemon runs: what every
// turn pays, whether it adds a pair or not.
void BM_ConversationStoreKeepSent(benchmark::State& state) {
  const BenchDir dir;
  FileKeyProvider keys(dir.path(""));
  VaultStore store(dir.path("vault.sqlite"), keys, VaultDurability::Background);
  ConversationStore conversations(&store);
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  uint64_t known = 0;
  ConversationState& conversation =
      conversations.stateFor("cli", "/v1/messages", Protocol::AnthropicMessages, body, known, 1000);
  int64_t turn = 0;
  std::vector<std::string> texts(state.range(0));
  for (auto _ : state) {
    std::vector<SentLiteral> sent(texts.size());
    for (size_t k = 0; k < sent.size(); ++k) {
      texts[k] = "Yes, go on with step " + std::to_string(turn) + " and keep Jan posted.";
      sent[k].key = RewriteMemo::keyOf(texts[k], false);
      sent[k].path = "/messages/" + std::to_string(turn * 2 + k) + "/content";
      sent[k].raw = texts[k];
      sent[k].form.edited = k % 2 == 0;
      sent[k].form.encoded = texts[k];
      sent[k].form.replacements = 1;
    }
    conversations.keepSent(conversation, sent, 1000 + turn);
    ++turn;
  }
}
BENCHMARK(BM_ConversationStoreKeepSent)->Arg(2)->Unit(benchmark::kMicrosecond);

// Resident memory taken by 1,000 conversation states of 50 pairs each, which
// the store keeps for the life of the process.
void BM_ConversationStoreMemory(benchmark::State& state) {
  constexpr int64_t kConversations = 1000;
  constexpr int64_t kPairs = 50;
  for (auto _ : state) {
    const int64_t before = residentBytes();
    ConversationStore store(nullptr);
    for (int64_t c = 0; c < kConversations; ++c) {
      const std::string body =
          R"({"model":"claude-x","messages":[{"role":"user","content":"conversation )" + std::to_string(c) + R"("}]})";
      uint64_t known = 0;
      ConversationState& conversation =
          store.stateFor("cli", "/v1/messages", Protocol::AnthropicMessages, body, known, 1000);
      conversation.vault = conversationVault(kPairs, c);
    }
    const int64_t after = residentBytes();
    state.counters["rss_growth_bytes"] = static_cast<double>(after - before);
    state.counters["bytes_per_conversation"] = static_cast<double>(after - before) / kConversations;
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_ConversationStoreMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
