# The entry points: `make demo` runs the demo on a local NATS server,
# `make test` runs the test suite, a short fuzzing of every harness and the
# native-facing tests again under ASan and UBSan, `make bench` prints the table of the
# speed goals, `make wheel` builds the portable wheels. `make sanitize` and
# `make fuzz` run those two parts alone (FUZZ_SECONDS per harness,
# FUZZ_JOBS processes each). Each installs what it needs first.
.PHONY: demo test bench setup wheel sanitize fuzz

FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
# What `make test` gives each harness: enough to catch a harness that no
# longer builds or a crash on the seeds, not a fuzzing campaign.
FUZZ_SMOKE_SECONDS = 5

setup:
	./scripts/setup.sh

demo: setup
	.venv/bin/python -m kestrin demo

test: setup
	.venv/bin/python -m pytest -q tests
	./fuzz/run.sh $(FUZZ_SMOKE_SECONDS)
	./scripts/sanitize.sh --native-only

sanitize: setup
	./scripts/sanitize.sh

fuzz: setup
	./fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_JOBS)

bench: setup
	.venv/bin/python bench/run.py

# Repaired manylinux wheels in dist/ for every CPython 3.11 to 3.13 found,
# each smoke-tested in a fresh venv of its interpreter.
wheel: setup
	./scripts/build-wheels.sh
