#!/usr/bin/env bash
# A private PgBouncer in transaction mode in front of the test run's PostgreSQL server.
#   pgbouncer.sh start <dir> <pg-dir>   start pgbouncer on a free loopback port for the server that
#                                       pg_server.sh described in <pg-dir>; describe it in <dir>
#   pgbouncer.sh restart <dir>          stop it and start it again on the same port (the pooler
#                                       restart a view must live through)
#   pgbouncer.sh stop <dir>             stop it and remove its folder
#
# Files written under <dir>: port (the pooler's port on 127.0.0.1), user (the server's test user),
# folder (the pooler's configuration, log and pid). Any database name is passed on to the server.
# Instead of these, "unavailable" with the reason when pgbouncer or the server cannot be used
# (start then exits 0 and the pooler tests skip; with HISTVIEW_TEST_REQUIRE_SERVERS=1 it fails).
# HISTVIEW_PGBOUNCER_POOL_SIZE (server connections per database and user, default 5) and
# HISTVIEW_PGBOUNCER_MAX_CLIENTS (default 200) size it for a benchmark.
set -uo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start <dir> <pg-dir> | restart|stop <dir>" >&2; exit 2; }

unavailable() {
    mkdir -p "$dir"
    echo "$1" >"$dir/unavailable"
    if [ "${HISTVIEW_TEST_REQUIRE_SERVERS:-0}" = 1 ]; then
        echo "pgbouncer.sh: PgBouncer cannot be used, and HISTVIEW_TEST_REQUIRE_SERVERS=1: $1" >&2
        exit 1
    fi
    echo "pgbouncer.sh: the pooler tests will be skipped: $1" >&2
    exit 0
}

# The pooler runs as the server's owner when the script runs as root: pgbouncer refuses root.
as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

pooler_pid() {
    [ -f "$dir/folder" ] && head -n 1 "$(cat "$dir/folder")/pgbouncer.pid" 2>/dev/null
}

stop_pooler() {
    local pid
    pid=$(pooler_pid || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -INT "$pid" 2>/dev/null || true  # immediate shutdown
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -KILL "$pid" 2>/dev/null || true
    fi
}

# run_pooler: starts pgbouncer on $(cat port) and waits until it accepts connections.
run_pooler() {
    local folder port
    folder=$(cat "$dir/folder")
    port=$(cat "$dir/port")
    rm -f "$folder/pgbouncer.pid"
    as_owner pgbouncer -d "$folder/pgbouncer.ini" >>"$folder/start.log" 2>&1 || return 1
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

start_pooler() {
    local pgdir=${3:-} bouncer folder port pgport user started=0
    mkdir -p "$dir" || exit 1
    stop_pooler
    [ -f "$dir/folder" ] && rm -rf "$(cat "$dir/folder")"
    rm -f "$dir/unavailable" "$dir/port" "$dir/user" "$dir/folder"
    bouncer=$(command -v pgbouncer || true)
    [ -n "$bouncer" ] || unavailable "pgbouncer is not installed"
    [ -n "$pgdir" ] && [ -f "$pgdir/port" ] || unavailable "no PostgreSQL test server in ${pgdir:-?}"
    pgport=$(cat "$pgdir/port")
    user=$(cat "$pgdir/user")
    folder=$(mktemp -d "${TMPDIR:-/tmp}/histview-pgbouncer.XXXXXX") || exit 1
    chmod 755 "$folder"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$folder"
    echo "$folder" >"$dir/folder"
    echo "$user" >"$dir/user"
    # The test server trusts loopback; so does the pooler, which passes the user on.
    echo "\"$user\" \"\"" >"$folder/users.txt"
    for _ in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        echo "$port" >"$dir/port"
        cat >"$folder/pgbouncer.ini" <<EOF
[databases]
* = host=127.0.0.1 port=$pgport
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = trust
auth_file = $folder/users.txt
pool_mode = transaction
default_pool_size = ${HISTVIEW_PGBOUNCER_POOL_SIZE:-5}
max_client_conn = ${HISTVIEW_PGBOUNCER_MAX_CLIENTS:-200}
server_reset_query =
ignore_startup_parameters = extra_float_digits
logfile = $folder/pgbouncer.log
pidfile = $folder/pgbouncer.pid
EOF
        [ "$(id -u)" -eq 0 ] && chown postgres: "$folder"/*
        if run_pooler; then
            started=1
            break
        fi
        stop_pooler
    done
    if [ $started -ne 1 ]; then
        tail -n 20 "$folder/pgbouncer.log" "$folder/start.log" >&2 2>/dev/null || true
        echo "pgbouncer.sh: pgbouncer did not start" >&2
        exit 1
    fi
    echo "pgbouncer.sh: $("$bouncer" --version | head -n 1) on 127.0.0.1:$port, transaction mode, for port $pgport" >&2
}

case "$cmd" in
    start) start_pooler "$@" ;;
    restart)
        stop_pooler
        run_pooler || { echo "pgbouncer.sh: pgbouncer did not start again" >&2; exit 1; }
        ;;
    stop)
        stop_pooler
        [ -f "$dir/folder" ] && case "$(cat "$dir/folder")" in */histview-pgbouncer.*) rm -rf "$(cat "$dir/folder")" ;; esac
        rm -f "$dir/port" "$dir/user" "$dir/folder" "$dir/unavailable"
        ;;
    *) echo "usage: $0 start <dir> <pg-dir> | restart|stop <dir>" >&2; exit 2 ;;
esac
