# Front door: `make test` and `make demo` do all the set-up on a fresh Debian machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CTEST_FLAGS ?=

.PHONY: setup test test-debug test-asan test-tsan test-fuzz demo release clean

setup:
	@scripts/setup

test: setup
	@scripts/run-tests

test-debug test-asan test-tsan test-fuzz: setup
	@scripts/run-tests $(subst test-,,$@)

release: setup
	@cmake --preset release >/dev/null && cmake --build --preset release -j $(JOBS)

demo: release
	@scripts/demo
	@scripts/demo-disk build/release

clean:
	rm -rf build
