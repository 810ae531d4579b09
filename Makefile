# The entry points: `make demo` runs the demo on a local NATS server,
# `make test` runs the test suite, `make bench` prints the table of the
# speed goals. Each installs what it needs first.
.PHONY: demo test bench setup

setup:
	./scripts/setup.sh

demo: setup
	.venv/bin/python -m kestrin demo

test: setup
	.venv/bin/python -m pytest -q tests

bench: setup
	.venv/bin/python bench/run.py
