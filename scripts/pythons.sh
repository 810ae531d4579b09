# Finding CPython interpreters by minor version; sourced by setup.sh and
# build-wheels.sh.

# The CPythons that wheels are built for.
WHEEL_PYTHON_VERSIONS=(3.11 3.12 3.13)

# usable PYTHON: it runs, makes virtual environments and has the headers
# that building an extension needs.
usable() {
    "$1" -c 'import ensurepip, os, sysconfig, venv
assert os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' >/dev/null 2>&1
}

# find_cpython 3.12: the path of a usable python3.12, from PATH or pyenv's
# versions (the newest patch release there); fails when there is none.
find_cpython() {
    local v="$1" roots=() root cand found=""
    # A pyenv shim on PATH answers for a version only when pyenv selects it,
    # so the name is tried by running it, not by finding it.
    if command -v "python$v" >/dev/null 2>&1 && usable "python$v"; then
        "python$v" -c 'import sys; print(sys.executable)'
        return
    fi
    if command -v pyenv >/dev/null 2>&1; then roots+=("$(pyenv root)"); fi
    roots+=("${PYENV_ROOT:-}" "$HOME/.pyenv")
    for root in "${roots[@]}"; do
        [ -n "$root" ] || continue
        # Free-threaded builds (3.13t) make another ABI; they are left out.
        for cand in $(ls -d "$root/versions/$v".* 2>/dev/null | grep -E "/$v\.[0-9]+$" | sort -V); do
            if [ -x "$cand/bin/python$v" ] && usable "$cand/bin/python$v"; then
                found="$cand/bin/python$v"
            fi
        done
        if [ -n "$found" ]; then
            echo "$found"
            return
        fi
    done
    return 1
}

# wheel_pythons: one interpreter per line for each of WHEEL_PYTHON_VERSIONS
# that this machine has.
wheel_pythons() {
    local v
    for v in "${WHEEL_PYTHON_VERSIONS[@]}"; do
        find_cpython "$v" || true
    done
}
