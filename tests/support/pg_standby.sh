#!/usr/bin/env bash
# A private PostgreSQL primary with a streaming hot standby, for the tests of viewers on standbys.
#   pg_standby.sh start <dir>   start a primary (pg_server.sh start <dir>/primary), create the
#                               database "hvstandby" with the history tables on it, clone it with
#                               pg_basebackup -R and start the clone as a hot standby on another
#                               free loopback port
#   pg_standby.sh stop <dir>    stop both and remove their clusters
#
# Files under <dir>: primary/ as pg_server.sh writes it (port, user, cluster, bindir); standby_port;
# database; or unavailable (one line: why) when the pair cannot be started, so the tests skip (or,
# with HISTVIEW_TEST_REQUIRE_SERVERS=1, start fails).
# Every step is bounded in time.
set -uo pipefail

SERVER_OWNER=postgres
SERVER_PRODUCT=standby
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=server_common.sh
. "$here/server_common.sh"
DB=hvstandby

# As the shared one, but a pair half started is stopped too.
unavailable() {
    echo "$1" >"$dir/unavailable"
    stop_server
    if servers_required; then
        echo "pg_standby.sh: the standby pair cannot be used, and HISTVIEW_TEST_REQUIRE_SERVERS=1: $1" >&2
        exit 1
    fi
    echo "pg_standby.sh: standby tests will be skipped: $1" >&2
    exit 0
}

stop_server() {
    local cluster bindir
    cluster=$(cat "$dir/primary/cluster" 2>/dev/null || true)
    bindir=$(cat "$dir/primary/bindir" 2>/dev/null || true)
    if [ -n "$cluster" ] && [ -d "$cluster/standby" ] && [ -x "$bindir/pg_ctl" ]; then
        as_owner "$bindir/pg_ctl" stop -D "$cluster/standby" -m immediate -w -t 10 >/dev/null 2>&1 || true
    fi
    "$here/pg_server.sh" stop "$dir/primary" >/dev/null 2>&1
    rm -f "$dir/standby_port" "$dir/database"
}

start_server() {
    mkdir -p "$dir" || exit 1
    stop_server
    rm -f "$dir/unavailable"
    HISTVIEW_TEST_REQUIRE_SERVERS=0 "$here/pg_server.sh" start "$dir/primary" ||
        unavailable "the primary did not start"
    [ -f "$dir/primary/unavailable" ] && unavailable "$(cat "$dir/primary/unavailable")"
    local cluster bindir port user sport
    cluster=$(cat "$dir/primary/cluster")
    bindir=$(cat "$dir/primary/bindir")
    port=$(cat "$dir/primary/port")
    user=$(cat "$dir/primary/user")
    local psql=(timeout 30 "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U "$user")
    "${psql[@]}" -d postgres -c "create database $DB encoding 'UTF8' template template0" >/dev/null &&
        "${psql[@]}" -d "$DB" -f "$here/../../schema/postgresql.sql" >/dev/null ||
        unavailable "the history tables could not be created on the primary"
    as_owner timeout 60 "$bindir/pg_basebackup" -h 127.0.0.1 -p "$port" -U "$user" \
        -D "$cluster/standby" -R -X stream -c fast >"$cluster/basebackup.log" 2>&1 ||
        unavailable "pg_basebackup failed: $(tail -n 1 "$cluster/basebackup.log")"
    as_owner sh -c "printf '%s\n' \"unix_socket_directories = '$cluster/standby'\" 'hot_standby = on' \
        >>'$cluster/standby/postgresql.conf'"
    local started=0
    for _ in 1 2 3 4 5; do
        sport=$(pick_port)
        if as_owner "$bindir/pg_ctl" start -D "$cluster/standby" -l "$cluster/standby.log" -w -t 30 \
            -o "-p $sport" >/dev/null 2>&1; then
            started=1
            break
        fi
    done
    [ $started -eq 1 ] || unavailable "the standby did not start: $(tail -n 1 "$cluster/standby.log" 2>/dev/null)"
    # The standby answers once it has caught up with the primary's creation of the tables.
    for _ in $(seq 100); do
        if timeout 5 "$bindir/psql" -X -q -h 127.0.0.1 -p "$sport" -U "$user" -d "$DB" -tAc \
            "select count(*) from AgentSS0_12JOBHISTORY" >/dev/null 2>&1; then
            echo "$sport" >"$dir/standby_port"
            echo "$DB" >"$dir/database"
            echo "pg_standby.sh: primary on 127.0.0.1:$port, standby on 127.0.0.1:$sport" >&2
            return 0
        fi
        sleep 0.1
    done
    unavailable "the standby did not answer within 10 s"
}

server_main
