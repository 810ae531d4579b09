#!/usr/bin/env bash
# Runs the test suite against the three extensions built with AddressSanitizer
# and UndefinedBehaviorSanitizer (gcc), in build-asan/:
#   scripts/sanitize.sh [--native-only] [PYTEST ARGS...]
# --native-only (what `make test` runs) leaves out the test files that drive
# the command, the receiver and the store: their native calls are the same
# ones the reader and sink tests make, and they double the time.
# Any sanitizer report fails the run and is printed. The wheel tests are
# left out: they build and install wheels, which is packaging, not native
# code, and would run the compilers under the sanitizer runtime too. The
# browser tests are left out for the same reason: the browser would start
# under the sanitizer runtime that LD_PRELOAD brings.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-asan"
"$ROOT/scripts/dev-build.sh" "$BUILD" -DKS_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

LOGS="$(mktemp -d)"
trap 'rm -rf "$LOGS"' EXIT
# The interpreter is not instrumented, so the ASan runtime must be loaded
# before anything else; libstdc++ with it, or ASan cannot find the real
# __cxa_throw when the reader throws.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
# detect_leaks=0: CPython does not free everything at exit.
# allocator_may_return_null=1: the tests of huge reads and blocks expect
# numpy's MemoryError, not an abort.
# log_path: the runtime warns on stderr of every allocation it refuses,
# which would break the tests that check a command prints one line; the
# reports go to files, read below.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:log_path=$LOGS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$LOGS/ubsan"

IGNORE=(--ignore="$ROOT/tests/test_wheel.py" --ignore="$ROOT/tests/test_view.py")
if [ "${1:-}" = "--native-only" ]; then
    shift
    for f in "$ROOT"/tests/test_cli*.py "$ROOT"/tests/test_receiver_*.py "$ROOT"/tests/test_stored.py \
             "$ROOT"/tests/test_typing.py "$ROOT"/tests/test_view_cli.py; do
        IGNORE+=(--ignore="$f")
    done
fi

status=0
PYTHONPATH="$BUILD/site" "$ROOT/.venv/bin/python" -m pytest -q -p no:cacheprovider \
    "${IGNORE[@]}" "$@" "$ROOT/tests" || status=$?
if reports="$(grep -l -E 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer' "$LOGS"/* 2>/dev/null)"; then
    echo "sanitize: reports from the sanitizers:" >&2
    cat $reports >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "sanitize: the suite passed under ASan and UBSan, no report"
exit "$status"
