# Thin entry points; every target does its own set-up.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build test test-asan test-tsan tidy demo bench fuzz clean install package

setup:
	./scripts/setup.sh

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# Everything: the client, the stand-in, the tests (the full set-up).
build: setup
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# clang-tidy with the checks of .clang-tidy over every source file of src/,
# tools/, tests/ and bench/ the build compiles (scripts/tidy.sh); fails on
# any finding. Needs only a configured tree, not a build.
tidy:
	QV_SETUP_TIDY=1 ./scripts/setup.sh
	$(CONFIGURE)
	JOBS=$(JOBS) ./scripts/tidy.sh $(BUILD)

# The in-process tests that run commands on several threads at once, under
# ThreadSanitizer (not part of CI: a build of its own).
test-tsan: setup
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_TSAN=ON >/dev/null
	cmake --build build-tsan -j $(JOBS) --target unit_tests
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ./unit_tests --gtest_filter='ConcurrentRuns.*:HandlerRun.*:McpSession.*:McpEras.*:McpTaskSession.*'

# The binary, its completion scripts and manual pages under PREFIX (default
# /usr/local), below DESTDIR when given (staged installs, packaging).
# Only the build dependencies are installed and only what is installed built.
PREFIX ?= /usr/local
install:
	QV_SETUP_PROFILE=build ./scripts/setup.sh
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target quorvel quorvel-docs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# The Debian package: $(BUILD)/quorvel_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# A first run: the packages and targets the demo needs, no tests.
demo:
	QV_SETUP_PROFILE=demo ./scripts/setup.sh
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target quorvel quorvel-standin
	./scripts/demo.sh

bench: build
	QV_SETUP_BENCH=1 ./scripts/setup.sh
	./bench/run.sh

# The libFuzzer targets of tests/fuzz in their own clang build, each run for
# FUZZ_SECONDS (default 600) from its seed corpus under tests/fuzz/corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
fuzz:
	QV_SETUP_FUZZ=1 ./scripts/setup.sh
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FUZZ=ON >/dev/null
	./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-tsan $(FUZZ_BUILD)
