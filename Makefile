# Velmora: `make run` builds and starts the app, `make test` builds and runs every test,
# `make bench` the benchmarks, `make bench-app` the cost of the whole running application.
BUILD ?= build
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: deps configure build test test-sanitize bench bench-app run clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer; the first
# fault stops the test that made it. Warnings are the plain build's job: g++ 12 reports false
# ones under the sanitizers' instrumentation. Linked without PIE: relocating the instrumented
# test program would take most of each test's start-up. -Og rather than -O1: the same checks,
# and the instrumented build compiles in about two thirds of the time.
test-sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DVELMORA_WERROR=OFF -DVELMORA_WINDOW_TESTS=ON \
	  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
	  -DCMAKE_CXX_FLAGS_SANITIZE="-Og -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all -Wno-mismatched-new-delete -Wno-maybe-uninitialized" \
	  -DCMAKE_EXE_LINKER_FLAGS_SANITIZE="-fsanitize=address,undefined -no-pie"
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target velmora_bench
	$(BENCH_BUILD)/bench/velmora_bench --benchmark_filter=-MarketE2E/Steady500 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	# The steady-rate figures (memory included) come from a process of their own.
	$(BENCH_BUILD)/bench/velmora_bench --benchmark_filter=MarketE2E/Steady500

bench-app: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target velmora velmora_webkit_baseline velmora_fake_market velmora_update_probe
	./bench/app_perf.sh $(BENCH_BUILD)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target velmora
	$(BUILD)/src/velmora

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) build-asan
