# Two commands set up and use a fresh machine: `make run` and `make test`.
BUILD ?= build
# Optimised lightly and without debug info: the fastest build that still tests optimised code.
BUILD_TYPE ?= Release
OPT_FLAGS ?= -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG"
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench test-asan test-tsan clean

deps:
	@tools/deps.sh

configure:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(OPT_FLAGS) $(CMAKE_FLAGS) >/dev/null

build: deps configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(BUILD)/vantrel-client; \
	else \
	  echo "No display found: serving the same application without a window."; \
	  echo "Open http://127.0.0.1:5001 in a browser; stop with Ctrl+C."; \
	  exec $(BUILD)/vantrel-server --no-debug; \
	fi

test: build
	@tools/run-tests.sh $(BUILD)

bench:
	@tools/deps.sh --bench
	@cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@bench/run.sh $(BUILD)-bench

test-asan:
	@$(MAKE) test BUILD=$(BUILD)-asan BUILD_TYPE=Debug OPT_FLAGS= CMAKE_FLAGS=-DVANTREL_ASAN=ON

test-tsan:
	@$(MAKE) test BUILD=$(BUILD)-tsan BUILD_TYPE=Debug OPT_FLAGS= CMAKE_FLAGS=-DVANTREL_TSAN=ON

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-asan $(BUILD)-tsan
