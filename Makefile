# Set-up and test entry points for a fresh Debian machine.
#   make test   install what is missing, build (warnings stop it), run every test, then again under ASan+UBSan,
#               then every fuzz target for FUZZ_SECONDS (make fuzz installs clang-14 first)
#   make fuzz   build <component>/fuzz/*.cpp with clang/libFuzzer and run each for FUZZ_SECONDS, JOBS
#               targets at a time (corpus kept in $(FUZZ_BUILD)/corpus/<target>; seeds from
#               <component>/fuzz/corpus/<target>; each target's output in $(FUZZ_BUILD)/fuzz-logs/,
#               printed whole for a target that failed)
#   make demo   installs what the build needs (not clang), builds only the module programs, the
#               console and the tools, then one credit sale end
#               to end through each module (L0503, L0502, bank): a fresh installation tree each,
#               kept under $(BUILD)/demo/, the simulated core and host; prints the host's messages,
#               the reply, the receipt and the confirmation, and what it checked for each
# make demo and make test configure $(BUILD) alike, so that make test after make demo compiles only
# what the demo did not build (the tests, the benchmarks) and reuses the demo's objects.

SHELL := /bin/bash
# No "Entering/Leaving directory" lines from this make or the ones CMake's build runs.
MAKEFLAGS += --no-print-directory
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 10
FUZZ_CC ?= clang-14
FUZZ_CXX ?= clang++-14
# Warnings stop every build (make demo too: configured with other flags than make test's, the demo's
# tree would be compiled again from scratch by make test). WERROR=OFF lets a build with a newer
# compiler's warnings through.
WERROR ?= ON

# Debian packages the build needs; only the missing ones are installed (binutils: the model
# tests name the places they fault with addr2line; sqlite3: the program that reads the reprint
# database, as the README's recipe does; libfaketime: the end-to-end tests that start a module
# days later; ccache: a clean clone on a machine that built the same sources reuses the objects). The fuzz targets' compiler comes only with make fuzz
# (and make test), so that make demo does not fetch it.
PACKAGES := cmake make g++ binutils pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
            libmbedtls-dev libsqlite3-dev qt6-base-dev sqlite3 libfaketime ccache
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps fuzz-deps build build-asan test test-plain test-asan fuzz clean demo

deps fuzz-deps:
	@missing=""; \
	for p in $(if $(filter fuzz-deps,$@),$(FUZZ_PACKAGES),$(PACKAGES)); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing missing packages:$$missing"; \
	  $(SUDO) apt-get update </dev/null && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing </dev/null; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DNV_SANITIZE=ON -DNV_BUILD_BENCH=OFF -DNV_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Each test runs once: the multi-process tests wait on conditions, so a test that fails on a
# loaded machine is a fault to fix, not to rerun.
test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

fuzz: deps fuzz-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_FUZZ=ON -DBUILD_TESTING=OFF -DNV_WERROR=$(WERROR) \
	  -DNV_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target nv_fuzz
	tools/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

test: test-plain test-asan fuzz

# The programs the demo runs, and the console the README's blocks run (no tests, no benchmarks).
DEMO_TARGETS := tvocorvanetl0503 tvocorvanetl0502 tvodrav4 tarvo_core_sim tarvo_host_sim tarvo_install \
                Mirante DllMirante

demo: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
