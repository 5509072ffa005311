# The everyday commands: make run ARGS="...", make test; make test-sanitize runs
# the whole suite under the address and undefined-behaviour sanitizers (all
# but the engine suite, which `make test` runs on a real Docker engine).
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

# Sanitizer settings for the test run: any finding fails the test that caused it.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all deps test-deps configure build run test test-sanitize install clean release fuzz format lint

all: build

# Running the tool needs the build dependencies only; testing adds the test
# peers and Compose v2.
deps:
	@scripts/deps

test-deps:
	@scripts/deps --test

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

configure: deps
	@$(CONFIGURE)

# The tool alone: what `make run` and `make install` need.
build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target qorctl

run: build
	@$(BUILD)/qorctl $(ARGS)

test: test-deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: test-deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DQOR_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) -LE '^engine$$'

install: build
	install -m 0755 $(BUILD)/qorctl /usr/local/bin/qorctl

# The published files in dist/: static stripped binary, its SHA-256, update
# manifest and its signature. RELEASE_KEY names the release private key where
# it is kept offline; RELEASE_PUBLIC_KEY the public key compiled into qorctl.
# RELEASE_NEXT_PUBLIC_KEY names the next key pair's public key, accepted too
# so that a later release can change keys.
RELEASE_KEY ?=
RELEASE_PUBLIC_KEY ?=
RELEASE_NEXT_PUBLIC_KEY ?=
RELEASE_KEY_FLAGS = $(if $(RELEASE_KEY),-DQOR_RELEASE_SIGNING_KEY=$(abspath $(RELEASE_KEY))) \
	$(if $(RELEASE_PUBLIC_KEY),-DQOR_UPDATE_PUBLIC_KEY=$(abspath $(RELEASE_PUBLIC_KEY))) \
	$(if $(RELEASE_NEXT_PUBLIC_KEY),-DQOR_UPDATE_NEXT_PUBLIC_KEY=$(abspath $(RELEASE_NEXT_PUBLIC_KEY)))
release: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) $(RELEASE_KEY_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target release

# Each fuzz target for FUZZ_SECONDS seconds (clang build in build-fuzz).
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/deps --fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh

# Lays out every C++ file of the tree as .clang-format says, with the
# clang-format version scripts/deps --test installs.
CLANG_FORMAT ?= $(shell command -v clang-format-14 || command -v clang-format)
CXX_FILES = git ls-files '*.cpp' '*.hpp' | grep -v '^third_party/'
format:
	@$(CXX_FILES) | xargs $(CLANG_FORMAT) -i

# What CI checks besides the tests: the layout, the shell scripts, and that
# every include between rooms is one the rooms table of ARCHITECTURE.md allows.
SHELL_FILES = git ls-files '*.sh' scripts/deps scripts/check-rooms .ci/run 'bench/*' | grep -v '\.cpp$$' | sort -u
lint: test-deps
	@$(CXX_FILES) | xargs $(CLANG_FORMAT) --dry-run -Werror
	@$(SHELL_FILES) | xargs shellcheck
	@scripts/check-rooms

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) dist
