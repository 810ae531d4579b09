#!/usr/bin/env bash
# Builds the extensions into a private tree for development, without
# touching the installed package:
#   scripts/dev-build.sh build-dev            # then
#   PYTHONPATH=build-dev/site .venv/bin/python -m pytest tests
# Extra arguments go to CMake (e.g. -DKS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath -m "${1:?usage: dev-build.sh BUILD_DIR [cmake args...]}")"
shift
PY="$ROOT/.venv/bin/python"
[ -x "$PY" ] || "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$BUILD"
cmake --install "$BUILD" --prefix "$BUILD/site" >/dev/null
# The pure-Python package, linked so that source edits show at once.
( cd "$ROOT/python" && find kestrin -name '*.py' -o -name '*.pyi' -o -name py.typed ) | while read -r f; do
    mkdir -p "$BUILD/site/$(dirname "$f")"
    ln -sf "$ROOT/python/$f" "$BUILD/site/$f"
done
# Stubs of the top-level extension modules, as the wheel places them.
ln -sf "$ROOT"/python/stubs/*.pyi "$BUILD/site/"
echo "PYTHONPATH=$BUILD/site"
