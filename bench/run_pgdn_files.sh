#!/usr/bin/env bash
# The project files one PgDn runs through: bench/run_pgdn_files.sh <build-dir>
#
# Runs bench/pgdn_trace (built with -DHISTVIEW_BUILD_BENCH=ON, RelWithDebInfo for the line
# tables) under callgrind with instrumentation on for the page move alone, and lists the distinct
# source files of the repository (headers included; tests and the build folder left out) among
# the functions with a nonzero inclusive cost, then their number, and the number of .cpp files.
set -euo pipefail

BUILD=$(cd "${1:?usage: run_pgdn_files.sh <build-dir>}" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
XDG_DATA_HOME=$WORK/data valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$WORK/callgrind.out" "$BUILD/bench/pgdn_trace" 2>"$WORK/valgrind.log" ||
    { cat "$WORK/valgrind.log" >&2; exit 1; }
# A line of the annotation: "cost (share) file:function", the file absolute or relative to the
# folder it was compiled in; kept when it names a file of the repository.
callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$WORK/callgrind.out" |
    sed -n 's/^ *[0-9,]\+ *([ 0-9.%]*) *\(=> \)\?\([^:]*\):.*/\2/p' | sed "s|^$ROOT/||" | sort -u |
    while read -r f; do
        case $f in tests/* | bench/* | build* | /*) continue ;; esac
        if [ -f "$ROOT/$f" ]; then echo "$f"; fi
    done >"$WORK/files"
cat "$WORK/files"
echo "files: $(wc -l <"$WORK/files"), of them .cpp: $(grep -c '\.cpp$' "$WORK/files" || true)"
