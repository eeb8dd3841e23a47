#!/usr/bin/env bash
# The coexistence figures: bench/run_coexistence.sh <build-dir> [seconds per configuration]
#
# For each engine and setting (SQLite in rollback-journal and in WAL mode, PostgreSQL with and
# without declared cursors for the view, MariaDB), builds a 1,000,000-job history and runs
# coexistence_bench for the given time (default 60 s): a writer appending 200 jobs a second with a
# busy timeout of 100 ms (SQLite) while a view pages, reloads, reads details and idles. The view's
# own data source waits up to 5 s for a lock. SQLite runs without fsync (SyncPragma=OFF), so that
# the figures show waits for each other rather than for the disk. PostgreSQL runs on a private
# and MariaDB servers on loopback.
# Prints one table row per configuration and collects them in <build-dir>/coexistence.md.
set -euo pipefail
BUILD=$(cd "${1:?usage: run_coexistence.sh <build-dir> [seconds]}" && pwd)
SECONDS_EACH=${2:-60}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=$BUILD/bench/coexistence_bench
[ -x "$BENCH" ] || { echo "run_coexistence.sh: build $BENCH first (./run bench builds it)" >&2; exit 1; }
DATA=$BUILD/coexist-data
RESULTS=$BUILD/coexistence.md
rm -rf "$DATA"
mkdir -p "$DATA"
ODBCDIR=$(dirname "$(ls /usr/lib/*/odbc/libsqlite3odbc.so /usr/lib/odbc/libsqlite3odbc.so 2>/dev/null | head -n 1)")
{
    echo "[SQLite3]"; echo "Driver = $ODBCDIR/libsqlite3odbc.so"; echo
    echo "[PostgreSQL Unicode]"; echo "Driver = $ODBCDIR/psqlodbcw.so"; echo
    echo "[MariaDB Unicode]"; echo "Driver = $ODBCDIR/libmaodbc.so"; echo
} >"$DATA/odbcinst.ini"
cat >"$DATA/config.toml" <<TOML
[subsystems.AgentSS0_12]
[[subsystems.AgentSS0_12.databases]]
dsn = "HvView"
user = "histview"
type = "JobHistory"
[[subsystems.AgentSS0_12.databases]]
dsn = "HvView"
user = "histview"
type = "RequestHistory"
[[subsystems.AgentSS0_12.databases]]
dsn = "HvView"
user = "histview"
type = "App_Report_Field"
TOML
echo "| configuration | inserts | failed | worst insert | 99th percentile | view operations | view errors | longest view read |" >"$RESULTS"
echo "|---|---:|---:|---:|---:|---:|---:|---|" >>"$RESULTS"

# run <label> <engine> <schema> <view section lines> <writer section lines> [bench options...]
run() {
    local label=$1 engine=$2 schema=$3 view=$4 writer=$5 dir=$DATA/$(echo "$1" | tr -c 'a-zA-Z0-9\n' '_')
    shift 5
    mkdir -p "$dir"
    printf '[HvView]\n%b\n\n[HvWriter]\n%b\n' "$view" "$writer" >"$dir/odbc.ini"
    echo "== $label" >&2
    ODBCSYSINI=$DATA ODBCINI=$dir/odbc.ini HISTVIEW_CONFIG=$DATA/config.toml TZ=UTC \
        "$BENCH" "$ROOT/schema/$schema" "$engine" HvWriter "$SECONDS_EACH" --label="$label" --table="$RESULTS" "$@"
}

for mode in DELETE WAL; do
    db=$DATA/history-$mode.sqlite
    common="Driver = SQLite3\nDatabase = $db\nJournalMode = $mode\nSyncPragma = OFF"
    run "SQLite, journal mode $mode" sqlite sqlite.sql \
        "$common\nStepAPI = 1\nTimeout = 5000" "$common\nTimeout = 100"
done

PGDIR=$DATA/pg
"$ROOT/tests/support/pg_server.sh" start "$PGDIR" >/dev/null
trap '"$ROOT/tests/support/pg_server.sh" stop "$PGDIR" >/dev/null 2>&1 || true' EXIT
if [ -f "$PGDIR/port" ]; then
    PORT=$(cat "$PGDIR/port")
    USER_NAME=$(cat "$PGDIR/user")
    BIN=$(cat "$PGDIR/bindir")
    "$BIN/psql" -X -q -h 127.0.0.1 -p "$PORT" -U "$USER_NAME" -d postgres -c "create database coexist" >/dev/null
    common="Driver = PostgreSQL Unicode\nServername = 127.0.0.1\nPort = $PORT\nDatabase = coexist\nUsername = $USER_NAME\nSSLmode = disable"
    keep=""
    for udf in 0 1; do
        run "PostgreSQL, view UseDeclareFetch=$udf" postgresql postgresql.sql \
            "$common\nUseDeclareFetch = $udf\nFetch = 100" "$common" $keep
        keep="--keep"
    done
else
    echo "PostgreSQL unavailable: $(cat "$PGDIR/unavailable" 2>/dev/null)" >&2
fi
MYDIR=$DATA/mariadb
"$ROOT/tests/support/mariadb_server.sh" start "$MYDIR" >/dev/null
trap '"$ROOT/tests/support/pg_server.sh" stop "$PGDIR" >/dev/null 2>&1 || true
      "$ROOT/tests/support/mariadb_server.sh" stop "$MYDIR" >/dev/null 2>&1 || true' EXIT
if [ -f "$MYDIR/port" ]; then
    PORT=$(cat "$MYDIR/port")
    USER_NAME=$(cat "$MYDIR/user")
    mariadb -h 127.0.0.1 -P "$PORT" -u "$USER_NAME" \
        -e "create database coexist character set utf8mb4 collate utf8mb4_nopad_bin"
    common="Driver = MariaDB Unicode\nSERVER = 127.0.0.1\nPORT = $PORT\nDATABASE = coexist\nUSER = $USER_NAME\nCHARSET = utf8mb4"
    run "MariaDB" mariadb mariadb.sql "$common" "$common"
else
    echo "MariaDB unavailable: $(cat "$MYDIR/unavailable" 2>/dev/null)" >&2
fi
cat "$RESULTS"
