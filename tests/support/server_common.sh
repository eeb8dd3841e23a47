# The steps of a private test server that do not depend on its engine, sourced by pg_server.sh,
# mariadb_server.sh and pg_standby.sh with the script's own arguments (start|stop <dir>), which it
# reads into cmd and dir. The sourcing script sets first SERVER_OWNER, the system user that runs
# the server when the script runs as root, and SERVER_PRODUCT, the engine's name for messages; it
# defines start_server and stop_server and ends with server_main.

SERVER_SCRIPT=$(basename "$0")

usage() {
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
}

[ $# -eq 2 ] || usage
cmd=$1
dir=$2

# as_owner <cmd...>: runs a command as the owner of the server's folder.
as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        if command -v runuser >/dev/null 2>&1; then
            runuser -u "$SERVER_OWNER" -- "$@"
        else
            su -s /bin/sh "$SERVER_OWNER" -c "$(printf '%q ' "$@")"
        fi
    else
        "$@"
    fi
}

# servers_required: whether a server that cannot be used fails the run (HISTVIEW_TEST_REQUIRE_SERVERS=1,
# as ./run test and CI set it) rather than letting its tests skip.
servers_required() {
    [ "${HISTVIEW_TEST_REQUIRE_SERVERS:-0}" = 1 ]
}

# unavailable <reason>: records why the engine cannot be used and ends the script: with success, so
# that its tests skip, or, when servers are required, with failure, so that the run fails.
unavailable() {
    mkdir -p "$dir"
    echo "$1" >"$dir/unavailable"
    if servers_required; then
        echo "$SERVER_SCRIPT: $SERVER_PRODUCT cannot be used, and HISTVIEW_TEST_REQUIRE_SERVERS=1: $1" >&2
        exit 1
    fi
    echo "$SERVER_SCRIPT: $SERVER_PRODUCT tests will be skipped: $1" >&2
    exit 0
}

# require_owner: run as root, the server needs the owner's account to run as.
require_owner() {
    if [ "$(id -u)" -eq 0 ] && ! id "$SERVER_OWNER" >/dev/null 2>&1; then
        unavailable "running as root, but there is no '$SERVER_OWNER' user to run the server as"
    fi
}

# new_server_folder <tag>: makes the server's private temporary folder histview-<tag>.XXXXXX (mode
# 700, the owner's) into cluster and records it in <dir>/cluster, where stop_server finds it.
new_server_folder() {
    cluster=$(mktemp -d "${TMPDIR:-/tmp}/histview-$1.XXXXXX") || exit 1
    chmod 700 "$cluster"
    [ "$(id -u)" -eq 0 ] && chown "$SERVER_OWNER": "$cluster"
    echo "$cluster" >"$dir/cluster"
}

# A port in the dynamic range that nothing listens on right now; the server start retries with
# another one if it loses the race.
pick_port() {
    local port
    for _ in $(seq 50); do
        port=$((20000 + RANDOM % 40000))
        if command -v ss >/dev/null 2>&1; then
            ss -Hltn "sport = :$port" 2>/dev/null | grep -q . && continue
        elif (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            continue
        fi
        echo "$port"
        return 0
    done
    echo $((20000 + RANDOM % 40000))
}

# Runs the script's command; a stop also forgets why the engine was unavailable.
server_main() {
    case "$cmd" in
        start) start_server ;;
        stop) stop_server; rm -f "$dir/unavailable" ;;
        *) usage ;;
    esac
}
