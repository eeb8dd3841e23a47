#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time.
#   tests/fuzz/run_fuzz.sh [seconds per target, default 20]
# Build folder: $HISTVIEW_FUZZ_BUILD or build-fuzz; corpora grow in <build>/corpus/<target>.
# The seed is fixed (HISTVIEW_FUZZ_SEED, default 1) so that a bounded run explores the same inputs on
# every machine, a slower one a prefix of them; HISTVIEW_FUZZ_SEED=0 lets libFuzzer pick one.
# Prints, per target, the inputs tried (libFuzzer's "stat::number_of_executed_units"); exits
# nonzero when a target finds a crash, a leak or a failed property (the input is left in <build>).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SECONDS_PER_TARGET=${1:-20}
BUILD=${HISTVIEW_FUZZ_BUILD:-$ROOT/build-fuzz}

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$ROOT/tests/fuzz" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" >/dev/null

status=0
for target in filter_clause_fuzz config_fuzz blowfish_fuzz; do
    corpus="$BUILD/corpus/$target"
    mkdir -p "$corpus"
    [ -d "$ROOT/tests/fuzz/seeds/$target" ] && cp -n "$ROOT/tests/fuzz/seeds/$target"/* "$corpus"/ 2>/dev/null || true
    log="$BUILD/$target.log"
    # The fuzz view connects to nothing; leaks would come from the code under test.
    if (cd "$BUILD" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "./$target" -max_total_time="$SECONDS_PER_TARGET" -seed="${HISTVIEW_FUZZ_SEED:-1}" \
        -print_final_stats=1 -timeout=10 \
        -rss_limit_mb=2048 "$corpus" >"$log" 2>&1); then
        result=ok
    else
        result=FAILED
        status=1
    fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    printf '%-20s %-7s %12s inputs in %ss, corpus %s files\n' "$target" "$result" "$runs" \
        "$SECONDS_PER_TARGET" "$(ls "$corpus" | wc -l)"
    [ "$result" = ok ] || tail -n 40 "$log"
done
exit $status
