# make run     - build a release and start tolve-server (flags through ARGS:
#                make run ARGS="--port 7000 --maxmemory-mb 64"); tolve-cli is built beside it
# make test    - build with AddressSanitizer + UndefinedBehaviorSanitizer and run every test
# make tsan    - build with ThreadSanitizer and run the concurrency tests
# make bench   - build and run the benchmarks
# make install - build a release and install it (PREFIX=/usr/local, DESTDIR honoured)
#
# Each target first checks what it needs (tools/ensure-deps.sh) and installs
# missing packages when run as root.

JOBS := $(shell nproc 2>/dev/null || echo 2)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
TSAN_DIR := build/tsan
BENCH_DIR := build/bench
PREFIX ?= /usr/local
ARGS ?=

.PHONY: all deps test release run tsan bench install clean

all: test

deps:
	@sh tools/ensure-deps.sh test

test:
	@sh tools/ensure-deps.sh test
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVE_SANITIZE=ON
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
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVE_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L tsan

bench:
	@sh tools/ensure-deps.sh bench
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF -DTOLVE_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	for b in $(BENCH_DIR)/bench/bench_*; do $$b; done

clean:
	rm -rf build
