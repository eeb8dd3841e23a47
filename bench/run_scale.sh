#!/usr/bin/env bash
# The figures of large installations: bench/run_scale.sh <build-dir> [--sizes=1M,10M] [--seconds=S]
#
# Starts a private PostgreSQL primary with a streaming hot standby on loopback
# (tests/support/pg_standby.sh), fills the job history with server-side SQL (generate_series), and
# runs scale_bench:
#   1. per history size: a page at a random depth, a reload and a first open (median, p99);
#   2. at the smallest size: a viewer on the standby while a writer adds 1,000 jobs/s on the
#      primary (page times, replay lag, a delete through the primary until the standby shows it);
#   3. at the largest size: 1 to 100 views in one process and the same views in ten processes
#      (and 50 processes of one view; 10 and 50 views in one process sharing their connections,
#      and 50 with at most 10 on each connection),
#      pages/s, medians, p99 and the connections they hold.
# Writes the tables to <build-dir>/scale-results.md and prints them. Everything is removed after.
# The default run (1M and 10M jobs) stays well under 20 minutes on two cores; --sizes=1M,10M,100M
# is the long run (about 15 GB of disk and an hour of generation).
set -euo pipefail

BUILD=$(cd "${1:?usage: run_scale.sh <build-dir> [--sizes=LIST] [--seconds=S]}" && pwd)
shift
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZES=1M,10M
SECONDS_PER_RUN=8
for arg in "$@"; do
    case "$arg" in
        --sizes=*) SIZES=${arg#--sizes=} ;;
        --seconds=*) SECONDS_PER_RUN=${arg#--seconds=} ;;
        *) echo "run_scale.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done
BENCH=$BUILD/bench/scale_bench
RESULTS=$BUILD/scale-results.md
WORK=$(mktemp -d "${TMPDIR:-/tmp}/histview-scale.XXXXXX")
PAIR=$WORK/pair
log() { printf '== %s (%d s)\n' "$*" "$SECONDS" >&2; }

cleanup() {
    "$ROOT/tests/support/pg_standby.sh" stop "$PAIR" >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

# Room for 100 views of three connections each in one run, and a cache for ten million jobs.
# Commits wait for their WAL to be written, as on a product's server, so that replay lag and the
# time a delete takes to reach the standby are the server's, not a delayed WAL writer's; the
# test server's fsync = off stays (loopback figures, not disk figures).
export HISTVIEW_PG_CONF="synchronous_commit = on
max_connections = 500
shared_buffers = 512MB
max_wal_size = 2GB
checkpoint_timeout = 30min
wal_compression = on"
log "starting a primary and a standby"
"$ROOT/tests/support/pg_standby.sh" start "$PAIR"
[ -f "$PAIR/unavailable" ] && { echo "run_scale.sh: $(cat "$PAIR/unavailable")" >&2; exit 1; }
PGBIN=$(cat "$PAIR/primary/bindir")
PORT=$(cat "$PAIR/primary/port")
SPORT=$(cat "$PAIR/standby_port")
PGUSER_NAME=$(cat "$PAIR/primary/user")
DB=$(cat "$PAIR/database")
CLUSTER=$(cat "$PAIR/primary/cluster")
PSQL=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PORT" -U "$PGUSER_NAME" -d "$DB")

# The data sources, drivers named by path.
DRIVER=$( (ls /usr/lib/*/odbc/psqlodbcw.so /usr/lib/odbc/psqlodbcw.so 2>/dev/null || true) | head -n 1)
[ -n "$DRIVER" ] || { echo "run_scale.sh: psqlodbcw.so not found" >&2; exit 1; }
mkdir -p "$WORK/odbc"
: >"$WORK/odbc/odbcinst.ini"
section() {  # section <name> <port>
    printf '[%s]\nDriver = %s\nServername = 127.0.0.1\nPort = %s\nDatabase = %s\nUsername = %s\n' \
        "$1" "$DRIVER" "$2" "$DB" "$PGUSER_NAME"
    printf 'SSLmode = disable\nUseDeclareFetch = 1\nFetch = 100\nDebug = 0\nCommLog = 0\n\n'
}
{ section QRNReportsDB "$PORT"; section HvPrimary "$PORT"; section HvStandby "$SPORT"; } >"$WORK/odbc/odbc.ini"
export ODBCSYSINI=$WORK/odbc ODBCINI=$WORK/odbc/odbc.ini
export HISTVIEW_CONFIG=$WORK/primary.toml  # missing: every view uses QRNReportsDB, the primary
cat >"$WORK/standby.toml" <<EOF
[subsystems.AgentSS0_12]
[[subsystems.AgentSS0_12.databases]]
dsn = "HvStandby"
type = "JobHistory"
write_dsn = "HvPrimary"
[[subsystems.AgentSS0_12.databases]]
dsn = "HvStandby"
type = "RequestHistory"
write_dsn = "HvPrimary"
[[subsystems.AgentSS0_12.databases]]
dsn = "HvStandby"
type = "App_Report_Field"
EOF

count_of() {  # 1M -> 1000000
    case "$1" in
        *M) echo $((${1%M} * 1000000)) ;;
        *K) echo $((${1%K} * 1000)) ;;
        *) echo "$1" ;;
    esac
}

# Jobs [from, to) as the benchmark rows: numbers with gaps, a start every 3 s from 2020.
generate() {
    "${PSQL[@]}" -c "insert into AgentSS0_12JOBHISTORY select 1000 + n + n / 3, 'App' || (n % 50),
        'L' || (n % 100), n, case when n % 10 = 0 then 'E' || (n % 7) end,
        timestamp '2020-01-01' + n * interval '3 second',
        timestamp '2020-01-01' + n * interval '3 second' + interval '1 minute',
        'R' || n, 'u' || (n % 20), 'h' || (n % 5), n % 3, 'job ' || n
        from generate_series($1, $2 - 1) n" -c "vacuum analyze AgentSS0_12JOBHISTORY"
}

wait_replayed() {
    local lsn
    lsn=$("${PSQL[@]}" -tAc "select pg_current_wal_lsn()")
    for _ in $(seq 1200); do
        [ "$("${PSQL[@]}" -tAc "select coalesce(bool_and(replay_lsn >= '$lsn'), false) from pg_stat_replication")" = t ] && return 0
        sleep 0.25
    done
    echo "run_scale.sh: the standby did not catch up" >&2
    return 1
}

connections() { "$BENCH" count --dsn=HvPrimary; }

# Medians and p99 of latency files, and the number of pages in them.
summarise() {  # summarise <seconds> <files...>
    local secs=$1
    shift
    cat "$@" | sort -g | awk -v s="$secs" '{ v[NR] = $1 } END {
        if (NR == 0) { print "0 0 0"; exit }
        p50 = v[int(NR * 0.5) + 1]; i99 = int(NR * 0.99) + 1; if (i99 > NR) i99 = NR
        printf "%.0f %.2f %.2f\n", NR / s, p50, v[i99] }'
}

SIZE_ROWS=()
STANDBY_ROW=""
VIEW_ROWS=()
done_rows=0
IFS=, read -r -a SIZE_LIST <<<"$SIZES"
first=1
for size in "${SIZE_LIST[@]}"; do
    n=$(count_of "$size")
    log "generating jobs up to $size"
    generate "$done_rows" "$n"
    done_rows=$n
    log "first opens, reloads and pages at $size"
    out=$("$BENCH" sizes --reps=7 --pages=300)
    SIZE_ROWS+=("$size $out")
    if [ $first -eq 1 ]; then
        first=0
        log "a viewer on the standby with a writer on the primary"
        wait_replayed
        generated_max=$("${PSQL[@]}" -tAc "select max(JOB_NUMBER) from AgentSS0_12JOBHISTORY")
        STANDBY_ROW=$(HISTVIEW_CONFIG=$WORK/standby.toml "$BENCH" standby --seconds=$((SECONDS_PER_RUN * 2)) \
            --writer-dsn=HvPrimary --rate=1000)
        log "standby: $STANDBY_ROW"
        # The writer's jobs go again, so that the history grows in the same pattern.
        "${PSQL[@]}" -c "delete from AgentSS0_12JOBHISTORY where JOB_NUMBER > $generated_max"
        # The standby is not needed for the larger sizes; it would only replay their generation.
        if [ "$(id -u)" -eq 0 ]; then
            runuser -u postgres -- "$PGBIN/pg_ctl" stop -D "$CLUSTER/standby" -m fast -w >/dev/null
        else
            "$PGBIN/pg_ctl" stop -D "$CLUSTER/standby" -m fast -w >/dev/null
        fi
    fi
done

# N views paging at random: in one process, in ten processes of N/10, in N processes of one.
run_views() {  # run_views <label> <views> <processes> [env... | --bench-option...]
    local label=$1 views=$2 procs=$3
    shift 3
    local envs=() opts=() a
    for a in "$@"; do
        case "$a" in --*) opts+=("$a") ;; *) envs+=("$a") ;; esac
    done
    local per=$((views / procs)) start pids=() held
    rm -f "$WORK"/lat.* "$WORK"/ready.* "$WORK/go"
    for p in $(seq "$procs"); do
        env "${envs[@]}" "$BENCH" views --views="$per" --seconds="$SECONDS_PER_RUN" \
            --ready="$WORK/ready.$p" --go="$WORK/go" --out="$WORK/lat.$p" "${opts[@]}" >/dev/null &
        pids+=($!)
    done
    # The window opens when every process has loaded its views (each reload counts the history).
    while [ "$(find "$WORK" -maxdepth 1 -name 'ready.*' | wc -l)" -lt "$procs" ]; do
        local gone=0
        for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || gone=1; done
        [ $gone -eq 0 ] || break  # a process failed before its window; its wait reports it
        sleep 0.2
    done
    start=$(($(date +%s%3N) + 500))
    echo "$start" >"$WORK/go.tmp" && mv "$WORK/go.tmp" "$WORK/go"
    sleep $((SECONDS_PER_RUN / 2 + 1))
    held=$(connections)
    local failed=0
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    [ $failed -eq 0 ] || echo "run_scale.sh: a views run reported failed pages ($label)" >&2
    VIEW_ROWS+=("$label $views $procs $held $(summarise "$SECONDS_PER_RUN" "$WORK"/lat.*)")
}
largest=${SIZE_LIST[${#SIZE_LIST[@]} - 1]}
for views in 1 10 50 100; do
    log "$views views in one process ($largest jobs)"
    run_views "one process" "$views" 1
    if [ "$views" -ge 10 ]; then
        log "$views views in ten processes"
        run_views "ten processes" "$views" 10
    fi
    if [ "$views" -eq 50 ]; then
        log "50 views in 50 processes"
        run_views "one view per process" 50 50
    fi
    if [ "$views" -eq 10 ] || [ "$views" -eq 50 ]; then
        log "$views views in one process sharing their connections"
        run_views "one process, shared connections" "$views" 1 --share=1
    fi
    if [ "$views" -eq 50 ]; then
        log "50 views in one process, at most 10 on each shared connection"
        run_views "one process, 10 views per shared connection" 50 1 --share=1 --share-views=10
    fi
done
log "10 views in one process, TZ=UTC"
run_views "one process, TZ=UTC" 10 1 TZ=UTC

{
    echo "# histview at scale"
    echo
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
    echo "- machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "- $("$PGBIN/postgres" --version), psqlODBC UseDeclareFetch=1 Fetch=100, loopback; pages of 20 jobs"
    echo "- total run time: $SECONDS s"
    echo
    echo "## One view, per history size (ms)"
    echo
    echo "| jobs | page at a random depth, median | p99 | reload, median | p99 | first open, median | p99 |"
    echo "|---|---|---|---|---|---|---|"
    field() { sed "s/.* $1=\\([^ ]*\\).*/\\1/" <<<" $2"; }
    for row in "${SIZE_ROWS[@]}"; do
        size=${row%% *}
        page=$(field page "$row")
        reload=$(field reload "$row")
        open=$(field open "$row")
        echo "| $size | ${page%,*} | ${page#*,} | ${reload%,*} | ${reload#*,} | ${open%,*} | ${open#*,} |"
    done
    echo
    echo "Reloads with SetCountInBackground(1): the first page, the pages asked at random depths"
    echo "while the count runs on its own connection, and the time from the reload to WM_TOTAL_DONE."
    echo
    echo "| jobs | reload's first page, median | p99 | pages during the count, median | p99 | pages | total after, median | page after a 60 ms pause, median |"
    echo "|---|---|---|---|---|---|---|---|"
    for row in "${SIZE_ROWS[@]}"; do
        size=${row%% *}
        bg=$(field bgreload "$row")
        during=$(field during "$row")
        counted=$(field counted "$row")
        rest=${during#*,}
        idle=$(field idlepage "$row")
        echo "| $size | ${bg%,*} | ${bg#*,} | ${during%%,*} | ${rest%,*} | ${rest#*,} | $counted | ${idle%,*} |"
    done
    echo
    echo "## Many views, $largest jobs, random pages for $SECONDS_PER_RUN s"
    echo
    echo "| where | views | processes | server connections held | pages/s | median ms | p99 ms |"
    echo "|---|---|---|---|---|---|---|"
    for row in "${VIEW_ROWS[@]}"; do
        # label words, then views procs held pages/s p50 p99
        read -r -a f <<<"$row"
        k=${#f[@]}
        label=${f[*]:0:k-6}
        echo "| $label | ${f[k-6]} | ${f[k-5]} | ${f[k-4]} | ${f[k-3]} | ${f[k-2]} | ${f[k-1]} |"
    done
    echo
    echo "## A viewer on the standby, ${SIZE_LIST[0]} jobs, writer on the primary"
    echo
    echo '```'
    echo "$STANDBY_ROW"
    echo '```'
    echo
    echo "written_per_s: jobs the writer added per second; page and reload: median,p99 ms on the"
    echo "standby; lag: the primary's replay_lag, median,max ms; delete_visible: ms from a delete of"
    echo "100 jobs through the view (sent to the primary) until the standby no longer shows them."
} >"$RESULTS"
cat "$RESULTS"
log "done; tables in $RESULTS"
