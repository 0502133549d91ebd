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
	$(BUILD_DIR)/tools/morvek-sql/morvek-sql --param :colour=yellow < examples/demo.sql

check: deps $(CHECK_DIR)/build.ninja
	meson compile -C $(CHECK_DIR)
	meson test -C $(CHECK_DIR) --print-errorlogs

clean:
	rm -rf $(BUILD_DIR) $(CHECK_DIR)

# API reference from the introspection data, in its own build directory.
DOCS_DIR ?= build-docs

.PHONY: docs clean-docs

$(DOCS_DIR)/build.ninja: | deps
	meson setup $(DOCS_DIR) -Ddocs=enabled

docs: deps $(DOCS_DIR)/build.ninja
	meson compile -C $(DOCS_DIR)
	@echo "API documentation: $(DOCS_DIR)/docs/morvek-sqlite-1.0/index.html"

clean-docs:
	rm -rf $(DOCS_DIR)

clean: clean-docs

# Hardening: the C/C++ suites again with ASan and UBSan, and under
# valgrind; the thread suite with ThreadSanitizer; the API fuzzer, briefly
# in check and for a set time in fuzz (FUZZ_JOBS processes in parallel).
# 'check' runs them before the normal suite.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_CHECK_RUNS ?= 20000
HARDENED_SUITES = --suite unit --suite faults --suite threads
# morvek-sql's tests run its sanitized build too (not under valgrind, which
# would wrap their Python driver).
# GLib's slice allocator keeps freed GObject instances for reuse, where no
# sanitizer sees a use after free; plain malloc lets them. GIO's modules
# installed on the machine stay out (an empty GIO_MODULE_DIR): the object
# GIO keeps for a module its cache lists is never freed, which the leak
# checks report in every test that touches a file, and the tests of the
# build tree need none of them.
GLIB_DEBUG_ENV = G_SLICE=always-malloc G_DEBUG=gc-friendly GIO_MODULE_DIR=
ASAN_CHECKS = detect_leaks=1:abort_on_error=1
UBSAN_ENV = UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
SANITIZER_ENV = $(GLIB_DEBUG_ENV) ASAN_OPTIONS=$(ASAN_CHECKS) $(UBSAN_ENV)
# GLib is not instrumented: tests/tsan.supp says what that hides and why.
TSAN_ENV = $(GLIB_DEBUG_ENV) \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp
# The fuzzer's file databases: in memory where the system has a tmpfs, in
# a directory of the run's own, removed afterwards (the processes of fork
# mode end without cleaning up).
FUZZ_TMPDIR ?= $(if $(wildcard /dev/shm),/dev/shm,$(or $(TMPDIR),/tmp))
# Leaks are checked after each input, where libFuzzer can name the input
# that caused one, and at the process's exit. The harness shows LeakSanitizer
# the threads it would miss (fuzz/thread-roots.c): without that, GLib's
# per-thread data of its pool threads was reported as leaked once the
# kernel's thread ids had wrapped (16 and 2032 bytes from g_malloc0).
FUZZ_ENV = $(SANITIZER_ENV)
FUZZ_RUN = scratch=$$(mktemp -d -p $(FUZZ_TMPDIR)) && \
  { $(FUZZ_ENV) TMPDIR=$$scratch $(FUZZ_DIR)/fuzz/fuzz-api -dict=fuzz/api.dict -max_len=4096 -timeout=30
FUZZ_END = status=$$?; rm -rf "$$scratch"; exit $$status; }
# One process, or libFuzzer's fork mode: FUZZ_JOBS children sharing one
# corpus, with one line of totals (executions, coverage, crashes).
FUZZ_PARALLEL = $(if $(filter-out 1,$(FUZZ_JOBS)),-fork=$(FUZZ_JOBS))

.PHONY: check-asan check-valgrind check-tsan check-fuzz fuzz fuzz-reach fuzz-thread-roots

check: check-asan check-valgrind check-tsan check-fuzz

$(ASAN_DIR)/build.ninja: | deps
	meson setup $(ASAN_DIR) --buildtype=debug -Dwerror=true \
	  -Db_sanitize=address,undefined -Db_lundef=false \
	  -Dintrospection=disabled -Dvapi=disabled -Dbenchmarks=disabled

$(FUZZ_DIR)/build.ninja: | deps
	CC=clang CXX=clang++ meson setup $(FUZZ_DIR) -Dfuzzing=true \
	  -Dintrospection=disabled -Dvapi=disabled -Dbenchmarks=disabled

check-asan: deps $(ASAN_DIR)/build.ninja
	meson compile -C $(ASAN_DIR)
	$(SANITIZER_ENV) meson test -C $(ASAN_DIR) --print-errorlogs $(HARDENED_SUITES) --suite cli

check-valgrind: deps $(CHECK_DIR)/build.ninja
	meson compile -C $(CHECK_DIR)
	$(GLIB_DEBUG_ENV) meson test -C $(CHECK_DIR) --print-errorlogs --setup valgrind $(HARDENED_SUITES)

# ThreadSanitizer needs clang's runtime and a build of its own.
$(TSAN_DIR)/build.ninja: | deps
	CC=clang CXX=clang++ meson setup $(TSAN_DIR) --buildtype=debug -Dwerror=true \
	  -Db_sanitize=thread -Db_lundef=false \
	  -Dintrospection=disabled -Dvapi=disabled -Dbenchmarks=disabled

check-tsan: deps $(TSAN_DIR)/build.ninja
	meson compile -C $(TSAN_DIR)
	$(TSAN_ENV) meson test -C $(TSAN_DIR) --print-errorlogs --suite threads

$(FUZZ_DIR)/fuzz/fuzz-api: deps $(FUZZ_DIR)/build.ninja
	meson compile -C $(FUZZ_DIR) fuzz-api

# New inputs go to a scratch directory; the seed corpus stays as committed.
check-fuzz: $(FUZZ_DIR)/fuzz/fuzz-api
	rm -rf $(FUZZ_DIR)/check-corpus && mkdir -p $(FUZZ_DIR)/check-corpus
	$(FUZZ_RUN) -runs=$(FUZZ_CHECK_RUNS) -seed=1 $(FUZZ_DIR)/check-corpus fuzz/corpus; $(FUZZ_END)

fuzz: $(FUZZ_DIR)/fuzz/fuzz-api
	mkdir -p $(FUZZ_DIR)/corpus
	$(FUZZ_RUN) $(FUZZ_PARALLEL) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(FUZZ_DIR)/corpus fuzz/corpus; $(FUZZ_END)

# Which exported functions the harness names, and which the seed corpus
# enters.
fuzz-reach: $(FUZZ_DIR)/fuzz/fuzz-api
	fuzz/reach.sh $(FUZZ_DIR)/fuzz/fuzz-api fuzz/corpus

# Whether LeakSanitizer leaves unscanned a thread whose kernel id a joined
# thread had, and whether the fuzzer's thread roots (fuzz/thread-roots.c)
# make it seen. Starts threads until an id comes again: up to pid_max.
fuzz-thread-roots: deps $(FUZZ_DIR)/build.ninja
	ninja -C $(FUZZ_DIR) fuzz/thread-roots-check
	ASAN_OPTIONS=detect_leaks=1 $(FUZZ_DIR)/fuzz/thread-roots-check

clean: clean-hardening

.PHONY: clean-hardening
clean-hardening:
	rm -rf $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)

# Benchmarks: the library against raw SQLite, in an optimised build of their
# own, then morvek-sql against the sqlite3 shell. `bench` times every
# workload; `bench-instr` counts instructions under callgrind, which a busy
# machine does not disturb.
BENCH_DIR ?= build-bench

.PHONY: bench bench-instr bench-clean

$(BENCH_DIR)/build.ninja: | deps
	meson setup $(BENCH_DIR) --buildtype=release -Dbenchmarks=enabled

bench: deps $(BENCH_DIR)/build.ninja
	meson compile -C $(BENCH_DIR)
	$(BENCH_DIR)/bench/morvek-bench --benchmark_enable_random_interleaving=true
	$(BENCH_DIR)/bench/morvek-bench-streams --benchmark_enable_random_interleaving=true
	$(BENCH_DIR)/bench/morvek-bench-async
	$(BENCH_DIR)/bench/morvek-bench-busy-wait
	$(BENCH_DIR)/bench/morvek-bench-pool
	GOBJECT_DEBUG=instance-count $(BENCH_DIR)/bench/morvek-model-bench $(BENCH_DIR)/model-bench.db
	$(BENCH_DIR)/bench/morvek-live-bench
	./bench/browse-frames $(BENCH_DIR)/tools/morvek-browse/morvek-browse $(BENCH_DIR)/model-bench.db
	meson compile -C $(BENCH_DIR) bench-bindings
	meson compile -C $(BENCH_DIR) bench-percall
	meson compile -C $(BENCH_DIR) bench-gjs-async
	meson compile -C $(BENCH_DIR) bench-functions
	meson compile -C $(BENCH_DIR) bench-gjs-plain
	./bench/cli-bench $(BENCH_DIR)/tools/morvek-sql/morvek-sql

bench-instr: deps $(BENCH_DIR)/build.ninja
	meson compile -C $(BENCH_DIR)
	./bench/instr-ratios $(BENCH_DIR)/bench/morvek-bench

bench-clean:
	rm -rf $(BENCH_DIR)

clean: bench-clean

# The ABI baseline that the abi test compares the library with
# (abi/libmorveksqlite.so.0.abi), rewritten from the current build: run it
# when a release's ABI is final.
.PHONY: abi-baseline

abi-baseline: deps $(CHECK_DIR)/build.ninja
	meson compile -C $(CHECK_DIR) abi-baseline

# The release tarball of the committed tree, built and tested from a clean
# directory by meson dist (build-dist/meson-dist/).
DIST_DIR ?= build-dist

.PHONY: dist clean-dist

$(DIST_DIR)/build.ninja: | deps
	meson setup $(DIST_DIR)

dist: deps $(DIST_DIR)/build.ninja
	meson dist -C $(DIST_DIR) --formats xztar

clean-dist:
	rm -rf $(DIST_DIR)

clean: clean-dist

# Debian packages, built by dpkg-buildpackage from a copy of the tree in
# build-deb/ (the .deb files land in build-deb/), then checked by lintian.
# Installs the packaging tools and the Build-Depends first.
DEB_DIR ?= build-deb

.PHONY: deb clean-deb

deb:
	./scripts/install-deps deb
	rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)/source
	tar -c --exclude=./.git --exclude='./build*' --exclude='./obj-*' . | tar -x -C $(DEB_DIR)/source
	cd $(DEB_DIR)/source && dpkg-buildpackage -us -uc -b
	lintian --fail-on error --display-info $(DEB_DIR)/*.changes
	@ls -1 $(DEB_DIR)/*.deb

clean-deb:
	rm -rf $(DEB_DIR)

clean: clean-deb
