#!/usr/bin/env bash
# Starts, breaks and mends a throwaway PostgreSQL cluster for the failover tests: a primary and a
# hot standby on this machine, with synchronous replication, the clients on loopback TCP (so that
# network faults can be made) and the replication on each server's Unix socket.
#
#   scripts/postgres_cluster.sh start                 starts one and prints its folder
#   scripts/postgres_cluster.sh stop FOLDER           stops both servers, removes the folder
#   scripts/postgres_cluster.sh setup STATE           CTest's fixture: starts one and writes
#                                                     STATE/folder and STATE/conninfo
#   scripts/postgres_cluster.sh cleanup STATE         stops the cluster STATE records, and deletes
#                                                     the nftables tables listed in STATE/nft
#   scripts/postgres_cluster.sh primary FOLDER        prints the node (a or b) that takes writes
#   scripts/postgres_cluster.sh port FOLDER NODE      prints NODE's TCP port
#   scripts/postgres_cluster.sh promote FOLDER NODE   promotes the standby NODE, which then waits
#                                                     for no synchronous standby
#   scripts/postgres_cluster.sh halt FOLDER NODE HOW  stops NODE: HOW is fast (graceful),
#                                                     immediate (pg_ctl -m immediate) or kill
#                                                     (SIGKILL of the postmaster and its children)
#   scripts/postgres_cluster.sh resume FOLDER NODE    starts NODE again as it was
#   scripts/postgres_cluster.sh rebuild FOLDER NODE   makes the stopped NODE a standby of the
#                                                     other (pg_rewind, else pg_basebackup),
#                                                     starts it and makes it the synchronous one
#   scripts/postgres_cluster.sh replay FOLDER NODE pause|resume
#                                                     pauses or resumes the standby NODE's replay
#                                                     (it still receives and keeps the WAL)
#   scripts/postgres_cluster.sh detach FOLDER NODE    the standby NODE stops streaming and the
#                                                     primary stops waiting for it: asynchronous
#                                                     replication with a standby that falls
#                                                     behind by every commit from now on, until
#                                                     NODE is rebuilt
#
# Logins over TCP take a password (SCRAM): a random one made at start for the caller's role,
# kept in FOLDER/pgpass (mode 0600), which the connection string names as its passfile, and
# handed to psql on its standard input; nothing else can log in over TCP. The connection string is
# "host=127.0.0.1,127.0.0.1 port=A,B dbname=service_test passfile=FOLDER/pgpass". Ports are
# chosen free at start. setup exits with 77 (skipped) where PostgreSQL's server programs are not
# installed. Run as root, the servers run as the `postgres` user. Every command that starts a
# server removes what it made when it fails; the fixture's cleanup runs however the tests end.
set -euo pipefail

readonly skipped=77
readonly database=service_test

usage() {
  echo "usage: $0 start | stop FOLDER | setup STATE | cleanup STATE | primary FOLDER |" \
    "port FOLDER NODE | promote FOLDER NODE | halt FOLDER NODE fast|immediate|kill |" \
    "resume FOLDER NODE | rebuild FOLDER NODE | replay FOLDER NODE pause|resume |" \
    "detach FOLDER NODE" >&2
  exit 2
}

if ((EUID == 0)); then
  as_server() { runuser -u postgres -- "$@"; }
else
  as_server() { "$@"; }
fi

now_ms() { echo $(($(date +%s%N) / 1000000)); }

server_bindir() {
  local bindir
  bindir=$(pg_config --bindir 2>/dev/null) || return 0
  if [[ -x $bindir/initdb && -x $bindir/pg_ctl && -x $bindir/postgres &&
    -x $bindir/pg_basebackup && -x $bindir/pg_rewind ]]; then
    echo "$bindir"
  fi
}

# Refuses a folder that `start` did not make, so that a damaged state file cannot name another.
require_folder() {
  if [[ $(basename -- "$1") != service-cluster.?????? || ! -d $1 ]]; then
    echo "$0: not a cluster folder: $1" >&2
    exit 1
  fi
}

require_node() {
  if [[ $1 != a && $1 != b ]]; then
    echo "$0: no node $1 (the nodes are a and b)" >&2
    exit 2
  fi
}

other() { if [[ $1 == a ]]; then echo b; else echo a; fi; }
port_of() { awk -v node="$2" '$1 == node { print $2 }' "$1/ports"; }

# psql as the server's user on NODE's socket, reading SQL from standard input.
sql() {
  local folder=$1 node=$2
  as_server "$bindir/psql" -h "$folder/$node" -p "$(port_of "$folder" "$node")" -d postgres \
    -qAtX -v ON_ERROR_STOP=1
}

# Starts NODE's server with the cluster's settings; false when it does not come up.
launch() {
  local folder=$1 node=$2 port
  port=$(port_of "$folder" "$node")
  # pg_ctl hands its -o to a shell on one line.
  local settings=(-c listen_addresses=127.0.0.1 -c "port=$port" -k "$folder/$node"
    -c "cluster_name=$node")
  as_server "$bindir/pg_ctl" start -D "$folder/$node/data" -w -t 60 -l "$folder/$node/server.log" \
    -o "${settings[*]}" >/dev/null
}

# SIGKILL of NODE's postmaster and its children, and a wait until none runs. A zombie counts as
# gone: whoever inherited it may not reap it, and its lock files are then removed, since a
# process that is only a zombie holds nothing.
kill_node() {
  local folder=$1 node=$2 pid children waited=0
  [[ -f $folder/$node/data/postmaster.pid ]] || return 0
  pid=$(head -n 1 "$folder/$node/data/postmaster.pid")
  children=$(ps -o pid= --ppid "$pid" || true)
  # shellcheck disable=SC2086 # the children are a list of numbers
  kill -KILL "$pid" $children 2>/dev/null || true
  for process in $pid $children; do
    while [[ -e /proc/$process && $(awk '/^State:/ { print $2 }' "/proc/$process/status" \
      2>/dev/null) != Z ]]; do
      ((waited++ < 3000)) || { echo "$0: process $process outlived SIGKILL" >&2; return 1; }
      sleep 0.01
    done
  done
  rm -f -- "$folder/$node/data/postmaster.pid" "$folder/$node"/.s.PGSQL.*
}

halt() {
  local folder=$1 node=$2 how=$3
  case $how in
    kill) kill_node "$folder" "$node" ;;
    fast | immediate)
      as_server "$bindir/pg_ctl" stop -D "$folder/$node/data" -m "$how" -w -t 60 >/dev/null ;;
    *) usage ;;
  esac
}

# Prints the node that is out of recovery and running, or fails.
primary() {
  local folder=$1 node
  for node in a b; do
    if [[ -f $folder/$node/data/postmaster.pid ]] &&
      [[ $(sql "$folder" "$node" <<<"SELECT pg_is_in_recovery()" 2>/dev/null) == f ]]; then
      echo "$node"
      return 0
    fi
  done
  echo "$0: no node of $folder takes writes" >&2
  return 1
}

# Waits until the standby NODE streams from its primary, then makes it the primary's
# synchronous standby: from then on a commit on the primary returns only once NODE has it.
make_synchronous() {
  local folder=$1 node=$2 source waited=0
  source=$(other "$node")
  until [[ $(sql "$folder" "$source" <<<"SELECT count(*) FROM pg_stat_replication
      WHERE application_name = '$node' AND state = 'streaming'") == 1 ]]; do
    ((waited++ < 600)) || { echo "$0: $node does not stream from $source" >&2; return 1; }
    sleep 0.1
  done
  sql "$folder" "$source" <<<"ALTER SYSTEM SET synchronous_standby_names = '$node'" >/dev/null
  sql "$folder" "$source" <<<"SELECT pg_reload_conf()" >/dev/null
}

# The connection string of NODE's replication, over its primary's socket with a peer login.
replication_conninfo() {
  local folder=$1 node=$2 source
  source=$(other "$node")
  echo "host=$folder/$source port=$(port_of "$folder" "$source") user=postgres" \
    "application_name=$node"
}

# Makes NODE, a copy of the other node, its standby: neither pg_basebackup nor pg_rewind keeps
# the standby's own name in the connection string they write, so it is written here.
follow_other() {
  local folder=$1 node=$2
  as_server sed -i '/^primary_conninfo/d' "$folder/$node/data/postgresql.auto.conf"
  echo "primary_conninfo = '$(replication_conninfo "$folder" "$node")'" |
    as_server tee -a "$folder/$node/data/postgresql.auto.conf" >/dev/null
  as_server touch "$folder/$node/data/standby.signal"
}

# Makes NODE a copy of the other node by pg_basebackup, ready to start as its standby.
copy_from_other() {
  local folder=$1 node=$2
  rm -rf -- "${folder:?}/$node/data"
  as_server "$bindir/pg_basebackup" -D "$folder/$node/data" -R -X stream -c fast --no-sync \
    -d "$(replication_conninfo "$folder" "$node")" >>"$folder/$node.rebuild.log" 2>&1
}

rebuild() {
  local folder=$1 node=$2 began
  began=$(now_ms)
  if [[ -f $folder/$node/data/postmaster.pid ]]; then
    echo "$0: $node is running; halt it first" >&2
    return 1
  fi
  # pg_rewind needs the data checksums initdb set, and the source's CHECKPOINT after its
  # promotion to see the new timeline; it leaves the target as a standby of the source with -R; it fails on a node that never diverged
  # in a way it can mend, which pg_basebackup then copies whole.
  sql "$folder" "$(other "$node")" <<<"CHECKPOINT" >/dev/null
  if ! as_server "$bindir/pg_rewind" -D "$folder/$node/data" -R --no-sync \
    --source-server="$(replication_conninfo "$folder" "$node") dbname=postgres" \
    >>"$folder/$node.rebuild.log" 2>&1; then
    copy_from_other "$folder" "$node"
  fi
  follow_other "$folder" "$node"
  launch "$folder" "$node"
  sql "$folder" "$node" <<<"ALTER SYSTEM SET synchronous_standby_names = ''" >/dev/null
  make_synchronous "$folder" "$node"
  echo "node $node rebuilt as the standby of $(other "$node") in $(($(now_ms) - began)) ms" >&2
}

promote() {
  local folder=$1 node=$2
  # The new primary has no standby until the old one is rebuilt: it must not wait for one.
  sql "$folder" "$node" <<<"ALTER SYSTEM SET synchronous_standby_names = ''" >/dev/null
  sql "$folder" "$node" <<<"SELECT pg_reload_conf()" >/dev/null
  as_server "$bindir/pg_ctl" promote -D "$folder/$node/data" -w -t 60 >/dev/null
}

replay() {
  local folder=$1 node=$2 how=$3
  case $how in
    pause) sql "$folder" "$node" <<<"SELECT pg_wal_replay_pause()" >/dev/null ;;
    resume) sql "$folder" "$node" <<<"SELECT pg_wal_replay_resume()" >/dev/null ;;
    *) usage ;;
  esac
}

# The primary first stops waiting for NODE, so that no commit hangs; then NODE's WAL receiver
# goes (an empty primary_conninfo starts none), and the primary's sender with it.
detach() {
  local folder=$1 node=$2 source waited=0
  source=$(other "$node")
  sql "$folder" "$source" <<<"ALTER SYSTEM SET synchronous_standby_names = ''" >/dev/null
  sql "$folder" "$source" <<<"SELECT pg_reload_conf()" >/dev/null
  sql "$folder" "$node" <<<"ALTER SYSTEM SET primary_conninfo = ''" >/dev/null
  sql "$folder" "$node" <<<"SELECT pg_reload_conf()" >/dev/null
  until [[ $(sql "$folder" "$source" <<<"SELECT count(*) FROM pg_stat_replication
      WHERE application_name = '$node'") == 0 ]]; do
    ((waited++ < 600)) || { echo "$0: $node still streams from $source" >&2; return 1; }
    sleep 0.1
  done
}

# Stops both servers and removes the folder.
stop() {
  local folder=$1 began node
  began=$(now_ms)
  [[ -e $folder ]] || return 0  # removed already, by the start that failed
  require_folder "$folder"
  for node in a b; do
    if [[ -f $folder/$node/data/postmaster.pid ]]; then
      as_server "$bindir/pg_ctl" stop -D "$folder/$node/data" -m immediate -w >/dev/null 2>&1 ||
        kill_node "$folder" "$node" || true
    fi
  done
  rm -rf -- "$folder"
  echo "PostgreSQL cluster stopped and its folder removed in $(($(now_ms) - began)) ms" >&2
}

# Starts NODE on a TCP port of loopback that nothing listens on, and records it in FOLDER/ports.
# Another program may take the port between the look and the server's bind; then another is
# tried.
launch_on_free_port() {
  local folder=$1 node=$2 port
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    if ss -Htln "sport = :$port" | grep -q . || [[ $port == $(port_of "$folder" "$(other "$node")") ]]; then
      continue
    fi
    { grep -v "^$node " "$folder/ports" || true; echo "$node $port"; } >"$folder/ports.new"
    mv -- "$folder/ports.new" "$folder/ports"
    if launch "$folder" "$node"; then
      return 0
    fi
  done
  cat "$folder/$node/server.log" >&2
  return 1
}

# Starts a cluster and sets `folder` to its folder; with STATE, records the folder in
# STATE/folder first, so that a cleanup finds it even if this script is killed before it ends.
# Runs in the script's own shell (never in a $(...)), so that its traps see the signals.
start() {
  local state=${1:-} caller began password node
  caller=$(id -un)
  began=$(now_ms)
  folder=$(mktemp -d "${TMPDIR:-/tmp}/service-cluster.XXXXXX")
  if [[ -n $state ]]; then
    printf '%s\n' "$folder" >"$state/folder"
  fi
  # Anything that fails or interrupts it from here removes the folder and whatever runs in it.
  trap 'stop "$folder" 2>/dev/null || true' ERR
  trap 'stop "$folder" 2>/dev/null || true; exit 1' INT TERM
  touch "$folder/ports"
  chmod 0711 "$folder"  # the servers' user reaches its own folders in it, and lists nothing
  for node in a b; do
    mkdir -m 0700 "$folder/$node"
    if ((EUID == 0)); then chown postgres: "$folder/$node"; fi
  done
  as_server "$bindir/initdb" -D "$folder/a/data" -U postgres --auth-local=peer \
    --auth-host=scram-sha-256 --data-checksums -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$folder/a/initdb.log" 2>&1 ||
    { cat "$folder/a/initdb.log" >&2; false; }
  # The settings both nodes share, in the file that pg_basebackup and pg_rewind copy, and that
  # pg_rewind's own run of the server reads: wal_keep_size keeps the WAL back to the point where
  # the nodes diverged, which pg_rewind needs on both.
  printf '%s\n' "max_connections = 100" "wal_level = replica" "max_wal_senders = 4" \
    "hot_standby = on" "wal_keep_size = '256MB'" "synchronous_commit = on" |
    as_server tee -a "$folder/a/data/postgresql.conf" >/dev/null
  launch_on_free_port "$folder" a
  password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  (umask 077 && printf '127.0.0.1:*:*:%s:%s\n' "$caller" "$password" >"$folder/pgpass")
  # The password goes to psql on its standard input, never on a command line.
  if [[ $caller != postgres ]]; then
    sql "$folder" a <<<"CREATE ROLE \"$caller\" LOGIN CREATEDB PASSWORD '$password'" >/dev/null
  else
    sql "$folder" a <<<"ALTER ROLE postgres PASSWORD '$password'" >/dev/null
  fi
  sql "$folder" a <<<"CREATE DATABASE $database OWNER \"$caller\"" >/dev/null
  copy_from_other "$folder" b
  follow_other "$folder" b
  launch_on_free_port "$folder" b
  make_synchronous "$folder" b
  trap - ERR INT TERM
  echo "PostgreSQL cluster $("$bindir/postgres" --version | awk '{print $3}') started on" \
    "127.0.0.1 ports $(port_of "$folder" a) (primary) and $(port_of "$folder" b) (standby)" \
    "in $(($(now_ms) - began)) ms" >&2
}

conninfo_of() {
  local folder=$1
  printf 'host=127.0.0.1,127.0.0.1 port=%s,%s dbname=%s passfile=%s\n' \
    "$(port_of "$folder" a)" "$(port_of "$folder" b)" "$database" "$folder/pgpass"
}

cleanup() {
  local state=$1 table
  if [[ -f $state/nft ]]; then
    while read -r table; do
      [[ $table =~ ^service_failover_[0-9]+$ ]] || continue
      nft delete table inet "$table" 2>/dev/null || true
    done <"$state/nft"
  fi
  if [[ -f $state/folder ]]; then
    stop "$(<"$state/folder")"
  fi
  rm -f -- "$state/folder" "$state/conninfo" "$state/nft"
}

setup() {
  local state=$1
  cleanup "$state"
  if [[ -z $bindir ]]; then
    echo "PostgreSQL's server programs are not installed (initdb, pg_ctl, postgres," \
      "pg_basebackup, pg_rewind), so the failover tests skip"
    exit "$skipped"
  fi
  mkdir -p -- "$state"
  start "$state"
  conninfo_of "$folder" >"$state/conninfo"
}

bindir=$(server_bindir)
if [[ -z $bindir && ${1:-} != setup && ${1:-} != cleanup ]]; then
  echo "$0: PostgreSQL's server programs are not installed" >&2
  exit 1
fi

case $#:${1:-} in
  1:start) start && echo "$folder" ;;
  2:stop) stop "$2" ;;
  2:setup) setup "$2" ;;
  2:cleanup) cleanup "$2" ;;
  2:primary) require_folder "$2"; primary "$2" ;;
  3:port) require_folder "$2"; require_node "$3"; port_of "$2" "$3" ;;
  3:promote) require_folder "$2"; require_node "$3"; promote "$2" "$3" ;;
  4:halt) require_folder "$2"; require_node "$3"; halt "$2" "$3" "$4" ;;
  3:resume) require_folder "$2"; require_node "$3"; launch "$2" "$3" ;;
  3:rebuild) require_folder "$2"; require_node "$3"; rebuild "$2" "$3" ;;
  4:replay) require_folder "$2"; require_node "$3"; replay "$2" "$3" "$4" ;;
  3:detach) require_folder "$2"; require_node "$3"; detach "$2" "$3" ;;
  *) usage ;;
esac
