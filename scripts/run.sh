#!/usr/bin/env bash
# From a fresh clone to a working server: installs what is missing, builds, brings up the local
# Slurm cluster when no Slurm controller answers, puts the sample applications in place, starts
# the server and prints how to reach it. A second run reuses all of it. Started as root, it runs
# the server as the system user hxbserver (HXB_RUN_USER), created when missing.
#   scripts/run.sh              build in ./build, serve in the foreground (Ctrl-C stops it)
#   scripts/run.sh --detach     leave the server running in the background and return
# Environment:
#   BUILD_DIR       build directory (default ./build); the server runs in place from it
#   HXB_NO_BUILD=1  use the server already built in BUILD_DIR as it is
#   HXB_RUN_USER    the user the server runs as when started as root (default hxbserver)
# Further arguments go to the server unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

BUILD_DIR=${BUILD_DIR:-build}
DETACH=0
if [ "${1:-}" = "--detach" ]; then
    DETACH=1
    shift
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
say() { printf 'run: %s\n' "$*" >&2; }

# --- packages and build ---------------------------------------------------------------------
scripts/install-deps.sh
if [ "${HXB_NO_BUILD:-0}" != "1" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$BUILD_DIR" -j "$(nproc)" --target hxbserver
fi
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
CONFIG=$BUILD_DIR/hxbconfig.ini
if [ ! -f "$CONFIG" ]; then
    cp server/hxbconfig.ini "$CONFIG"
    say "created $CONFIG"
fi

# The value of KEY in [SECTION] of the configuration, or DEFAULT.
config_value() {
    local value
    value=$(awk -F= -v s="[$1]" -v k="$2" '
        /^\[/ { in_s = ($0 == s) }
        in_s && $1 ~ "^[ \t]*" k "[ \t]*$" { sub(/^[^=]*=[ \t]*/, ""); v = $0 }
        END { print v }' "$CONFIG")
    echo "${value:-$3}"
}
PORT=$(config_value Core port 5170)
DATA_DIR=$(config_value Core datadir "$BUILD_DIR/bin/data/")
URL="http://127.0.0.1:$PORT"

# --- Slurm ----------------------------------------------------------------------------------
if command -v scontrol >/dev/null && scontrol ping 2>/dev/null | grep -q 'is UP'; then
    say "Slurm controller answers: $(scontrol ping 2>/dev/null | grep 'is UP' | head -n 1 | sed 's/^ *//')"
else
    say "no Slurm controller answers, starting the local single-node cluster"
    $SUDO scripts/local-slurm.sh start
fi

# --- sample applications --------------------------------------------------------------------
scripts/install-samples.sh samples/scripts "${DATA_DIR%/}/scripts"

# --- an unprivileged user for the server and its jobs ---------------------------------------
# Started as root, the server (and so every job it hands to Slurm) runs as a system user of its
# own, which owns the data directory, the log directory and the database, and nothing else.
RUN_AS=()
if [ "$(id -u)" -eq 0 ]; then
    RUN_USER=${HXB_RUN_USER:-hxbserver}
    if ! getent passwd "$RUN_USER" >/dev/null; then
        getent group "$RUN_USER" >/dev/null || groupadd --system "$RUN_USER"
        useradd --system --gid "$RUN_USER" --home-dir /nonexistent --no-create-home \
            --shell /usr/sbin/nologin --comment "hxbserver job server" "$RUN_USER"
        say "created the system user $RUN_USER: the server and its jobs run as it"
    fi
    LOG_ROOT=$(config_value Core logpath "$BUILD_DIR/bin")
    mkdir -p "$DATA_DIR" "$LOG_ROOT/logs"
    chown -R "$RUN_USER:$RUN_USER" "$DATA_DIR" "$LOG_ROOT/logs"
    # SQLite keeps its database and journal beside the executable by default: the user may add
    # files there but, with the sticky bit, not replace root's.
    chown "root:$RUN_USER" "$BUILD_DIR/bin"
    chmod 1775 "$BUILD_DIR/bin"
    if [ "$(config_value DB type 0)" = 0 ]; then
        DB_FILE=$(config_value DB name db.sqlite)
        case "$DB_FILE" in /*) ;; *) DB_FILE=$BUILD_DIR/bin/$DB_FILE ;; esac
        for f in "$DB_FILE" "$DB_FILE-journal" "$DB_FILE-wal" "$DB_FILE-shm"; do
            if [ -e "$f" ]; then chown "$RUN_USER:$RUN_USER" "$f"; fi
        done
    fi
    RUN_AS=(setpriv --reuid="$RUN_USER" --regid="$RUN_USER" --init-groups --)
    if ! "${RUN_AS[@]}" test -x "$BUILD_DIR/bin/hxbserver" -a -w "$DATA_DIR"; then
        say "error: the user $RUN_USER cannot reach $BUILD_DIR/bin/hxbserver or write $DATA_DIR;"
        say "       put the build where other users can read it (not below a private home directory)"
        exit 1
    fi
fi

# --- server ---------------------------------------------------------------------------------
PID_FILE=$BUILD_DIR/hxbserver.pid
alive() { curl -fsS -m 2 -o /dev/null "$URL/alive" 2>/dev/null; }
our_server_pid() {
    local pid
    [ -s "$PID_FILE" ] || return 1
    pid=$(cat "$PID_FILE")
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$BUILD_DIR/bin/hxbserver" ] || return 1
    echo "$pid"
}

print_welcome() {
    local client="$SRC/scripts/hxb-submit --user admin --password tansy"
    [ "$PORT" = 5170 ] || client="$client --server $URL"
    cat <<EOF

hxbserver is running: $URL   (pid $1, log $2)
  Browser:     $URL/   first log-in: admin / tansy (change that password at once)
  Try a job:   $client --app hello.sh --arg "$(id -un)"
  Follow one:  $client --app progress.sh --arg 30 --follow
  Plain XML-RPC, the application list:
    python3 -c 'import xmlrpc.client as x; print(x.ServerProxy("http://admin:tansy@127.0.0.1:$PORT/RPC2").sshResourceManager.getActiveApplications(1))'
EOF
}

if pid=$(our_server_pid) && alive; then
    say "the server from $BUILD_DIR is already running"
    print_welcome "$pid" "$(config_value Core logpath "$BUILD_DIR/bin")/logs/log.html"
    exit 0
fi
if alive; then
    say "error: something else already answers on $URL; set another Core/port in $CONFIG"
    exit 1
fi

LOG=$(config_value Core logpath "$BUILD_DIR/bin")/logs/log.html
cd "$BUILD_DIR"
if [ $DETACH -eq 1 ]; then
    CONSOLE=$BUILD_DIR/hxbserver.out
    nohup "${RUN_AS[@]}" ./bin/hxbserver "$@" </dev/null >"$CONSOLE" 2>&1 &
else
    "${RUN_AS[@]}" ./bin/hxbserver "$@" </dev/null &
fi
SERVER_PID=$!
echo "$SERVER_PID" >"$PID_FILE"
if [ $DETACH -eq 0 ]; then
    trap 'kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; rm -f "$PID_FILE"; exit 0' INT TERM
fi

for _ in $(seq 1 150); do
    alive && break
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then
        say "error: the server exited at start-up; see ${CONSOLE:-the output above} and $LOG"
        rm -f "$PID_FILE"
        exit 1
    fi
    sleep 0.2
done
if ! alive; then
    say "error: the server does not answer $URL/alive after 30 s; see $LOG"
    exit 1
fi
print_welcome "$SERVER_PID" "$LOG"
if [ $DETACH -eq 1 ]; then
    echo "  Console:     $CONSOLE   stop with: kill $SERVER_PID"
    exit 0
fi
echo "  Stop with Ctrl-C."
echo
wait "$SERVER_PID"
