# The README's two commands: `make demo` and `make test`. Both set the machine up first (Debian
# packages, virtual environments), idempotently; the demo installs only what it needs (one
# environment with NumPy and the wheel's build backend), the tests add their libraries and the
# NumPy 1 environment. Helpers: check-includes, test-core, test-debug-stack, sanitize, tsan,
# test-python, test-caches, typecheck, sanitize-python, bench, api-reference.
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
# Each suite prints its time.
TIMED := tools/timed
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: api-reference demo test setup check-includes test-core test-debug-stack sanitize tsan test-python test-caches typecheck sanitize-python wheel install-venv install bench fuzz clean

demo: install-venv
	@echo "== running examples/quickstart.py"
	$(VENV)/bin/python examples/quickstart.py

test: check-includes test-core test-debug-stack sanitize tsan test-python test-caches

# Fails on an include cycle between the folders of the core or of the binding.
check-includes:
	$(PYTHON) tools/check-include-cycles core/src/kol python/src/py

setup: $(STAMPS)/apt $(STAMPS)/venv $(STAMPS)/venv-test $(STAMPS)/venv-np1

$(STAMPS)/apt:
	@echo "== checking the Debian packages"
	@missing=$$(for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages: $$missing"; \
	  $(SUDO) apt-get install -y -q $$missing || { $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q $$missing; }; \
	fi
	@mkdir -p $(STAMPS) && touch $@

NUMPY2 := 'numpy>=2,<3'
TEST_LIBS := 'pytest>=7' zstandard protobuf
# $(call venv_with,DIR,PACKAGES): the virtual environment DIR, made where absent, with a current
# pip and PACKAGES.
define venv_with
[ -x $(1)/bin/python ] || $(PYTHON) -m venv $(1)
$(1)/bin/pip install -q --upgrade pip
$(1)/bin/pip install -q $(2)
endef

# Main environment: NumPy 2.x, plus what builds the wheel without build isolation (all the demo needs).
$(STAMPS)/venv: pyproject.toml Makefile | $(STAMPS)/apt
	@echo "== setting up $(VENV): NumPy 2 and the wheel's build backend"
	$(call venv_with,$(VENV),$(NUMPY2) 'scikit-build-core>=0.10' ninja)
	@mkdir -p $(STAMPS) && touch $@

# The test libraries in the main environment.
$(STAMPS)/venv-test: $(STAMPS)/venv
	@echo "== adding the test libraries to $(VENV)"
	$(VENV)/bin/pip install -q $(TEST_LIBS) mypy
	@mkdir -p $(STAMPS) && touch $@

# Second environment: the same wheel tested against NumPy 1.26.
$(STAMPS)/venv-np1: pyproject.toml Makefile | $(STAMPS)/apt
	@echo "== setting up $(VENV_NP1): NumPy 1.26 and the test libraries"
	$(call venv_with,$(VENV_NP1),'numpy==1.26.*' $(TEST_LIBS))
	@mkdir -p $(STAMPS) && touch $@

# $(call build_wheel,LABEL,DIR,LOG,OPTIONS,TREE): one wheel into DIR, built in the build tree TREE
# (a glob) against the NumPy 2 headers with $(JOBS) compile jobs and pip's config settings OPTIONS.
# It first says whether the build is a first one (no TREE yet) or an update. pip runs the build
# verbosely into LOG; the console shows the build backend's stages and Ninja's status line per
# finished file (NINJA_STATUS: how many files were started, finished and there are in all, which
# scikit-build-core's Ninja inherits with the rest of the environment), a line with the time
# elapsed whenever nothing came for HEARTBEAT seconds (tools/heartbeat), or the end of the log when
# the build fails.
# Under pipefail the pipeline's status is pip's: tee, sed and tools/heartbeat end with 0.
WHEEL_SOURCES = $(shell find core/src python/src python/stub -name '*.cpp' | wc -l)
NINJA_PROGRESS := '[%s started, %f/%t done] '
# Seconds of silence after which the wheel build prints the time elapsed.
HEARTBEAT ?= 30
define build_wheel
rm -rf $(2)
@mkdir -p $(dir $(3))
@if compgen -G '$(5)/build.ninja' >/dev/null; then \
  echo "   the build tree is there: only what changed is recompiled (seconds)"; \
else \
  echo "   first build: compiles about $(WHEEL_SOURCES) C++ files and takes several minutes (about 11 minutes"; \
  echo "   of CPU time, spread over $(JOBS) jobs); later builds recompile only what changed, in seconds"; \
fi
@NINJA_STATUS=$(NINJA_PROGRESS) CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(TIMED) "$(1)" \
  $(VENV)/bin/pip wheel -v --no-deps --no-build-isolation -w $(2) $(4) . 2>&1 \
  | tee $(3) | sed -un -E 's/^ *((\[[0-9]+ started, [0-9]+\/[0-9]+ done\]|\[[0-9]+\/[0-9]+\]|\*\*\*|==) .*)/\1/p' \
  | tools/heartbeat $(HEARTBEAT) \
  || { tail -n 40 $(3); echo "wheel build failed; full output in $(3)"; exit 1; }
endef

WHEEL_LOG := build/wheel.log
wheel: $(STAMPS)/venv
	@echo "== building the wheel (full output in $(WHEEL_LOG))"
	$(call build_wheel,wheel build,$(WHEEL_DIR),$(WHEEL_LOG),,build/wheel-*)

# The wheel in the main environment: what the demo runs.
install-venv: wheel
	@echo "== installing the wheel into $(VENV)"
	$(VENV)/bin/pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/kol-*.whl

# The wheel in both environments, with the test libraries.
install: install-venv $(STAMPS)/venv-test $(STAMPS)/venv-np1
	$(VENV_NP1)/bin/pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/kol-*.whl

# The release tree holds the core tests, the oracle tools and the native binding tests (which embed
# the main environment's interpreter).
test-core: $(STAMPS)/venv
	cmake -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOL_BUILD_PYTHON=ON -DKOL_BUILD_TESTS=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VENV)/bin/python -S . -B build/release >/dev/null
	$(TIMED) "release build" cmake --build build/release -j $(JOBS)
	$(TIMED) "core tests" tools/run-gtest build/release/core/kol_core_tests

# The stack guard's tests in a Debug build, whose unoptimised frames are larger and have a reserve
# of their own: the tests measure one level of each node family and fail where the reserve of the
# build they run in does not cover it, and read a deep chain. Only the files of the stack guard's
# and the storage handle's tests are built.
test-debug-stack: $(STAMPS)/apt
	$(CMAKE_CORE) -DCMAKE_BUILD_TYPE=Debug '-DKOL_TEST_FILES=stack_guard|storage_any' -S . -B build/debug-stack >/dev/null
	$(TIMED) "debug build (stack guard tests)" cmake --build build/debug-stack -j $(JOBS) --target kol_core_tests
	$(TIMED) "stack guard tests (debug)" tools/run-gtest build/debug-stack/core/kol_core_tests

sanitize: $(STAMPS)/apt
	$(CMAKE_CORE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOL_SANITIZE=address -S . -B build/asan >/dev/null
	$(TIMED) "sanitizer build" cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(TIMED) "core tests (sanitizers)" tools/run-gtest build/asan/core/kol_core_tests
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(TIMED) "archive reader replay (sanitizers)" build/asan/core/fuzz/kol_archive_reader_replay core/fuzz/corpus/archive_reader

# Concurrency tests (suites named *Concurrency*) under ThreadSanitizer.
tsan: $(STAMPS)/apt
	$(CMAKE_CORE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOL_SANITIZE=thread -S . -B build/tsan >/dev/null
	$(TIMED) "thread sanitizer build" cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 $(TIMED) "concurrency tests (thread sanitizer)" \
	  tools/run-gtest build/tsan/core/kol_core_tests --gtest_filter='*Concurrency*'

# The codec and schema oracle tests run the release build's kol_codec_dump and kol_schema_dump;
# KOL_REQUIRE_ORACLES makes a missing tool fail them instead of skipping them.
ORACLE_TOOLS := KOL_CODEC_DUMP=$(CURDIR)/build/release/core/tools/kol_codec_dump \
  KOL_SCHEMA_DUMP=$(CURDIR)/build/release/core/tools/kol_schema_dump
ORACLES := KOL_REQUIRE_ORACLES=1 $(ORACLE_TOOLS)
test-python: install test-core
	$(TIMED) "binding tests" tools/run-gtest build/release/python/kol_binding_tests
	cd python/tests && $(ORACLES) ../../$(TIMED) "Python tests (NumPy 2)" ../../$(VENV)/bin/python -m pytest -q
	cd python/tests && $(ORACLES) ../../$(TIMED) "Python tests (NumPy 1)" ../../$(VENV_NP1)/bin/python -m pytest -q
	$(TIMED) "type stub" $(MAKE) --no-print-directory typecheck

# docs/api.md, the API reference, as the wheel's build wrote it beside the type stub from the
# module's tables (python/tests/test_make_stub.py fails while the two differ).
api-reference: install-venv
	cp "$$(ls -t build/wheel-*/python/stub/api.md | head -n 1)" docs/api.md

# The release core suite and the Python suite (NumPy 2) as if on machines with other data caches,
# each L1:L2 pair of CACHE_CONFIGS laid over the real sysfs description (tools/with-caches). `make
# test` runs the two ends of the sizes machines of this kind have; by hand, for example,
# `make test-caches CACHE_CONFIGS="32K:256K 32K:512K 48K:256K 40K:1024K 32K:2048K 48K:2048K"`.
# Where this machine cannot make mount namespaces, it says so and skips.
CACHE_CONFIGS ?= 32K:256K 48K:2048K
test-caches: install test-core
	@if ! tools/with-caches 32K 256K true 2>/dev/null; then \
	  echo "== cache configurations: skipped (no mount namespace can be made here)"; exit 0; fi; \
	for c in $(CACHE_CONFIGS); do \
	  l1=$${c%%:*} l2=$${c##*:}; \
	  tools/with-caches $$l1 $$l2 $(TIMED) "core tests (L1 $$l1, L2 $$l2)" \
	    tools/run-gtest build/release/core/kol_core_tests --gtest_brief=1; \
	  (cd python/tests && $(ORACLES) ../../tools/with-caches $$l1 $$l2 ../../$(TIMED) \
	    "Python tests (NumPy 2; L1 $$l1, L2 $$l2)" ../../$(VENV)/bin/python -m pytest -q); \
	done

# The installed module's type stub against the module itself (stubtest), and a typed use of it.
typecheck: $(STAMPS)/venv-test
	cd python/tests && ../../$(VENV)/bin/python -m mypy.stubtest kol
	cd python/tests && ../../$(VENV)/bin/python -m mypy --strict --warn-unused-ignores typed_use.py

# The module built with KOL_SANITIZE=address, installed into $(VENV_ASAN), and the Python suite run
# on it (outside `make test`: the build and the instrumented run take long). Python is not
# instrumented, so the sanitizer's runtime is preloaded, then the C++ runtime, whose exceptions it
# intercepts; Python allocates through malloc, which the sanitizer watches; the interpreter's own
# allocations, never freed at exit, are no leaks of ours. KOL_SANITIZE tells the suite the build.
# The oracle tests run where the release tree has their tools (`make test-core`), else skip.
VENV_ASAN := .venv-asan
ASAN_BUILD := build/asan-python
ASAN_PRELOAD = $(shell g++ -print-file-name=libasan.so):$(shell g++ -print-file-name=libstdc++.so)
$(STAMPS)/venv-asan: pyproject.toml Makefile | $(STAMPS)/apt
	@echo "== setting up $(VENV_ASAN): NumPy 2 and the test libraries"
	$(call venv_with,$(VENV_ASAN),$(NUMPY2) $(TEST_LIBS))
	@mkdir -p $(STAMPS) && touch $@

sanitize-python: $(STAMPS)/venv $(STAMPS)/venv-asan
	@echo "== building the wheel with the address sanitizer (full output in $(ASAN_BUILD)/wheel.log)"
	$(call build_wheel,sanitizer wheel build,$(ASAN_BUILD)/dist,$(ASAN_BUILD)/wheel.log,\
	  -C cmake.build-type=RelWithDebInfo -C cmake.define.KOL_SANITIZE=address -C build-dir=$(ASAN_BUILD)/build,$(ASAN_BUILD)/build)
	$(VENV_ASAN)/bin/pip install -q --force-reinstall --no-deps $(ASAN_BUILD)/dist/kol-*.whl
	cd python/tests && $(ORACLE_TOOLS) ../../$(TIMED) "Python tests (sanitizers)" env KOL_SANITIZE=address \
	  LD_PRELOAD=$(ASAN_PRELOAD) PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ../../$(VENV_ASAN)/bin/python -m pytest -q $(ARGS)

# Builds the benchmarks (run by hand, see bench/README.md) into build/bench.
bench: $(STAMPS)/apt
	cmake -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOL_BUILD_PYTHON=OFF -DKOL_BUILD_BENCH=ON -S . -B build/bench >/dev/null
	cmake --build build/bench -j $(JOBS)

# The archive reader under libFuzzer for FUZZ_SECONDS, from the seed corpus in core/fuzz/corpus;
# new inputs go to $(FUZZ_BUILD)/corpus, crashes to $(FUZZ_BUILD)/artifacts (replay one with
# build/asan/core/fuzz/kol_archive_reader_replay FILE). Needs clang, installed here only. clang 16
# advertises an older concepts level than libstdc++ 12 wants before it declares std::expected,
# which clang 16 compiles correctly; the macro is raised to the level libstdc++ checks for.
FUZZ_SECONDS ?= 600
FUZZ_BUILD ?= build/fuzz
FUZZ_CXX := clang++-16
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -fsized-deallocation -D__cpp_concepts=202002L -Wno-macro-redefined
fuzz: $(STAMPS)/apt
	@missing=$$(for p in $(FUZZ_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages: $$missing"; \
	  $(SUDO) apt-get install -y -q $$missing || { $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q $$missing; }; \
	fi
	cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DKOL_BUILD_PYTHON=OFF \
	  -DKOL_BUILD_FUZZ=ON "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" -S . -B $(FUZZ_BUILD) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kol_archive_reader_fuzz
	mkdir -p $(FUZZ_BUILD)/corpus/archive_reader $(FUZZ_BUILD)/artifacts
	$(FUZZ_BUILD)/core/fuzz/kol_archive_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 \
	  -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_BUILD)/corpus/archive_reader core/fuzz/corpus/archive_reader

clean:
	rm -rf build $(WHEEL_DIR)

# Peer comparisons (bench/peers.py, bench/chains.py) in their own environment, so the peers never
# reach the test environments. ARGS passes options through, e.g. `make bench-peers ARGS=--quick`.
VENV_BENCH := .venv-bench
.PHONY: bench-env bench-peers bench-chains
bench-env: wheel
	$(call venv_with,$(VENV_BENCH),-r bench/requirements.txt)
	$(VENV_BENCH)/bin/pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/kol-*.whl

bench-peers: bench-env
	$(VENV_BENCH)/bin/python bench/peers.py $(ARGS)

bench-chains: bench-env
	$(VENV_BENCH)/bin/python bench/chains.py $(ARGS)
