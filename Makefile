# Quick start: `make demo` and `make test` do their own set-up.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD_DIR ?= build/py

.PHONY: setup demo test test-cpp test-python bench clean docs

setup:
	@VENV=$(VENV) BUILD_DIR=$(BUILD_DIR) ./tools/setup.sh

demo: setup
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

# API reference from the docstrings (Sphinx autodoc), into docs/_build/html.
# Installs the `docs` extra of pyproject.toml when Sphinx is missing; every
# warning is an error, and every page is read again on each run.
docs: setup
	@$(PY) -c "import sphinx" 2>/dev/null || $(PY) tools/install_extra.py docs
	$(PY) -m sphinx -E -a -W --keep-going -q -b html docs docs/_build/html
	@echo "API reference: docs/_build/html/index.html"

# Long fuzz run of every extension method (at least 100,000 cases in all).
.PHONY: fuzz sanitize
FUZZ_PER_METHOD ?= 900
fuzz: setup
	$(PY) tests/python/fuzz_harness.py --per-method $(FUZZ_PER_METHOD)

# Library, module, C++ and Python tests under AddressSanitizer and
# UndefinedBehaviorSanitizer; fails on any sanitizer report.
sanitize: setup
	@VENV=$(VENV) ./tools/sanitize.sh
