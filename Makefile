# The two commands a new user needs: `make run` and `make test`. Each installs what it is missing.
# Also: `make bench` (benchmark figures), `make fuzz` (libFuzzer runs, FUZZ_SECONDS each) and
# `make screenshots` (the README's pictures).

ARGS ?=
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja
# CI builds with warnings as errors (WERROR=ON); a user's build only shows them.
WERROR ?= OFF

.PHONY: run test bench fuzz build clean screenshots

# The program alone: its runtime and build packages, its own targets.
build:
	@./scripts/setup run
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHAT_TESTS=OFF \
	  -DCHAT_BENCH=OFF >/dev/null
	@cmake --build build/release -j $(JOBS) --target chat

run: build
	./build/release/bin/chat $(ARGS)

# Tests run once, under AddressSanitizer and UndefinedBehaviorSanitizer.
test:
	@./scripts/setup test
	@cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DCHAT_SANITIZE=ON -DCHAT_BENCH=OFF -DCHAT_WERROR=$(WERROR) >/dev/null
	@cmake --build build/test -j $(JOBS)
	@cd build/test && ctest --output-on-failure --timeout 600 -j $(JOBS)

bench:
	@./scripts/setup bench
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHAT_TESTS=OFF \
	  -DCHAT_BENCH=ON >/dev/null
	@cmake --build build/release -j $(JOBS)
	@./scripts/bench build/release

fuzz:
	@./scripts/setup fuzz
	@CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCHAT_FUZZ=ON -DCHAT_TESTS=OFF -DCHAT_BENCH=OFF >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@./scripts/fuzz build/fuzz $(FUZZ_SECONDS)

# The README's pictures, from the program's own screenshot mode.
screenshots: build
	@./scripts/screenshots build/release docs/screenshots

clean:
	rm -rf build
