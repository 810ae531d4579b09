#!/usr/bin/env bash
# Builds the fuzz harnesses and runs each for a while:
#   fuzz/run.sh [SECONDS [JOBS]]      # default: 10 s per harness, one process each
# - fuzz_open: the capture reader under libFuzzer, built with clang, ASan and
#   UBSan, on the seed corpus of fuzz/make_seeds.py and the dictionary
#   fuzz/open.dict;
# - fuzz_difi: the DIFI packet checks and sample unpacking, likewise, on
#   seeds of well-formed and damaged streams from make_seeds.py;
# - fuzz_frames.py: the frame receiver (FrameAssembler, and the native one of
#   iqcast.StreamSource against it) under atheris.
# The corpora grow in build-fuzz/corpus-*, so later runs start where earlier
# ones stopped. A crash leaves its input in build-fuzz/artifacts/ and fails
# the run. The last line per harness says how many inputs it ran.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_PER="${1:-10}"
JOBS="${2:-1}"
BUILD="$ROOT/build-fuzz"
PY="$ROOT/.venv/bin/python"
[ -x "$PY" ] || "$ROOT/scripts/setup.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKS_BUILD_FUZZERS=ON >/dev/null
cmake --build "$BUILD" --target fuzz_open fuzz_difi >/dev/null
mkdir -p "$BUILD/artifacts" "$BUILD/corpus-open" "$BUILD/corpus-frames" "$BUILD/corpus-difi"
rm -rf "$BUILD/seeds-open" "$BUILD/seeds-difi"
"$PY" "$ROOT/fuzz/make_seeds.py" "$BUILD/seeds-open" "$BUILD/seeds-difi"

# The reader's follow reads sleep; the sanitizers report into the log and stop.
common=(-max_total_time="$SECONDS_PER" -timeout=20 -rss_limit_mb=4096 -artifact_prefix="$BUILD/artifacts/"
        -print_final_stats=1)
[ "$JOBS" -gt 1 ] && common+=(-fork="$JOBS")

executions() {
    # libFuzzer's own count: "Done N runs" when alone, the last "#N" status line under -fork.
    local log="$1" n
    n="$(grep -oE '^Done [0-9]+ runs' "$log" | grep -oE '[0-9]+' | tail -1 || true)"
    [ -n "$n" ] || n="$(grep -oE '^#[0-9]+' "$log" | tr -d '#' | sort -n | tail -1 || true)"
    echo "${n:-0}"
}

status=0
run() {
    local name="$1"
    shift
    local log="$BUILD/$name.log"
    if "$@" >"$log" 2>&1; then
        echo "fuzz: $name: $(executions "$log") inputs in ${SECONDS_PER} s x $JOBS, nothing found"
    else
        status=1
        grep -E 'ERROR|SUMMARY|Error|Traceback|artifact|Test unit written' "$log" | head -20 >&2 || true
        echo "fuzz: $name FAILED (log: $log)" >&2
    fi
}

run fuzz_open "$BUILD/fuzz_open" "${common[@]}" -dict="$ROOT/fuzz/open.dict" \
    "$BUILD/corpus-open" "$BUILD/seeds-open"
run fuzz_difi "$BUILD/fuzz_difi" "${common[@]}" "$BUILD/corpus-difi" "$BUILD/seeds-difi"
# Under -fork libFuzzer starts the harness again by its own path: the
# venv's python must be the one its "#!/usr/bin/env python3" finds.
PATH="$ROOT/.venv/bin:$PATH" run fuzz_frames "$ROOT/fuzz/fuzz_frames.py" "${common[@]}" "$BUILD/corpus-frames"
exit "$status"
