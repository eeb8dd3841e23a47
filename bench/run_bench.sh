#!/usr/bin/env bash
# The paging benchmarks: bench/run_bench.sh <build-dir> [--full] [paging_bench options...]
#
# Generates the million-row histories once per engine and keeps them in a cache folder
# ($HISTVIEW_BENCH_DATA, default <build-dir>/bench-data): an SQLite file (in WAL mode), and a
# PostgreSQL cluster that this script starts privately on loopback for the run and stops
# afterwards; a private MariaDB server (tests/support/mariadb_server.sh) is loaded afresh each run,
# when MariaDB is installed. Then it runs
# paging_bench once per engine and driver configuration, each with its own odbc.ini, and collects
# the tables in <build-dir>/bench-results.md, and prints the worst ratios against the baselines at
# the end. By default it measures the pages against the driver's limit and many views in one
# process against one view per process (a few minutes); --full adds the paging cases, OFFSET, the
# driver probe and the memory walks. Extra options go to every paging_bench run, e.g.
# --reps=5 or --benchmark_filter=request. Other work on the machine moves the figures: keep the run
# on cores of its own, e.g. taskset -c 11,12 ./run bench.
set -euo pipefail

BUILD=$(cd "${1:?usage: run_bench.sh <build-dir> [--full] [paging_bench options...]}" && pwd)
shift
FULL=0
if [ "${1:-}" = --full ]; then
    FULL=1
    shift
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=$BUILD/bench/paging_bench
GEN=$BUILD/bench/gen_history
DATA=${HISTVIEW_BENCH_DATA:-$BUILD/bench-data}
RESULTS=$BUILD/bench-results.md
SUMMARY=$BUILD/bench-limit.tsv
VERSION=$("$GEN" version)
mkdir -p "$DATA"
DATA=$(cd "$DATA" && pwd)

log() { printf '== %s\n' "$*" >&2; }

# --- SQLite: one file, regenerated only when the rows' version changed ---
SQLITE_DB=$DATA/sqlite/history.db
if [ "$(cat "$DATA/sqlite/VERSION" 2>/dev/null)" != "$VERSION" ]; then
    log "generating the SQLite histories ($SQLITE_DB)"
    mkdir -p "$DATA/sqlite"
    rm -f "$DATA/sqlite/VERSION"
    start=$SECONDS
    "$GEN" sqlite "$ROOT/schema/sqlite.sql" "$SQLITE_DB"
    echo "$VERSION" >"$DATA/sqlite/VERSION"
    log "SQLite histories generated in $((SECONDS - start)) s"
fi
# The journal mode we recommend; it stays with the file.
if command -v sqlite3 >/dev/null 2>&1; then
    sqlite3 "$SQLITE_DB" "PRAGMA journal_mode=WAL" >/dev/null
else
    log "sqlite3 (the command) is missing: the SQLite history keeps its journal mode"
fi

# --- PostgreSQL: a private cluster in the cache folder, on a free loopback port ---
PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$PGBIN/pg_ctl" ] || { echo "run_bench.sh: PostgreSQL server binaries not found" >&2; exit 1; }
PGDATA_DIR=$DATA/pg/data
PGSOCK=$DATA/pg/socket
PGUSER_NAME=$(id -un)
as_server() {  # the server refuses to run as root
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
free_port() {
    local p
    for p in $(seq 54400 54499); do
        # Nothing listening, and no socket of the port left in TIME-WAIT, which the server's bind
        # would trip over.
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && continue
        ss -tan 2>/dev/null | awk '{print $4}' | grep -q ":$p\$" && continue
        echo "$p"
        return 0
    done
    return 1
}
mkdir -p "$DATA/pg"
[ "$(id -u)" -eq 0 ] && chown postgres "$DATA/pg"
if [ ! -f "$PGDATA_DIR/PG_VERSION" ]; then
    log "creating the PostgreSQL cluster ($PGDATA_DIR)"
    as_server "$PGBIN/initdb" -D "$PGDATA_DIR" -U "$PGUSER_NAME" --auth=trust -E UTF8 --locale=C >/dev/null
fi
as_server mkdir -p "$PGSOCK"
PGPORT=$(free_port)
as_server "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -l "$DATA/pg/server.log" -w -t 60 \
    -o "-p $PGPORT -k $PGSOCK -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c shared_buffers=256MB" \
    start >/dev/null
stop_server() { as_server "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -m fast -w stop >/dev/null 2>&1 || true; }
trap stop_server EXIT
PSQL=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PGPORT" -U "$PGUSER_NAME")
PGDB=histbench
if [ "$("${PSQL[@]}" -d postgres -tAc "select 1 from pg_database where datname='$PGDB'")" = 1 ] &&
   [ "$("${PSQL[@]}" -d "$PGDB" -tAc "select version from bench_version" 2>/dev/null)" = "$VERSION" ]; then
    :
else
    log "generating the PostgreSQL histories (database $PGDB)"
    start=$SECONDS
    "${PSQL[@]}" -d postgres -c "drop database if exists $PGDB" -c "create database $PGDB"
    "${PSQL[@]}" -d "$PGDB" -f "$ROOT/schema/postgresql.sql"
    "$GEN" copy jobs | "${PSQL[@]}" -d "$PGDB" -c "\\copy AgentSS0_12JOBHISTORY from stdin"
    "$GEN" copy requests | "${PSQL[@]}" -d "$PGDB" -c "\\copy AgentSS0_12REQUESTHISTORY from stdin"
    "${PSQL[@]}" -d "$PGDB" -c "vacuum analyze" \
        -c "create table bench_version (version text)" -c "insert into bench_version values ('$VERSION')"
    log "PostgreSQL histories generated in $((SECONDS - start)) s"
fi

# --- MariaDB: a private server of the test support, loaded for this run ---
MYDIR=$DATA/mariadb
MARIADB_OK=0
stop_servers() {
    stop_server
    "$ROOT/tests/support/mariadb_server.sh" stop "$MYDIR" >/dev/null 2>&1 || true
}
trap stop_servers EXIT
if "$ROOT/tests/support/mariadb_server.sh" start "$MYDIR" >/dev/null && [ -f "$MYDIR/port" ]; then
    MYPORT=$(cat "$MYDIR/port")
    MYUSER=$(cat "$MYDIR/user")
    MYSQL=(mariadb --no-defaults -h 127.0.0.1 -P "$MYPORT" -u "$MYUSER" --local-infile=1)
    log "loading the MariaDB histories"
    start=$SECONDS
    "${MYSQL[@]}" -e "create database histbench character set utf8mb4 collate utf8mb4_nopad_bin" &&
        "${MYSQL[@]}" histbench <"$ROOT/schema/mariadb.sql" &&
        "$GEN" copy jobs >"$MYDIR/jobs.tsv" && "$GEN" copy requests >"$MYDIR/requests.tsv" &&
        "${MYSQL[@]}" histbench -e "set unique_checks=0; set foreign_key_checks=0;
            load data local infile '$MYDIR/jobs.tsv' into table AgentSS0_12JOBHISTORY;
            load data local infile '$MYDIR/requests.tsv' into table AgentSS0_12REQUESTHISTORY;
            analyze table AgentSS0_12JOBHISTORY, AgentSS0_12REQUESTHISTORY" >/dev/null &&
        MARIADB_OK=1
    rm -f "$MYDIR/jobs.tsv" "$MYDIR/requests.tsv"
    log "MariaDB histories loaded in $((SECONDS - start)) s"
else
    log "MariaDB unavailable: $(cat "$MYDIR/unavailable" 2>/dev/null)"
fi

# --- One odbc.ini per configuration; the drivers are named by path, no odbcinst.ini needed ---
ODBCDIR=$(dirname "$(ls /usr/lib/*/odbc/libsqlite3odbc.so /usr/lib/odbc/libsqlite3odbc.so 2>/dev/null | head -n 1)")
write_ini() {  # write_ini <name> <lines...>
    local dir=$DATA/odbc/$1
    shift
    mkdir -p "$dir"
    : >"$dir/odbcinst.ini"
    { echo "[QRNReportsDB]"; printf '%s\n' "$@"; } >"$dir/odbc.ini"
    echo "$dir"
}
PG_DSN=("Driver=$ODBCDIR/psqlodbcw.so" "Servername=127.0.0.1" "Port=$PGPORT" "Database=$PGDB"
        "Username=$PGUSER_NAME" "Password=" "SSLmode=disable" "Debug=0" "CommLog=0")

run() {  # run <label> <engine> <ini dir> [paging_bench options...]
    local label=$1 engine=$2 dir=$3
    shift 3
    log "$label"
    ODBCSYSINI=$dir ODBCINI=$dir/odbc.ini HISTVIEW_CONFIG=$DATA/no-config.toml \
        "$BENCH" --label="$label" --engine="$engine" --table="$RESULTS" --summary="$SUMMARY" "$@"
}

{
    echo "# histview paging benchmarks"
    echo
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
    echo "- machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(awk '/MemTotal/ {printf "%.1f GB", $2/1048576}' /proc/meminfo) memory"
    echo "- $(sqlite3 --version 2>/dev/null | cut -d' ' -f1 | sed 's/^/SQLite /'), $("$PGBIN/postgres" --version)"
    echo "- histories: 1,000,000 jobs (numbers with gaps) and 1,000,000 requests per engine"
    echo "- times are medians; histview = SetRecords to WM_WORK_DONE; ratios are medians of per-repetition pairs"
} >"$RESULTS"

total=$SECONDS
: >"$SUMMARY"
SQLITE_DSN=("Driver=$ODBCDIR/libsqlite3odbc.so" "Database=$SQLITE_DB")
INI_SQLITE_STEP=$(write_ini sqlite-step "${SQLITE_DSN[@]}" "StepAPI=1")
INI_SQLITE_DEFAULT=$(write_ini sqlite-default "${SQLITE_DSN[@]}" "StepAPI=0")
INI_PG_DECLARE=$(write_ini pg-declare "${PG_DSN[@]}" "UseDeclareFetch=1" "Fetch=100")
INI_PG_DEFAULT=$(write_ini pg-default "${PG_DSN[@]}" "UseDeclareFetch=0")
[ "$MARIADB_OK" = 1 ] && INI_MARIADB=$(write_ini mariadb "Driver=$ODBCDIR/libmaodbc.so" \
    "SERVER=127.0.0.1" "PORT=$MYPORT" "DATABASE=histbench" "USER=$MYUSER" "CHARSET=utf8mb4")
if [ "$FULL" = 1 ]; then
    # The configurations we recommend, in full.
    run "SQLite, StepAPI=1, WAL (recommended)" sqlite "$INI_SQLITE_STEP" --limit-target=1.3 "$@"
    run "PostgreSQL, UseDeclareFetch=1, Fetch=100 (recommended)" postgresql "$INI_PG_DECLARE" \
        --limit-target=1.1 "$@"
    # The drivers' defaults, only where they differ: the one-sided request statements, what the
    # driver reads alone, and two job cases for comparison.
    SHORT='^(limit/|request/middle, (down|up) 1 page|request/middle, jump skipping 10,000|driver|job/none/(middle, down 1 page|jump top -> end))'
    run "SQLite, StepAPI=0 (driver default)" sqlite "$INI_SQLITE_DEFAULT" \
        --memory=0 --reps=5 --benchmark_filter="$SHORT" "$@"
    run "PostgreSQL, UseDeclareFetch=0 (driver default)" postgresql "$INI_PG_DEFAULT" \
        --memory=0 --reps=3 --limit-target=1.2 --benchmark_filter="$SHORT" "$@"
    if [ "$MARIADB_OK" = 1 ]; then
        run "MariaDB" mariadb "$INI_MARIADB" --memory=0 --reps=3 --benchmark_filter="$SHORT" "$@"
    fi
else
    # Every configuration against the limit; the data source settings are the only difference.
    # The targets: SQLite 1.3, PostgreSQL 1.1 with declared cursors and 1.2 with the driver's
    # defaults; none yet for MariaDB.
    LIMIT='^(limit/|driver)'
    run "SQLite, StepAPI=1, WAL (recommended)" sqlite "$INI_SQLITE_STEP" --memory=0 \
        --limit-target=1.3 --benchmark_filter="$LIMIT" "$@"
    # The same with the near pages read on the caller's thread, as the viewer reads them.
    run "SQLite, StepAPI=1, WAL, pages on the caller's thread" sqlite "$INI_SQLITE_STEP" \
        --memory=0 --caller-pages=1 --limit-target=1.3 --benchmark_filter='^limit/' "$@"
    run "PostgreSQL, UseDeclareFetch=1, Fetch=100 (recommended)" postgresql "$INI_PG_DECLARE" \
        --memory=0 --limit-target=1.1 --benchmark_filter="$LIMIT" "$@"
    run "PostgreSQL, UseDeclareFetch=0 (driver default)" postgresql "$INI_PG_DEFAULT" --memory=0 \
        --limit-target=1.2 --benchmark_filter="$LIMIT" "$@"
    if [ "$MARIADB_OK" = 1 ]; then
        run "MariaDB" mariadb "$INI_MARIADB" --memory=0 --benchmark_filter="$LIMIT" "$@"
    fi
fi
# Ten views in one process against ten processes of one view, in the system's zone; on SQLite
# also with SQLite's memory statistics off, which the process owner can choose.
run "SQLite, StepAPI=1" sqlite "$INI_SQLITE_STEP" --scale=10 --scale-seconds=2
run "SQLite, StepAPI=1" sqlite "$INI_SQLITE_STEP" --scale=10 --scale-seconds=2 --sqlite-memstatus=0
run "PostgreSQL, UseDeclareFetch=1" postgresql "$INI_PG_DECLARE" --scale=10 --scale-seconds=2
# Deletes of large selections, each engine on a scratch database of its own.
"${PSQL[@]}" -d postgres -tAc "select 1 from pg_database where datname='delbench'" | grep -q 1 ||
    "${PSQL[@]}" -d postgres -c "create database delbench"
{
    echo
    echo "## Deletes of large selections (200,000 jobs, one report row each; one call)"
    echo
    echo "| Engine | Selection | Median | Slowest | Repetitions |"
    echo "|---|---|---|---|---|"
} >>"$RESULTS"
run_deletes() {  # run_deletes <label> <engine> <schema> <ini dir>
    log "deletes: $1"
    ODBCSYSINI=$4 ODBCINI=$4/odbc.ini HISTVIEW_CONFIG=$DATA/no-config.toml \
        "$BUILD/bench/delete_bench" "$ROOT/schema/$3" "$2" --label="$1" --table="$RESULTS"
}
run_deletes "SQLite" sqlite sqlite.sql \
    "$(write_ini sqlite-deletes "Driver=$ODBCDIR/libsqlite3odbc.so" "Database=$DATA/sqlite/deletes.db")"
PG_DELETES=("${PG_DSN[@]}")
PG_DELETES[3]="Database=delbench"
run_deletes "PostgreSQL" postgresql postgresql.sql "$(write_ini pg-deletes "${PG_DELETES[@]}")"
log "done in $((SECONDS - total)) s; tables in $RESULTS"

# The pages against the limit in the shape of the issue's table: per configuration and page size
# the ranges over the two histories and the three depths, the worst case and the targets; then
# library/limit per depth. Every figure is a median; the ratios are medians of per-repetition
# ratios, each reader warmed just before its timed read, the order shuffled per repetition.
{
    echo
    echo "Pages against the limit (bound columns, one block fetch, the release) and the raw read (SQLGetData per column):"
    echo
    echo "| configuration | rows | limit us | raw us | library us | library/limit | worst library/limit (case) | target |"
    echo "|---|---:|---|---|---|---|---|---|"
    awk -F'\t' '
        function lo(a, b) { return (a == "" || b < a) ? b : a }
        function hi(a, b) { return (a == "" || b > a) ? b : a }
        $1 == "#scale" { next }
        { key = $1 SUBSEP $4; if (!(key in order)) { order[key] = ++n; names[n] = key }
          limLo[key] = lo(limLo[key], $9); limHi[key] = hi(limHi[key], $9)
          rawLo[key] = lo(rawLo[key], $10); rawHi[key] = hi(rawHi[key], $10)
          libLo[key] = lo(libLo[key], $8); libHi[key] = hi(libHi[key], $8)
          rLo[key] = lo(rLo[key], $5)
          if ($5 > worst[key] || !(key in worst)) { worst[key] = $5; worstCase[key] = $2 " " $3 }
          target[key] = $7
          if ($7 > 0) { cases[key]++; if ($5 <= $7) within[key]++ } }
        END { for (i = 1; i <= n; i++) { k = names[i]; split(k, p, SUBSEP)
                verdict = cases[k] ? sprintf("<= %.2f: %d of %d cases within", target[k], within[k], cases[k]) : "none"
                printf "| %s | %d | %.0f-%.0f | %.0f-%.0f | %.0f-%.0f | %.2f-%.2f | %.2f (%s) | %s |\n", p[1], p[2],
                    limLo[k], limHi[k], rawLo[k], rawHi[k], libLo[k], libHi[k], rLo[k], worst[k], worst[k], worstCase[k], verdict } }
    ' "$SUMMARY"
    echo
    echo "library/limit per depth (job history / request history):"
    echo
    echo "| configuration | rows | top | middle | end | worst |"
    echo "|---|---:|---|---|---|---:|"
    awk -F'\t' '
        $1 == "#scale" { next }
        { key = $1 SUBSEP $4; if (!(key in order)) { order[key] = ++n; names[n] = key }
          cell[key, $3, $2] = $5; if ($5 > worst[key]) worst[key] = $5 }
        END { for (i = 1; i <= n; i++) { k = names[i]; split(k, p, SUBSEP)
                printf "| %s | %d", p[1], p[2]
                split("top middle end", d, " ")
                for (j = 1; j <= 3; j++) printf " | %.2f / %.2f", cell[k, d[j], "job"], cell[k, d[j], "request"]
                printf " | %.2f |\n", worst[k] } }
    ' "$SUMMARY"
    echo
    echo "Ten views in one process against ten processes of one view each (pages per second, target >= 1.00):"
    echo
    echo "| configuration | processes | one process | ratio |"
    echo "|---|---:|---:|---:|"
    awk -F'\t' '$1 == "#scale" { printf "| %s | %.0f | %.0f | %.2f |\n", $2, $5, $6, $4 }' "$SUMMARY"
} | tee -a "$RESULTS"
