# Velmora: `make run` builds and starts the app, `make test` builds and runs every test,
# `make bench` the benchmarks, `make bench-app` the cost of the whole running application.
BUILD ?= build
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: deps configure build test bench bench-app run clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target velmora_bench
	$(BENCH_BUILD)/bench/velmora_bench --benchmark_filter=-MarketE2E/Steady500 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	# The steady-rate figures (memory included) come from a process of their own.
	$(BENCH_BUILD)/bench/velmora_bench --benchmark_filter=MarketE2E/Steady500

bench-app: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target velmora velmora_webkit_baseline velmora_fake_market
	./bench/app_perf.sh $(BENCH_BUILD)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target velmora
	$(BUILD)/src/velmora

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
