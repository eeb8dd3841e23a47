#!/usr/bin/env bash
# A private MariaDB server for one test run.
#   mariadb_server.sh start <dir>   create a data folder in a temporary folder, start mariadbd on a
#                                   free loopback port, and describe it in files under <dir>
#   mariadb_server.sh stop <dir>    stop that server and remove its data folder
#
# Files written under <dir> (read by tests/support/test_db.cpp):
#   port      the TCP port on 127.0.0.1
#   user      the database user (no password, every privilege, from 127.0.0.1 only)
#   cluster   the temporary folder of the server (data/, the socket, the pid and error log)
#   unavailable   instead of all the above when MariaDB cannot be used: the reason, one line.
#                 start still exits 0 then, and the MariaDB tests skip with that reason; with
#                 HISTVIEW_TEST_REQUIRE_SERVERS=1 (./run test, CI) start fails instead.
#
# As root the server runs as the "mysql" user, which owns the temporary folder. A server left by an
# earlier run with the same <dir> is stopped first.
set -uo pipefail

DB_USER=histview

SERVER_OWNER=mysql
SERVER_PRODUCT=MariaDB
# shellcheck source=server_common.sh
. "$(dirname "$0")/server_common.sh"

find_program() {
    local name
    for name in "$@"; do
        if command -v "$name" >/dev/null 2>&1; then
            command -v "$name"
            return 0
        fi
        [ -x "/usr/sbin/$name" ] && { echo "/usr/sbin/$name"; return 0; }
    done
    return 1
}

stop_server() {
    local cluster pid
    [ -f "$dir/cluster" ] || { rm -f "$dir/port" "$dir/user"; return 0; }
    cluster=$(cat "$dir/cluster")
    if [ -n "$cluster" ] && [ -f "$cluster/mariadbd.pid" ]; then
        pid=$(head -n 1 "$cluster/mariadbd.pid" 2>/dev/null || true)
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            # The data is thrown away: no clean shutdown needed.
            kill -KILL "$pid" 2>/dev/null || true
            for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        fi
    fi
    case "$cluster" in
        */histview-mariadb.*) rm -rf "$cluster" ;;
    esac
    rm -f "$dir/cluster" "$dir/port" "$dir/user"
}

# wait_ready <cluster> <pid>: 0 once the server answers on its socket, 1 when it died or took
# longer than 30 s.
wait_ready() {
    local cluster=$1 pid=$2
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || return 1
        if [ -S "$cluster/mariadbd.sock" ] &&
            "$client" --no-defaults -S "$cluster/mariadbd.sock" -u "$(id -un)" -e "select 1" >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

start_server() {
    local server install cluster port pid started=0
    mkdir -p "$dir" || exit 1
    stop_server
    rm -f "$dir/unavailable"

    server=$(find_program mariadbd mysqld) ||
        unavailable "the MariaDB server (mariadbd) is not installed"
    install=$(find_program mariadb-install-db mysql_install_db) ||
        unavailable "mariadb-install-db is not installed"
    client=$(find_program mariadb mysql) || unavailable "the MariaDB client (mariadb) is not installed"
    require_owner

    new_server_folder mariadb
    # The server's own temporary folder: bootstraps running at once in the shared /tmp have met
    # on their temporary tables' names there.
    mkdir -p "$cluster/tmp"
    chown "$(stat -c %U "$cluster")" "$cluster/tmp" 2>/dev/null || true

    if ! as_owner "$install" --no-defaults --datadir="$cluster/data" --tmpdir="$cluster/tmp" --skip-test-db \
        --skip-name-resolve --auth-root-authentication-method=socket \
        --auth-root-socket-user="$(id -un)" >"$cluster/install.log" 2>&1; then
        cat "$cluster/install.log" >&2
        echo "mariadb_server.sh: mariadb-install-db failed" >&2
        stop_server
        exit 1
    fi

    # Throw-away data: no flushing, a small buffer pool, no binary log or performance schema.
    for _ in 1 2 3 4 5; do
        port=$(pick_port)
        as_owner "$server" --no-defaults --datadir="$cluster/data" --tmpdir="$cluster/tmp" \
            --socket="$cluster/mariadbd.sock" \
            --port="$port" --bind-address=127.0.0.1 --pid-file="$cluster/mariadbd.pid" \
            --log-error="$cluster/server.log" --skip-name-resolve --skip-log-bin \
            --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --innodb-buffer-pool-size=128M \
            --performance-schema=OFF --max-connections=300 \
            --character-set-server=utf8mb4 --collation-server=utf8mb4_nopad_bin \
            >/dev/null 2>&1 </dev/null &
        pid=$!
        if wait_ready "$cluster" "$pid"; then
            started=1
            break
        fi
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null
    done
    if [ $started -ne 1 ]; then
        tail -n 20 "$cluster/server.log" >&2 2>/dev/null || true
        echo "mariadb_server.sh: the server did not start" >&2
        stop_server
        exit 1
    fi
    if ! "$client" --no-defaults -S "$cluster/mariadbd.sock" -u "$(id -un)" -e \
        "create user '$DB_USER'@'127.0.0.1'; grant all on *.* to '$DB_USER'@'127.0.0.1' with grant option;" >&2; then
        echo "mariadb_server.sh: cannot create the test user" >&2
        stop_server
        exit 1
    fi
    echo "$DB_USER" >"$dir/user"
    echo "$port" >"$dir/port"
    echo "mariadb_server.sh: $("$server" --version | head -n 1) on 127.0.0.1:$port" >&2
}

server_main
