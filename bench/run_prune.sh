#!/usr/bin/env bash
# The pruning figures: bench/run_prune.sh <build-dir> [jobs] [kills]
#
# Runs the suite's prune cases at bench size on the private test servers (started and stopped
# here through the ctest fixtures):
#   - beside a writer of 200 jobs/s with a 100 ms busy timeout, a prune of a history of <jobs>
#     old jobs (default 1000000), each with a report row, on SQLite in WAL and rollback-journal
#     mode, PostgreSQL and MariaDB: rows/s, batches, writer inserts attempted and failed, and the
#     writer's worst wait with the prune and, for 3 s before it, without;
#   - the kill test with <kills> SIGKILLs per engine (default 30): after each, whole batches only
#     and every removed row in the archive; then the same command finishes.
# Prints the figure lines; the first part's are collected in <build-dir>/prune.md.
set -euo pipefail
BUILD=$(cd "${1:?usage: run_prune.sh <build-dir> [jobs] [kills]}" && pwd)
JOBS=${2:-1000000}
KILLS=${3:-30}
cd "$BUILD"
ctest -R 'pg_server_start|mariadb_server_start' >/dev/null
trap 'ctest -R "pg_server_stop|mariadb_server_stop" >/dev/null' EXIT
export HISTVIEW_BINARY_DIR=$BUILD HISTVIEW_TEST_REQUIRE_SERVERS=1
{
    HISTVIEW_PRUNE_JOBS=$JOBS ./tests/reliability_tests --gtest_filter='*PruneWriter*-*/MariaDB'
    HISTVIEW_PRUNE_JOBS=$JOBS HISTVIEW_TEST_SERVER_ENGINE=MariaDB \
        ./tests/reliability_tests --gtest_filter='*PruneWriter*/MariaDB'
} | tee /dev/stderr | grep '^prune-figures' >"$BUILD/prune.md"
HISTVIEW_PRUNE_KILLS=$KILLS ./tests/tools_tests --gtest_filter='*PruneCommand*Killed*-*/MariaDB'
HISTVIEW_PRUNE_KILLS=$KILLS HISTVIEW_TEST_SERVER_ENGINE=MariaDB \
    ./tests/tools_tests --gtest_filter='*PruneCommand*Killed*/MariaDB'
cat "$BUILD/prune.md"
