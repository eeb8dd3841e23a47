#!/usr/bin/env bash
# A private three-node MariaDB Galera cluster on loopback for one test run.
#   galera_cluster.sh start <dir>   bootstrap node 1, join nodes 2 and 3 (state transfer by rsync),
#                                   each on free loopback ports, and describe them in <dir>
#   galera_cluster.sh stop <dir>    stop the nodes and remove their folders
#
# Files written under <dir>: port1 port2 port3 (the nodes' SQL ports on 127.0.0.1), pid1 pid2
# pid3 (the nodes' server processes, which the fail-over test stops), user (every privilege, from
# 127.0.0.1, no password), cluster (the temporary folder). Instead of these, "unavailable" with the
# reason when Galera cannot run here (start exits 0 and the tests skip; with
# HISTVIEW_TEST_REQUIRE_SERVERS=1 it fails).
set -uo pipefail

DB_USER=histview
SERVER_OWNER=mysql
SERVER_PRODUCT="MariaDB Galera"
# shellcheck source=server_common.sh
. "$(dirname "$0")/server_common.sh"

PROVIDER=/usr/lib/galera/libgalera_smm.so

find_program() {
    local name
    for name in "$@"; do
        command -v "$name" >/dev/null 2>&1 && { command -v "$name"; return 0; }
        [ -x "/usr/sbin/$name" ] && { echo "/usr/sbin/$name"; return 0; }
    done
    return 1
}

stop_server() {
    local cluster pid n
    [ -f "$dir/cluster" ] || { rm -f "$dir"/port? "$dir/port" "$dir"/pid? "$dir/user"; return 0; }
    cluster=$(cat "$dir/cluster")
    # The servers by their own pid files (under root $dir/pid<n> may still hold the runuser that
    # started one, and killing that would leave the server running).
    local pids=()
    for n in 1 2 3; do
        for pid in $(cat "$dir/pid$n" "$cluster/n$n/pid" 2>/dev/null || true); do
            kill -KILL "$pid" 2>/dev/null && pids+=("$pid")
        done
    done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    done
    case "$cluster" in
        */histview-galera.*) rm -rf "$cluster" ;;
    esac
    rm -f "$dir/cluster" "$dir"/port? "$dir/port" "$dir"/pid? "$dir/user"
}

# wait_synced <n> <pid>: 0 once node n answers and reports itself synced with the cluster.
wait_synced() {
    local n=$1 pid=$2 state
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || return 1
        state=$("$client" --no-defaults -S "$cluster/n$n/sock" -u "$(id -un)" -N -B -e \
            "show status like 'wsrep_local_state_comment'" 2>/dev/null | cut -f2)
        [ "$state" = Synced ] && return 0
        sleep 0.1
    done
    return 1
}

start_node() {  # start_node <n> [--wsrep-new-cluster]
    local n=$1 base
    base=$cluster/n$n
    as_owner "$server" --no-defaults --datadir="$base/data" --tmpdir="$base/tmp" \
        --socket="$base/sock" --port="${SQL[$n]}" --bind-address=127.0.0.1 \
        --pid-file="$base/pid" --log-error="$base/server.log" --skip-name-resolve \
        --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --innodb-buffer-pool-size=64M \
        --performance-schema=OFF --character-set-server=utf8mb4 --collation-server=utf8mb4_nopad_bin \
        --binlog-format=ROW --innodb-autoinc-lock-mode=2 --default-storage-engine=InnoDB \
        --wsrep-on=ON --wsrep-provider="$PROVIDER" --wsrep-cluster-name=histview \
        --wsrep-cluster-address="gcomm://127.0.0.1:${GC[1]},127.0.0.1:${GC[2]},127.0.0.1:${GC[3]}" \
        --wsrep-node-address="127.0.0.1:${GC[$n]}" --wsrep-node-incoming-address="127.0.0.1:${SQL[$n]}" \
        --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:${GC[$n]};ist.recv_addr=127.0.0.1:${IST[$n]};gcache.size=32M" \
        --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:${SST[$n]}" \
        --wsrep-slave-threads=2 ${2:+"$2"} >/dev/null 2>&1 </dev/null &
    PID[$n]=$!
    echo "${PID[$n]}" >"$dir/pid$n"
}

# pick_ports: four distinct free ports per node (SQL, group communication, IST, state transfer).
pick_ports() {
    local n p used=" "
    for n in 1 2 3; do
        for kind in SQL GC IST SST; do
            p=$(pick_port)
            while [[ "$used" == *" $p "* ]]; do p=$(pick_port); done
            used="$used$p "
            eval "${kind}[$n]=$p"
        done
    done
}

# kill_nodes: ends the nodes of a failed attempt and empties their data folders.
kill_nodes() {
    local n pid
    for n in 1 2 3; do
        pid=$(head -n 1 "$cluster/n$n/pid" 2>/dev/null || true)
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
        [ -n "${PID[$n]:-}" ] && kill -KILL "${PID[$n]}" 2>/dev/null
    done
    for n in 1 2 3; do
        [ -n "${PID[$n]:-}" ] && wait "${PID[$n]}" 2>/dev/null
        rm -rf "$cluster/n$n/data" "$cluster/n$n/pid" "$cluster/n$n/sock"
    done
}

# start_nodes: one attempt at the whole cluster on fresh ports; 1 with the reason in $why.
start_nodes() {
    local n
    pick_ports
    as_owner cp -a "$cluster/seed" "$cluster/n1/data"
    for n in 2 3; do as_owner mkdir -p "$cluster/n$n/data"; done
    start_node 1 --wsrep-new-cluster
    if ! wait_synced 1 "${PID[1]}"; then
        why="the first Galera node did not start"
        return 1
    fi
    "$client" --no-defaults -S "$cluster/n1/sock" -u "$(id -un)" -e \
        "create user '$DB_USER'@'127.0.0.1'; grant all on *.* to '$DB_USER'@'127.0.0.1' with grant option;" >&2 ||
        { why="cannot create the test user"; return 1; }
    # The joiners one after the other: each takes the state from a synced donor.
    for n in 2 3; do
        start_node "$n"
        if ! wait_synced "$n" "${PID[$n]}"; then
            why="Galera node $n did not join"
            return 1
        fi
    done
    return 0
}

start_server() {
    local install n attempt started=0 why=""
    mkdir -p "$dir" || exit 1
    stop_server
    rm -f "$dir/unavailable"
    [ -f "$PROVIDER" ] || unavailable "the Galera library (galera-4) is not installed"
    server=$(find_program mariadbd mysqld) || unavailable "the MariaDB server is not installed"
    install=$(find_program mariadb-install-db mysql_install_db) || unavailable "mariadb-install-db is not installed"
    client=$(find_program mariadb mysql) || unavailable "the MariaDB client is not installed"
    command -v rsync >/dev/null 2>&1 || unavailable "rsync (the state transfer) is not installed"
    require_owner
    new_server_folder galera

    declare -g -a SQL GC IST SST PID
    for n in 1 2 3; do mkdir -p "$cluster/n$n/tmp"; done
    chown -R "$(stat -c %U "$cluster")" "$cluster" 2>/dev/null || true
    if ! as_owner "$install" --no-defaults --datadir="$cluster/seed" --tmpdir="$cluster/n1/tmp" \
        --skip-test-db --skip-name-resolve --auth-root-authentication-method=socket \
        --auth-root-socket-user="$(id -un)" >"$cluster/install.log" 2>&1; then
        cat "$cluster/install.log" >&2
        stop_server
        exit 1
    fi
    # A port another server took between the pick and the bind fails an attempt: three of them.
    for attempt in 1 2 3; do
        if start_nodes; then
            started=1
            break
        fi
        echo "galera_cluster.sh: attempt $attempt: $why" >&2
        for n in 1 2 3; do tail -n 5 "$cluster/n$n/server.log" >&2 2>/dev/null; done
        kill_nodes
    done
    if [ $started -ne 1 ]; then
        stop_server
        unavailable "$why here (see above)"
    fi
    for n in 1 2 3; do
        echo "${SQL[$n]}" >"$dir/port$n"
        # The server's own process (under root the one started above is runuser).
        head -n 1 "$cluster/n$n/pid" >"$dir/pid$n"
    done
    # The test support makes and drops its databases on node 3; the tests stop node 1.
    echo "${SQL[3]}" >"$dir/port"
    echo "$DB_USER" >"$dir/user"
    echo "galera_cluster.sh: three Galera nodes on 127.0.0.1:${SQL[1]},${SQL[2]},${SQL[3]}" >&2
}

server_main
