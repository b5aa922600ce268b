// Local certificate authority: the server context for a host seen for the
// first time (key generation, signing, context set-up, while the CONNECT
// waits) against one already in the cache.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "proxy/cert_authority.h"
#include "records/tests/temp_dir.h"

namespace velmora {
namespace {

using records_test::TempDir;

void BM_LeafContextNewHost(benchmark::State& state) {
  TempDir dir;
  CertificateAuthority authority(dir.path("state"), {"localhost"});
  int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string host = std::to_string(next++);
    host += ".localhost";
    state.ResumeTiming();
    benchmark::DoNotOptimize(authority.leafContext(host));
  }
}
BENCHMARK(BM_LeafContextNewHost)->Unit(benchmark::kMillisecond);

void BM_LeafContextCachedHost(benchmark::State& state) {
  TempDir dir;
  CertificateAuthority authority(dir.path("state"), {"localhost"});
  const std::string host = "api.localhost";
  authority.leafContext(host);
  for (auto _ : state) {
    benchmark::DoNotOptimize(authority.leafContext(host));
  }
}
BENCHMARK(BM_LeafContextCachedHost);

}  // namespace
}  // namespace velmora
