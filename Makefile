# The two everyday commands: make run ARGS="...", make test.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build run test install clean fuzz

all: build

deps:
	@scripts/deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/qorctl $(ARGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: build
	install -m 0755 $(BUILD)/qorctl /usr/local/bin/qorctl

# Each fuzz target for FUZZ_SECONDS seconds (clang build in build-fuzz).
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/deps --fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh

clean:
	rm -rf $(BUILD)
