# The two set-up commands of the README, and the build steps behind them.
BUILD_DIR ?= build/release
TEST_BUILD_DIR ?= build/test
JOBS ?= $(shell nproc)
# Tests at once: one a core. Half again as many finished sooner on a quiet
# machine but pushed time bounds over beside other work.
TEST_JOBS ?= $(JOBS)
CMAKE_COMMON = -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3
# The compiler cache keys on paths relative to the checkout, so that a fresh
# clone in any folder (CI's) reuses what an earlier build compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test deps build build-test fuzz-smoke bench clean
FUZZ_BUILD_DIR ?= build/fuzz

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-test: deps
	cmake -S . -B $(TEST_BUILD_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_SANITIZE=ON -DNIMBREL_TESTS=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

run: build
	scripts/run $(BUILD_DIR)

# The fuzz targets run first, so that the test summary closes the output.
test: build-test fuzz-smoke
	cd $(TEST_BUILD_DIR) && ASAN_OPTIONS=$(ASAN_OPTIONS_TEST) UBSAN_OPTIONS=$(UBSAN_OPTIONS_TEST) \
	  LSAN_OPTIONS=$(LSAN_OPTIONS_TEST) ctest --output-on-failure -j $(TEST_JOBS) --timeout 300 \
	    --resource-spec-file $(CURDIR)/tests/run/whole_systems.json

# Each fuzz target gets a short bounded run over its seed corpus.
fuzz-smoke: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_TESTS=OFF -DNIMBREL_FUZZ=ON
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_all
	cd $(FUZZ_BUILD_DIR) && LSAN_OPTIONS=$(LSAN_OPTIONS_TEST) ctest --output-on-failure -j $(JOBS) --timeout 120

bench: deps
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF -DNIMBREL_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build

ASAN_OPTIONS_TEST = detect_leaks=1:abort_on_error=0:strict_init_order=1
UBSAN_OPTIONS_TEST = print_stacktrace=1:halt_on_error=1
LSAN_OPTIONS_TEST = suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
