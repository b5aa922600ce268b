// Vault store: saving and loading one conversation's sealed pairs on a real
// file, and the memory that the conversation store's states hold.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "protect/conversation_store.h"
#include "protect/key_provider.h"
#include "protect/vault_store.h"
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
      case 0: vault.insert("Person Name " + n, "Pseudo Person " + n); break;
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
