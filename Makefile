# Quick start: `make demo` and `make test` do their own set-up.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD_DIR ?= build/py

.PHONY: setup demo test test-cpp test-python bench clean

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

bench: setup
	cmake -S . -B build/bench -G Ninja -DVORN_BUILD_BENCH=ON -DVORN_BUILD_PYTHON=OFF
	cmake --build build/bench
	@for b in build/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build
