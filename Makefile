# The two entry points: `make demo` runs the demo on a local NATS server,
# `make test` runs the test suite. Both install what they need first.
.PHONY: demo test setup

setup:
	./scripts/setup.sh

demo: setup
	.venv/bin/python -m kestrin demo

test: setup
	.venv/bin/python -m pytest -q tests
