# make run  - build a release and start tolve-server on port 6379 (in memory)
# make test - build with AddressSanitizer + UndefinedBehaviorSanitizer and run every test
# make tsan - build with ThreadSanitizer and run every test
# make bench - build a release, run the load benchmarks side by side with memcached and a
#              minimal server, then the Google Benchmark binaries (bench/results/latest.md)

JOBS := $(shell nproc 2>/dev/null || echo 2)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
TSAN_DIR := build/tsan
BENCH_DIR := build/bench

.PHONY: all deps test run tsan bench clean

all: test

deps:
	@sh tools/ensure-deps.sh

test: deps
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVE_SANITIZE=ON
	cmake --build $(DEBUG_DIR) -j $(JOBS)
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS)

run: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tolve-server
	$(RELEASE_DIR)/app/tolve-server --port 6379

tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVE_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF -DTOLVE_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	python3 bench/run_bench.py --build-dir $(BENCH_DIR) --out bench/results/latest.md

clean:
	rm -rf build
