# make run     - build a release and start tolve-server (flags through ARGS:
#                make run ARGS="--port 7000 --maxmemory-mb 64"); tolve-cli is built beside it
# make test    - build with AddressSanitizer + UndefinedBehaviorSanitizer and run every test
# make tsan    - build with ThreadSanitizer and run every test
# make install - build a release and install it (PREFIX=/usr/local, DESTDIR honoured)
# make bench   - build a release, run the load benchmarks side by side with memcached and a
#                minimal server, then the Google Benchmark binaries (bench/results/latest.md)
# make fuzz    - build the libFuzzer targets with clang and run each FUZZ_SECONDS (default 60)
# make fuzz-protocol - run the protocol fuzzer against a live ASan server for FUZZ_SECONDS
#
# Each target first checks what it needs (tools/ensure-deps.sh) and installs
# missing packages when run as root.

JOBS := $(shell nproc 2>/dev/null || echo 2)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
TSAN_DIR := build/tsan
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := framing process_requests log_reader http_request json_field query_param glob meta_flags
PREFIX ?= /usr/local
ARGS ?=
# WERROR=ON turns compiler warnings into errors (CI sets it).
WERROR ?= OFF

.PHONY: all deps test release run tsan bench fuzz fuzz-protocol install clean

all: test

deps:
	@sh tools/ensure-deps.sh test

test:
	@sh tools/ensure-deps.sh test
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVE_SANITIZE=ON -DTOLVE_WERROR=$(WERROR)
	cmake --build $(DEBUG_DIR) -j $(JOBS)
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS)

release:
	@sh tools/ensure-deps.sh run
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$(PREFIX)"
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	$(RELEASE_DIR)/app/tolve-server $(ARGS)

install: release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_DIR) --prefix "$(PREFIX)"

tsan:
	@sh tools/ensure-deps.sh tsan
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVE_TSAN=ON -DTOLVE_WERROR=$(WERROR)
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS)

bench:
	@sh tools/ensure-deps.sh bench
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF -DTOLVE_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	python3 bench/run_bench.py --build-dir $(BENCH_DIR) --out bench/results/latest.md

fuzz:
	@sh tools/ensure-deps.sh fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DTOLVE_TESTS=OFF -DTOLVE_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	sh tests/fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-protocol: deps
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVE_SANITIZE=ON
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target server_protocol_fuzz
	TOLVE_PROTOCOL_FUZZ_SECONDS=$(FUZZ_SECONDS) $(DEBUG_DIR)/tests/server_protocol_fuzz

clean:
	rm -rf build
