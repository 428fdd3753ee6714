#!/usr/bin/env bash
# Starts and stops the PostgreSQL server of the Windows ODBC tests, on the Linux side (the tests
# run under wine, whose odbc32 hands their calls to the host's driver manager).
#
#   postgres-fixture.sh start STATE   a fresh cluster in a new temporary folder, on 127.0.0.1 and
#                                     a free port; STATE/connection gets its connection string
#   postgres-fixture.sh stop STATE    stops it (fast, then killed) and removes its folder
#
# A Windows test cannot stop the Linux server itself: it writes STATE/stop-request (or
# STATE/start-request) and the watcher below stops the server (or starts it again on the same
# folder and port), then answers with STATE/stop-done (STATE/start-done).
#
# As root the server runs as the unprivileged "postgres" user, which it requires. A watcher stops
# it too when the ctest that started it ends without its cleanup step (killed, interrupted).
set -euo pipefail
action=${1:?usage: postgres-fixture.sh start|stop STATE}
state=${2:?usage: postgres-fixture.sh start|stop STATE}

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bin" ] && [ -x "$bin/pg_ctl" ] || { echo "postgres-fixture: PostgreSQL is not installed" >&2; exit 1; }
as_server() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

stop() {
    # The watcher, unless this is the watcher itself stopping the server.
    if [ -f "$state/watcher" ] && [ "$(cat "$state/watcher")" != "$$" ]; then
        kill "$(cat "$state/watcher")" 2>/dev/null || true
    fi
    rm -f "$state/watcher"
    [ -f "$state/folder" ] || return 0
    local folder pid
    folder=$(cat "$state/folder")
    if [ -f "$folder/data/postmaster.pid" ]; then
        pid=$(head -n 1 "$folder/data/postmaster.pid")
        as_server "$bin/pg_ctl" -D "$folder/data" -m fast -w -t 60 stop >/dev/null 2>&1 ||
            kill -9 "$pid" 2>/dev/null || true
    fi
    rm -rf "$folder" "$state/folder" "$state/connection" "$state/port" "$state"/*-request \
        "$state"/*-done
}

case $action in
start)
    stop
    mkdir -p "$state"
    rm -f "$state/requests.log"
    folder=$(mktemp -d /tmp/reflash-odbc-XXXXXX)
    echo "$folder" >"$state/folder"
    # A failed start leaves nothing running.
    trap 'cat "$state"/*.log >&2 2>/dev/null; stop' ERR
    [ "$(id -u)" -ne 0 ] || chown postgres: "$folder"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    as_server "$bin/initdb" -D "$folder/data" -A trust -U reflash -E UTF8 --no-locale >"$state/initdb.log" 2>&1
    as_server "$bin/pg_ctl" -D "$folder/data" -o "-c listen_addresses=127.0.0.1 -p $port -k $folder" \
        -l "$folder/server.log" -w -t 60 start >"$state/pg_ctl.log" 2>&1
    as_server "$bin/createdb" -h "$folder" -p "$port" -U reflash records
    echo "$port" >"$state/port"
    echo "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$port;Database=records;Uid=reflash;" >"$state/connection"
    # The watcher: once ctest (this script's parent) is gone, it becomes this script's stop.
    # In a session of its own, so that a Ctrl+C to ctest's process group does not end it first;
    # it writes its own process id (setsid may fork).
    setsid bash "$(realpath "$0")" watch "$state" "$PPID" </dev/null >/dev/null 2>&1 &
    for _ in $(seq 50); do [ -s "$state/watcher" ] && break; sleep 0.1; done
    ;;
watch)
    parent=${3:?usage: postgres-fixture.sh watch STATE PARENT}
    echo $$ >"$state/watcher"
    folder=$(cat "$state/folder")
    port=$(cat "$state/port")
    while kill -0 "$parent" 2>/dev/null; do
        if [ -f "$state/stop-request" ]; then
            rm -f "$state/stop-request"
            as_server "$bin/pg_ctl" -D "$folder/data" -m fast -w -t 60 stop >>"$state/requests.log" 2>&1 || true
            touch "$state/stop-done"
        fi
        if [ -f "$state/start-request" ]; then
            rm -f "$state/start-request"
            as_server "$bin/pg_ctl" -D "$folder/data" -o "-c listen_addresses=127.0.0.1 -p $port -k $folder" \
                -l "$folder/server.log" -w -t 60 start >>"$state/requests.log" 2>&1 || true
            touch "$state/start-done"
        fi
        sleep 0.1
    done
    exec bash "$(realpath "$0")" stop "$state"
    ;;
stop) stop ;;
*) echo "usage: postgres-fixture.sh start|stop STATE" >&2; exit 2 ;;
esac
