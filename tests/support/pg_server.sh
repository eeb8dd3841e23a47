#!/usr/bin/env bash
# A private PostgreSQL server for one test run.
#   pg_server.sh start <dir>   initialise a cluster in a temporary folder, start it on a free
#                              loopback port, and describe it in files under <dir>
#   pg_server.sh stop <dir>    stop that server and remove its cluster
#
# Files written under <dir> (read by tests/support/test_db.cpp):
#   port      the TCP port on 127.0.0.1
#   user      the database user (trust authentication, superuser of the cluster)
#   cluster   the temporary folder of the cluster (data/, the socket, server.log)
#   bindir    the PostgreSQL programs used
#   unavailable   instead of all the above when PostgreSQL cannot be used: the reason, one line.
#                 start still exits 0 then, and the PostgreSQL tests skip with that reason; with
#                 HISTVIEW_TEST_REQUIRE_SERVERS=1 (./run test, CI) start fails instead.
#
# As root the cluster belongs to the "postgres" user and the server runs as that user (PostgreSQL
# refuses to run as root). A server left by an earlier run with the same <dir> is stopped first.
# HISTVIEW_PG_CONF, when set, holds postgresql.conf lines appended to the test settings.
set -uo pipefail

PG_USER=histview

SERVER_OWNER=postgres
SERVER_PRODUCT=PostgreSQL
# shellcheck source=server_common.sh
. "$(dirname "$0")/server_common.sh"

find_bindir() {
    local cand
    if [ -n "${HISTVIEW_PG_BINDIR:-}" ] && [ -x "$HISTVIEW_PG_BINDIR/initdb" ]; then
        echo "$HISTVIEW_PG_BINDIR"
        return 0
    fi
    for cand in /usr/lib/postgresql/15/bin $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -rV); do
        if [ -x "$cand/initdb" ] && [ -x "$cand/pg_ctl" ]; then
            echo "$cand"
            return 0
        fi
    done
    if command -v pg_config >/dev/null 2>&1; then
        cand=$(pg_config --bindir 2>/dev/null)
        if [ -n "$cand" ] && [ -x "$cand/initdb" ] && [ -x "$cand/pg_ctl" ]; then
            echo "$cand"
            return 0
        fi
    fi
    return 1
}

stop_server() {
    local cluster bindir pid
    [ -f "$dir/cluster" ] || { rm -f "$dir/port" "$dir/user" "$dir/bindir"; return 0; }
    cluster=$(cat "$dir/cluster")
    bindir=$(cat "$dir/bindir" 2>/dev/null || true)
    if [ -n "$cluster" ] && [ -d "$cluster/data" ]; then
        if [ -n "$bindir" ] && [ -x "$bindir/pg_ctl" ]; then
            as_owner "$bindir/pg_ctl" stop -D "$cluster/data" -m immediate -w -t 10 >/dev/null 2>&1 || true
        fi
        # A server that pg_ctl could not stop (a broken cluster, a changed binary path).
        if [ -f "$cluster/data/postmaster.pid" ]; then
            pid=$(head -n 1 "$cluster/data/postmaster.pid" 2>/dev/null || true)
            if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
                kill -QUIT "$pid" 2>/dev/null || true
                for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
                kill -KILL "$pid" 2>/dev/null || true
            fi
        fi
    fi
    case "$cluster" in
        */histview-pg.*) rm -rf "$cluster" ;;
    esac
    rm -f "$dir/cluster" "$dir/port" "$dir/user" "$dir/bindir"
}

start_server() {
    local bindir cluster port started=0
    mkdir -p "$dir" || exit 1
    stop_server
    rm -f "$dir/unavailable"

    bindir=$(find_bindir) || unavailable "the PostgreSQL server programs (initdb, pg_ctl) are not installed"
    require_owner

    new_server_folder pg
    echo "$bindir" >"$dir/bindir"

    if ! as_owner "$bindir/initdb" -D "$cluster/data" -U "$PG_USER" --auth=trust -E UTF8 --locale=C \
        --no-sync >"$cluster/initdb.log" 2>&1; then
        cat "$cluster/initdb.log" >&2
        echo "pg_server.sh: initdb failed" >&2
        stop_server
        exit 1
    fi
    cat >>"$cluster/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$cluster'
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 16MB
max_connections = 100
max_wal_size = 256MB
log_min_messages = warning
logging_collector = off
EOF
    # Settings of a caller's own (the scale run's larger buffers and connection limit); later
    # lines win.
    [ -n "${HISTVIEW_PG_CONF:-}" ] && printf '%s\n' "$HISTVIEW_PG_CONF" >>"$cluster/data/postgresql.conf"

    for _ in 1 2 3 4 5; do
        port=$(pick_port)
        if as_owner "$bindir/pg_ctl" start -D "$cluster/data" -l "$cluster/server.log" -w -t 30 \
            -o "-p $port" >/dev/null 2>&1; then
            started=1
            break
        fi
    done
    if [ $started -ne 1 ]; then
        tail -n 20 "$cluster/server.log" >&2 2>/dev/null || true
        echo "pg_server.sh: the server did not start" >&2
        stop_server
        exit 1
    fi
    echo "$PG_USER" >"$dir/user"
    echo "$port" >"$dir/port"
    echo "pg_server.sh: $("$bindir/postgres" -V) on 127.0.0.1:$port" >&2
}

server_main
