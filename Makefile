# The quick start: `make demo` and `make check`. Both install what is
# missing first, then build with meson and ninja.

BUILD_DIR ?= build
CHECK_DIR ?= build-check

.PHONY: all deps demo check clean

all: $(BUILD_DIR)/build.ninja
	meson compile -C $(BUILD_DIR)

deps:
	./scripts/install-deps

$(BUILD_DIR)/build.ninja: | deps
	meson setup $(BUILD_DIR)

$(CHECK_DIR)/build.ninja: | deps
	meson setup $(CHECK_DIR) --buildtype=debug -Dwerror=true

demo: deps $(BUILD_DIR)/build.ninja
	meson compile -C $(BUILD_DIR)
	$(BUILD_DIR)/examples/morvek-demo

check: deps $(CHECK_DIR)/build.ninja
	meson compile -C $(CHECK_DIR)
	meson test -C $(CHECK_DIR) --print-errorlogs

clean:
	rm -rf $(BUILD_DIR) $(CHECK_DIR)

# Benchmarks: the library against raw SQLite, in an optimised build of their
# own. `bench` times every workload; `bench-instr` counts instructions under
# callgrind, which a busy machine does not disturb.
BENCH_DIR ?= build-bench

.PHONY: bench bench-instr bench-clean

$(BENCH_DIR)/build.ninja: | deps
	meson setup $(BENCH_DIR) --buildtype=release -Dbenchmarks=enabled

bench: deps $(BENCH_DIR)/build.ninja
	meson compile -C $(BENCH_DIR)
	$(BENCH_DIR)/bench/morvek-bench --benchmark_enable_random_interleaving=true

bench-instr: deps $(BENCH_DIR)/build.ninja
	meson compile -C $(BENCH_DIR)
	./bench/instr-ratios $(BENCH_DIR)/bench/morvek-bench

bench-clean:
	rm -rf $(BENCH_DIR)

clean: bench-clean
