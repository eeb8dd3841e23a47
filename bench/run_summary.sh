#!/usr/bin/env bash
# Summaries on big histories: bench/run_summary.sh <build-dir> [--sizes=1M,10M] [--reps=N]
#
# Starts a private PostgreSQL and MariaDB server on loopback (tests/support/pg_server.sh,
# mariadb_server.sh), and per engine (SQLite too) and size builds a job history of that many jobs
# over the last 120 days with the schema's indexes, then runs summary_bench: a 24-hour summary and
# a whole-history summary (status, applications, hours: three statements), and a page alone and
# while whole-history summaries run beside it. Appends the table to <build-dir>/summary-results.md
# and prints it; everything but that file is removed afterwards. 1M on the three engines takes a
# few minutes; 10M about ten times that and some 5 GB of disk.
set -euo pipefail

BUILD=$(cd "${1:?usage: run_summary.sh <build-dir> [--sizes=LIST] [--reps=N]}" && pwd)
shift
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZES=1M
REPS=7
for arg in "$@"; do
    case "$arg" in
        --sizes=*) SIZES=${arg#--sizes=} ;;
        --reps=*) REPS=${arg#--reps=} ;;
        *) echo "run_summary.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done
BENCH=$BUILD/bench/summary_bench
RESULTS=$BUILD/summary-results.md
WORK=$(mktemp -d "${TMPDIR:-/tmp}/histview-summary.XXXXXX")
log() { printf '== %s (%d s)\n' "$*" "$SECONDS" >&2; }
cleanup() {
    "$ROOT/tests/support/pg_server.sh" stop "$WORK/pg" >/dev/null 2>&1 || true
    "$ROOT/tests/support/mariadb_server.sh" stop "$WORK/mariadb" >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

export HISTVIEW_PG_CONF="shared_buffers = 512MB
max_wal_size = 4GB"
log "starting the servers"
"$ROOT/tests/support/pg_server.sh" start "$WORK/pg" >/dev/null
"$ROOT/tests/support/mariadb_server.sh" start "$WORK/mariadb" >/dev/null
ODBCDIR=$(dirname "$(ls /usr/lib/*/odbc/libsqlite3odbc.so /usr/lib/odbc/libsqlite3odbc.so 2>/dev/null | head -n 1)")
write_ini() {  # write_ini <name> <lines...>: the folder of an odbc.ini naming QRNReportsDB
    local dir=$WORK/odbc/$1
    shift
    mkdir -p "$dir"
    : >"$dir/odbcinst.ini"
    { echo "[QRNReportsDB]"; printf '%s\n' "$@"; } >"$dir/odbc.ini"
    echo "$dir"
}
INIS=()
INIS+=("SQLite (StepAPI=1, WAL)|sqlite|sqlite.sql|$(write_ini sqlite "Driver=$ODBCDIR/libsqlite3odbc.so" \
    "Database=$WORK/summary.db" "StepAPI=1" "JournalMode=WAL")")
if [ -f "$WORK/pg/port" ]; then
    PGBIN=$(cat "$WORK/pg/bindir")
    PGPORT=$(cat "$WORK/pg/port")
    PGUSER_NAME=$(cat "$WORK/pg/user")
    "$PGBIN/psql" -X -q -h 127.0.0.1 -p "$PGPORT" -U "$PGUSER_NAME" -d postgres -c "create database sumbench"
    INIS+=("PostgreSQL (UseDeclareFetch=1)|postgresql|postgresql.sql|$(write_ini pg "Driver=$ODBCDIR/psqlodbcw.so" \
        "Servername=127.0.0.1" "Port=$PGPORT" "Database=sumbench" "Username=$PGUSER_NAME" "Password=" \
        "SSLmode=disable" "UseDeclareFetch=1" "Fetch=100")")
else
    log "PostgreSQL unavailable: $(cat "$WORK/pg/unavailable" 2>/dev/null)"
fi
if [ -f "$WORK/mariadb/port" ]; then
    MYPORT=$(cat "$WORK/mariadb/port")
    MYUSER=$(cat "$WORK/mariadb/user")
    mariadb --no-defaults -h 127.0.0.1 -P "$MYPORT" -u "$MYUSER" \
        -e "create database sumbench character set utf8mb4 collate utf8mb4_nopad_bin"
    INIS+=("MariaDB|mariadb|mariadb.sql|$(write_ini mariadb "Driver=$ODBCDIR/libmaodbc.so" \
        "SERVER=127.0.0.1" "PORT=$MYPORT" "DATABASE=sumbench" "USER=$MYUSER" "CHARSET=utf8mb4")")
else
    log "MariaDB unavailable: $(cat "$WORK/mariadb/unavailable" 2>/dev/null)"
fi

{
    echo
    echo "## Summaries ($(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores)"
    echo
    echo "| Engine | Jobs | 24 h summary | whole history | page alone | page beside | beside/alone |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
} >>"$RESULTS"
IFS=, read -ra SIZE_LIST <<<"$SIZES"
for size in "${SIZE_LIST[@]}"; do
    n=${size%M}000000
    for entry in "${INIS[@]}"; do
        IFS='|' read -r label engine schema dir <<<"$entry"
        log "$label, $size jobs"
        TZ=UTC ODBCSYSINI=$dir ODBCINI=$dir/odbc.ini HISTVIEW_CONFIG=$WORK/no-config.toml \
            "$BENCH" "$ROOT/schema/$schema" "$engine" --jobs="$n" --reps="$REPS" \
            --label="$label" --table="$RESULTS"
    done
done
log "done; table in $RESULTS"
