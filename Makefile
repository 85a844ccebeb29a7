# Two commands for a fresh Debian 12 machine: `make run` and `make test`.
# Both share one build folder and configuration, so neither rebuilds what the other built.
BUILD ?= build
JOBS ?= $(shell nproc)
PORT ?= 8767

.PHONY: all deps configure build programs novnc run install test bench clean layers

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt cmake/modules.cmake
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

configure: deps $(BUILD)/build.ninja

build: configure novnc
	cmake --build $(BUILD) -j $(JOBS)

# The remote-desktop page's browser client; the desktop works without it
# (the page then says how to get it), so a failed download only warns.
novnc:
	@bash scripts/fetch-novnc.sh || echo "warning: noVNC client not installed; the remote-desktop page will not load until 'make novnc' succeeds"

# Only what running the service needs: the service, the companion command its
# agents run, the Ovix client and the media module; the tests are left to `make test`.
programs: configure novnc
	cmake --build $(BUILD) -j $(JOBS) --target corvane corvane-ai ovix corvane_media

run: programs
	$(BUILD)/corvane --web $(PORT)

# The programs to $(PREFIX)/bin and the imaging and PDF module to
# $(PREFIX)/lib/corvane, stripped.
PREFIX ?= /usr/local
install: programs
	cmake --install $(BUILD) --strip --prefix $(PREFIX)

# The benchmarks are built too (not run), so a change that breaks one fails here.
test: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@bash scripts/check-layers.sh
	@bash scripts/check-json-reader.sh
	@bash scripts/check-owned-tasks.sh
	@bash scripts/check-globals.sh
	@bash scripts/check-views.sh
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The history table from 0 to 1M stored rows (BENCH_ROWS=100000 for a shorter run).
BENCH_ROWS ?= 1000000
BENCH_CHATS ?= 1000

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@CORVANE_BENCH_ROWS=$(BENCH_ROWS) CORVANE_BENCH_CHATS=$(BENCH_CHATS) bash scripts/run-benchmarks.sh $(BUILD)

layers:
	@bash scripts/check-layers.sh
	@bash scripts/check-json-reader.sh

clean:
	rm -rf $(BUILD)
