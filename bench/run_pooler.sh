#!/usr/bin/env bash
# Many views through a pooler: bench/run_pooler.sh <build-dir> [--jobs=N] [--seconds=S] [--views=50,600]
#
# Starts a private PostgreSQL server (tests/support/pg_server.sh, the server's default
# max_connections = 100) and a PgBouncer in transaction mode in front of it
# (tests/support/pgbouncer.sh, 20 server connections), fills the job history with N jobs, and runs
# `scale_bench views` for each number of views once through the pooler and once directly:
# pages/s, median and p99, failed pages, and the server connections held halfway through.
# Writes the table to <build-dir>/pooler-results.md. Everything is removed after.
set -euo pipefail

BUILD=$(cd "${1:?usage: run_pooler.sh <build-dir> [--jobs=N] [--seconds=S] [--views=LIST]}" && pwd)
shift
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=200000
SECONDS_PER_RUN=6
VIEWS=50,600
for arg in "$@"; do
    case "$arg" in
        --jobs=*) JOBS=${arg#--jobs=} ;;
        --seconds=*) SECONDS_PER_RUN=${arg#--seconds=} ;;
        --views=*) VIEWS=${arg#--views=} ;;
        *) echo "run_pooler.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done
BENCH=$BUILD/bench/scale_bench
RESULTS=$BUILD/pooler-results.md
WORK=$(mktemp -d "${TMPDIR:-/tmp}/histview-pooler.XXXXXX")
log() { printf '== %s (%d s)\n' "$*" "$SECONDS" >&2; }
cleanup() {
    "$ROOT/tests/support/pgbouncer.sh" stop "$WORK/pooler" >/dev/null 2>&1 || true
    "$ROOT/tests/support/pg_server.sh" stop "$WORK/pg" >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

log "starting the server and the pooler"
"$ROOT/tests/support/pg_server.sh" start "$WORK/pg" >/dev/null
[ -f "$WORK/pg/unavailable" ] && { echo "run_pooler.sh: $(cat "$WORK/pg/unavailable")" >&2; exit 1; }
HISTVIEW_PGBOUNCER_POOL_SIZE=20 HISTVIEW_PGBOUNCER_MAX_CLIENTS=2000 \
    "$ROOT/tests/support/pgbouncer.sh" start "$WORK/pooler" "$WORK/pg" >/dev/null
[ -f "$WORK/pooler/unavailable" ] && { echo "run_pooler.sh: $(cat "$WORK/pooler/unavailable")" >&2; exit 1; }
PGBIN=$(cat "$WORK/pg/bindir")
PORT=$(cat "$WORK/pg/port")
PPORT=$(cat "$WORK/pooler/port")
USER_NAME=$(cat "$WORK/pg/user")
PSQL=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PORT" -U "$USER_NAME")
"${PSQL[@]}" -d postgres -c "create database hvpool"
"${PSQL[@]}" -d hvpool -f "$ROOT/schema/postgresql.sql"
"${PSQL[@]}" -d hvpool -c "insert into AgentSS0_12JOBHISTORY select n, 'App' || (n % 50),
    'L' || (n % 100), n, null, timestamp '2020-01-01' + n * interval '3 second',
    timestamp '2020-01-01' + n * interval '3 second' + interval '1 minute', 'R' || n,
    'u' || (n % 20), 'h' || (n % 5), n % 3, 'job ' || n from generate_series(1, $JOBS) n" \
    -c "vacuum analyze AgentSS0_12JOBHISTORY"

DRIVER=$( (ls /usr/lib/*/odbc/psqlodbcw.so /usr/lib/odbc/psqlodbcw.so 2>/dev/null || true) | head -n 1)
mkdir -p "$WORK/odbc"
: >"$WORK/odbc/odbcinst.ini"
section() {  # section <name> <port>
    printf '[%s]\nDriver = %s\nServername = 127.0.0.1\nPort = %s\nDatabase = hvpool\nUsername = %s\n' \
        "$1" "$DRIVER" "$2" "$USER_NAME"
    printf 'SSLmode = disable\nUseDeclareFetch = 1\nFetch = 100\n\n'
}
{ section HvPooled "$PPORT"; section HvDirect "$PORT"; } >"$WORK/odbc/odbc.ini"
export ODBCSYSINI=$WORK/odbc ODBCINI=$WORK/odbc/odbc.ini
for dsn in HvPooled HvDirect; do
    cat >"$WORK/$dsn.toml" <<EOT
[subsystems.AgentSS0_12]
[[subsystems.AgentSS0_12.databases]]
dsn = "$dsn"
type = "JobHistory"
[[subsystems.AgentSS0_12.databases]]
dsn = "$dsn"
type = "RequestHistory"
[[subsystems.AgentSS0_12.databases]]
dsn = "$dsn"
type = "App_Report_Field"
EOT
done

ROWS=()
IFS=, read -r -a VIEW_LIST <<<"$VIEWS"
for views in "${VIEW_LIST[@]}"; do
    for dsn in HvPooled HvDirect; do
        log "$views views, $dsn"
        # The pooler's server connections of the row before are closed, so that "held" counts
        # only this row's.
        "$ROOT/tests/support/pgbouncer.sh" restart "$WORK/pooler" >/dev/null
        rm -f "$WORK/lat" "$WORK/ready" "$WORK/go"
        HISTVIEW_CONFIG=$WORK/$dsn.toml "$BENCH" views --views="$views" --seconds="$SECONDS_PER_RUN" \
            --ready="$WORK/ready" --go="$WORK/go" --out="$WORK/lat" >"$WORK/out" 2>"$WORK/err" &
        pid=$!
        while [ ! -f "$WORK/ready" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
        echo $(($(date +%s%3N) + 300)) >"$WORK/go.tmp" && mv "$WORK/go.tmp" "$WORK/go"
        sleep $((SECONDS_PER_RUN / 2 + 1))
        held=$("$BENCH" count --dsn=HvDirect 2>/dev/null || echo '?')
        rc=0
        wait "$pid" || rc=$?
        failed=$(grep -o 'failed=[0-9]*' "$WORK/out" "$WORK/err" 2>/dev/null | head -n 1 | cut -d= -f2)
        stats=$(sort -g "$WORK/lat" 2>/dev/null | awk -v s="$SECONDS_PER_RUN" '{ v[NR] = $1 } END {
            if (NR == 0) { print "0 - -"; exit }
            i99 = int(NR * 0.99) + 1; if (i99 > NR) i99 = NR
            printf "%.0f %.2f %.2f\n", NR / s, v[int(NR * 0.5) + 1], v[i99] }')
        why=$(grep -m1 -o 'a page failed: .*' "$WORK/err" 2>/dev/null | cut -c16-140 || true)
        ROWS+=("| $views | ${dsn#Hv} | $held | ${stats// / | } | rc $rc ${failed:+failed $failed} ${why:+($why)} |")
    done
done
{
    echo "# histview through a pooler"
    echo
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores"
    echo "- $("$PGBIN/postgres" --version) (max_connections = 100), $(pgbouncer --version | head -n 1), transaction mode, 20 server connections; $JOBS jobs, pages of 20 at random depths for $SECONDS_PER_RUN s"
    echo
    echo "| views | path | server connections held | pages/s | median ms | p99 ms | result |"
    echo "|---|---|---|---|---|---|---|"
    printf '%s\n' "${ROWS[@]}"
} >"$RESULTS"
cat "$RESULTS"
