#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (and, with
# --bench, the benchmarks' tools; with --fixtures, the test-model generator's)
# and the ONNX Runtime library of the on-device model. Safe to run again:
# packages already present are left alone and apt is not touched.
set -euo pipefail

packages=(
  cmake g++ ninja-build make ccache pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsqlite3-dev libpcre2-dev libssl-dev zlib1g-dev libboost1.81-dev curl openssl
  chromium nodejs npm
  clang-14 libfuzzer-14-dev
)

# Only to regenerate the model detector's test fixtures
# (detect/tests/fixtures/make_test_model.py); the build and the tests use the
# committed files.
fixture_packages=(python3-onnx)

# With --bench, also what the load scripts run: nginx as the reference reverse
# proxy and wrk for its cross-check (bench/proxy_vs_nginx.sh), strace to hold
# up the daemon's log syncs (bench/stream_sync_delay.sh). Nothing else needs
# them.
bench_packages=(nginx wrk strace)
case "${1:-}" in
  "") ;;
  --bench) packages+=("${bench_packages[@]}") ;;
  --fixtures) packages+=("${fixture_packages[@]}") ;;
  *) echo "usage: $0 [--bench | --fixtures]" >&2; exit 2 ;;
esac

# A Node.js installed from elsewhere brings its own npm, which Debian's npm
# package would conflict with: a working command counts as installed.
declare -A command_for=([nodejs]=node [npm]=npm)

missing=()
for p in "${packages[@]}"; do
  if [ -n "${command_for[$p]:-}" ] && command -v "${command_for[$p]}" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -ne 0 ]; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
  fi
  echo "installing: ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The Node tests' modules at the versions their lock files pin: the browser
# tests' driver (it drives the system's Chromium and downloads no browser of
# its own) and the providers' official SDK clients.
repo="$(cd "$(dirname "$0")/.." && pwd)"
for node_tests in "$repo/daemon/tests/browser" "$repo/daemon/tests/sdk"; do
  if [ -f "$node_tests/package-lock.json" ] && [ ! -d "$node_tests/node_modules" ]; then
    echo "installing the node modules of ${node_tests#"$repo"/}"
    (cd "$node_tests" && npm ci --no-audit --no-fund --ignore-scripts)
  fi
done

# The ONNX Runtime shared library, from the npm package that ships it, at the
# version the lock file pins. Its install scripts are not run: only the
# library file is used, and velmorad loads it at run time.
onnxruntime="$repo/third_party/onnxruntime"
if [ ! -f "$onnxruntime/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1" ]; then
  echo "installing the ONNX Runtime library"
  (cd "$onnxruntime" && npm ci --ignore-scripts --no-audit --no-fund)
fi
