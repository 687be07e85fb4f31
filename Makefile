# The README's two commands: `make demo` and `make test`. Both set the machine up first (Debian
# packages, virtual environments), idempotently. Helpers: test-core, sanitize, tsan, test-python, bench.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

PYTHON ?= python3
JOBS ?= $(shell nproc)
APT_PACKAGES := g++ cmake ninja-build pkg-config libzstd-dev libfmt-dev libgtest-dev libgmock-dev
VENV := .venv
VENV_NP1 := .venv-np1
STAMPS := build/stamps
WHEEL_DIR := dist
CMAKE_CORE := cmake -G Ninja -DKOL_BUILD_PYTHON=OFF -DKOL_BUILD_TESTS=ON
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test setup test-core sanitize tsan test-python wheel install bench clean

demo: install
	$(VENV)/bin/python examples/quickstart.py

test: test-core sanitize tsan test-python

setup: $(STAMPS)/apt $(STAMPS)/venv $(STAMPS)/venv-np1

$(STAMPS)/apt:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages: $$missing"; \
	  $(SUDO) apt-get install -y -q $$missing || { $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q $$missing; }; \
	fi
	@mkdir -p $(STAMPS) && touch $@

# Main environment: NumPy 2.x, plus what builds the wheel without build isolation.
$(STAMPS)/venv: pyproject.toml | $(STAMPS)/apt
	[ -x $(VENV)/bin/python ] || $(PYTHON) -m venv $(VENV)
	$(VENV)/bin/pip install -q --upgrade pip
	$(VENV)/bin/pip install -q 'numpy>=2,<3' 'pytest>=7' zstandard 'scikit-build-core>=0.10' ninja
	@mkdir -p $(STAMPS) && touch $@

# Second environment: the same wheel tested against NumPy 1.26.
$(STAMPS)/venv-np1: pyproject.toml | $(STAMPS)/apt
	[ -x $(VENV_NP1)/bin/python ] || $(PYTHON) -m venv $(VENV_NP1)
	$(VENV_NP1)/bin/pip install -q --upgrade pip
	$(VENV_NP1)/bin/pip install -q 'numpy==1.26.*' 'pytest>=7' zstandard
	@mkdir -p $(STAMPS) && touch $@

# One wheel, built against the NumPy 2 headers, installed into both environments.
wheel: $(STAMPS)/venv
	rm -rf $(WHEEL_DIR)
	$(VENV)/bin/pip wheel -q --no-deps --no-build-isolation -w $(WHEEL_DIR) .

install: wheel $(STAMPS)/venv-np1
	$(VENV)/bin/pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/kol-*.whl
	$(VENV_NP1)/bin/pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/kol-*.whl

test-core: $(STAMPS)/apt
	$(CMAKE_CORE) -DCMAKE_BUILD_TYPE=Release -S . -B build/release >/dev/null
	cmake --build build/release -j $(JOBS)
	tools/run-gtest build/release/core/kol_core_tests

sanitize: $(STAMPS)/apt
	$(CMAKE_CORE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOL_SANITIZE=address -S . -B build/asan >/dev/null
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  tools/run-gtest build/asan/core/kol_core_tests

# Concurrency tests (suites named *Concurrency*) under ThreadSanitizer.
tsan: $(STAMPS)/apt
	$(CMAKE_CORE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOL_SANITIZE=thread -S . -B build/tsan >/dev/null
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 tools/run-gtest build/tsan/core/kol_core_tests --gtest_filter='*Concurrency*'

# The codec oracle tests read frames written by the release build's kol_codec_dump.
CODEC_DUMP := $(CURDIR)/build/release/core/tools/kol_codec_dump
test-python: install test-core
	cd python/tests && KOL_CODEC_DUMP=$(CODEC_DUMP) ../../$(VENV)/bin/python -m pytest -q
	cd python/tests && KOL_CODEC_DUMP=$(CODEC_DUMP) ../../$(VENV_NP1)/bin/python -m pytest -q

# Builds the benchmarks (run by hand, see bench/README.md) into build/bench.
bench: $(STAMPS)/apt
	cmake -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOL_BUILD_PYTHON=OFF -DKOL_BUILD_BENCH=ON -S . -B build/bench >/dev/null
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build $(WHEEL_DIR)
