# The two commands a new user needs: `make run` and `make test`. Both install what is missing first.
# Also: `make bench` (benchmark figures) and `make fuzz` (libFuzzer runs, FUZZ_SECONDS each).

ARGS ?=
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja

.PHONY: run test bench fuzz setup build clean

setup:
	@./scripts/setup

build: setup
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHAT_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	./build/release/bin/chat $(ARGS)

# Tests run once, under AddressSanitizer and UndefinedBehaviorSanitizer.
test: setup
	@cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DCHAT_SANITIZE=ON -DCHAT_BENCH=OFF >/dev/null
	@cmake --build build/test -j $(JOBS)
	@cd build/test && ctest --output-on-failure --timeout 600 -j $(JOBS)

bench: build
	@./scripts/bench build/release

fuzz: setup
	@CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCHAT_FUZZ=ON -DCHAT_TESTS=OFF -DCHAT_BENCH=OFF >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@./scripts/fuzz build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
