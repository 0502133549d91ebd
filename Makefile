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
	$(BUILD_DIR)/examples/morvek-sql --param :colour=yellow < examples/demo.sql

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
