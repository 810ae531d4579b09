# The entry points: `make demo` runs the demo on a local NATS server,
# `make test` runs the test suite, `make bench` prints the table of the
# speed goals, `make wheel` builds the portable wheels. Each installs what
# it needs first.
.PHONY: demo test bench setup wheel

setup:
	./scripts/setup.sh

demo: setup
	.venv/bin/python -m kestrin demo

test: setup
	.venv/bin/python -m pytest -q tests

bench: setup
	.venv/bin/python bench/run.py

# Repaired manylinux wheels in dist/ for every CPython 3.11 to 3.13 found,
# each smoke-tested in a fresh venv of its interpreter.
wheel: setup
	./scripts/build-wheels.sh
