# Thin front over CMake. `make run` and `make test` work on a fresh Debian 12
# machine: both install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps run observe test test-check test-asan test-fuzz fuzz fuzz-build bench clean

deps:
	./scripts/install-deps.sh

build/release/build.ninja: | deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF

# Builds the daemon and the command-line tool beside it, then runs the daemon
# in monitor mode on its default ports (8917, 8918, control 8902) with the
# per-user state directory; Ctrl-C stops it.
run: deps build/release/build.ninja
	cmake --build build/release --target velmorad velmora -j $(JOBS)
	./build/release/daemon/velmorad

# One recorded exchange replayed through the offline observer.
observe: deps build/release/build.ninja
	cmake --build build/release --target velmora-observe -j $(JOBS)
	./build/release/observer/velmora-observe \
	  --request samples/anthropic-stream.request.json \
	  --response samples/anthropic-stream.response.sse \
	  --path /v1/messages --app sample

test: deps test-check test-asan

test-check:
	cmake -S . -B build/check $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithAssert -DVELMORA_WERROR=ON
	cmake --build build/check -j $(JOBS)
	ctest --test-dir build/check --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# The fuzz targets (clang with libFuzzer, AddressSanitizer and UBSan).
# `make fuzz` runs each for FUZZ_SECONDS and fails on a finding;
# `make test-fuzz` only runs each over its committed seeds and reproducers,
# which `make test` does among the sanitizer build's tests, without libFuzzer.
FUZZ_SECONDS ?= 60

fuzz-build:
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithAssert -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DVELMORA_TESTS=OFF -DVELMORA_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target velmora_fuzz

test-fuzz: fuzz-build
	./fuzz/run.sh build/fuzz corpus

fuzz: deps fuzz-build
	./fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

bench:
	./scripts/install-deps.sh --bench
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	./build/bench/bench/velmora_bench

clean:
	rm -rf build
