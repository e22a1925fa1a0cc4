# Quick start: `make demo` and `make test` do their own set-up; `make demo`
# installs only the package (and NumPy), `make test` the test extras too.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD_DIR ?= build/py

.PHONY: setup setup-demo setup-docs demo test test-cpp test-python bench clean docs

# Everything the tests need: the C++ unit tests and the `test` extra.
setup:
	@VENV=$(VENV) BUILD_DIR=$(BUILD_DIR) ./tools/setup.sh test

setup-demo:
	@VENV=$(VENV) BUILD_DIR=$(BUILD_DIR) ./tools/setup.sh demo

setup-docs:
	@VENV=$(VENV) BUILD_DIR=$(BUILD_DIR) ./tools/setup.sh docs

demo: setup-demo
	@$(PY) -m vorn demo

test: setup
	@$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

test-python:
	$(PY) -m pytest -q tests/python

bench: setup bench/.venv/.installed
	cmake -S . -B build/bench -G Ninja -DVORN_BUILD_BENCH=ON -DVORN_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build build/bench
	@for b in build/bench/bench_*; do echo "== $$b"; $$b || exit 1; done
	bench/.venv/bin/python bench/run.py --vorn-python $(PY) --build-dir build/bench
	bench/.venv/bin/python bench/ratios.py --vorn-python $(PY) --build-dir build/bench
	$(PY) bench/profile_session.py
	$(PY) bench/objective_vmecpp.py
	bench/.venv/bin/python bench/peers.py --vorn-python $(PY)
	bench/.venv/bin/python bench/general_shaing_callen.py --vorn-python $(PY)

# The comparison programs of bench/run.py and bench/peers.py (booz_xform,
# simsopt, DKX) live in a venv of their own, never in the library's.
bench/.venv/.installed: bench/requirements.txt
	python3 -m venv bench/.venv
	bench/.venv/bin/python -m pip install -q --upgrade pip
	bench/.venv/bin/python -m pip install -q -r bench/requirements.txt
	touch $@

clean:
	rm -rf build docs/_build

# The manual and the API reference (Sphinx, MyST pages and autodoc), into
# docs/_build/html, with the `docs` extra of pyproject.toml; every warning is
# an error, and every page is read again on each run.
docs: setup-docs
	$(PY) -m sphinx -E -a -W --keep-going -q -b html docs docs/_build/html
	@echo "Manual: docs/_build/html/index.html"

# Long fuzz run of every extension method (at least 100,000 cases in all).
.PHONY: fuzz sanitize
FUZZ_PER_METHOD ?= 900
fuzz: setup
	$(PY) tests/python/fuzz_harness.py --per-method $(FUZZ_PER_METHOD)

# Library, module, C++ and Python tests under AddressSanitizer and
# UndefinedBehaviorSanitizer; fails on any sanitizer report.
sanitize: setup
	@VENV=$(VENV) ./tools/sanitize.sh
