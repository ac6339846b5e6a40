#!/usr/bin/env bash
# Starts and stops throwaway PostgreSQL servers for the tests: initdb into a new temporary folder,
# a server that listens only on a Unix socket in that folder (no TCP port), and a database
# `service_test` owned by the caller's role, whose connection string is
# "host=FOLDER dbname=service_test".
#
#   scripts/postgres_server.sh start          starts one and prints its folder
#   scripts/postgres_server.sh stop FOLDER    stops it and removes the folder
#   scripts/postgres_server.sh setup STATE    CTest's fixture: starts one, unless
#                                             POSTGRES_TEST_CONNINFO names a server already, and
#                                             writes STATE/conninfo and STATE/folder
#   scripts/postgres_server.sh cleanup STATE  stops the server STATE records, if any, and keeps
#                                             its log as STATE/server.log
#
# The server logs every wait for a lock that lasts past a second (log_lock_waits), so that a
# test that hangs on one names the statements involved. The fixture's connection string gives a
# connection a minute to answer, not libpq's user's default: on two cores shared with a build
# and sanitized tests, a new session has been seen to take longer than 10 s, and no test of the
# shared server judges a server that is slow to answer.
#
# The folder is made by mktemp in TMPDIR (default /tmp), so that the socket's path stays within
# the ~107 bytes a Unix socket's name may have, however deep the build tree. setup exits with 77
# (which the fixture counts as skipped) where POSTGRES_TEST_CONNINFO is set or PostgreSQL's server
# programs are not installed; the tests then use that server or skip. Run as root (as CI is), the
# server runs as the `postgres` user, which initdb requires. Logins use peer authentication: the
# server takes the operating-system user as the role, so only the caller (and the server's own
# user) can log in; the folder is readable by the server's user alone.
set -euo pipefail

readonly skipped=77

usage() {
  echo "usage: $0 start | stop FOLDER | setup STATE | cleanup STATE" >&2
  exit 2
}

if ((EUID == 0)); then
  as_server() { runuser -u postgres -- "$@"; }
else
  as_server() { "$@"; }
fi

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The folder of PostgreSQL's server programs, or nothing where they are not installed.
server_bindir() {
  local bindir
  bindir=$(pg_config --bindir 2>/dev/null) || return 0
  if [[ -x $bindir/initdb && -x $bindir/pg_ctl && -x $bindir/postgres ]]; then
    echo "$bindir"
  fi
}

# Stops the server in `folder`, if one runs there, and removes the folder. Refuses a folder that
# `start` did not make, so that a damaged state file cannot name another.
stop() {
  local folder=$1 began bindir
  began=$(now_ms)
  if [[ $(basename -- "$folder") != service-postgres.?????? ]]; then
    echo "$0: not a server folder: $folder" >&2
    return 1
  fi
  [[ -d $folder ]] || return 0
  bindir=$(server_bindir)
  if [[ -n $bindir && -f $folder/data/postmaster.pid ]]; then
    as_server "$bindir/pg_ctl" stop -D "$folder/data" -m fast -w >/dev/null 2>&1 ||
      as_server "$bindir/pg_ctl" stop -D "$folder/data" -m immediate -w >/dev/null 2>&1 || true
  fi
  rm -rf -- "$folder"
  echo "PostgreSQL stopped and its folder removed in $(($(now_ms) - began)) ms" >&2
}

# Removes the folder of a server that failed to start, and fails.
abandon() {
  stop "$1" 2>/dev/null || true
  exit 1
}

# Starts a server and prints its folder; on a failure removes what it made and says why.
start() {
  local bindir caller folder began
  bindir=$(server_bindir)
  if [[ -z $bindir ]]; then
    echo "$0: PostgreSQL's server programs are not installed (initdb, pg_ctl, postgres)" >&2
    return 1
  fi
  caller=$(id -un)
  began=$(now_ms)
  folder=$(mktemp -d "${TMPDIR:-/tmp}/service-postgres.XXXXXX")
  if ((EUID == 0)); then
    chown postgres: "$folder" || abandon "$folder"
  fi
  as_server "$bindir/initdb" -D "$folder/data" --auth-local=peer --auth-host=reject -E UTF8 \
    --locale=C.UTF-8 --no-sync >"$folder/initdb.log" 2>&1 ||
    { cat "$folder/initdb.log" >&2; abandon "$folder"; }
  as_server "$bindir/pg_ctl" start -D "$folder/data" -w -l "$folder/server.log" \
    -o "-c listen_addresses='' -k $folder -c max_connections=100 -c log_lock_waits=on" >/dev/null ||
    { cat "$folder/server.log" >&2; abandon "$folder"; }
  if [[ $caller != postgres ]]; then
    as_server "$bindir/psql" -h "$folder" -d postgres -qAt -v ON_ERROR_STOP=1 \
      -c "CREATE ROLE \"$caller\" LOGIN CREATEDB" >/dev/null || abandon "$folder"
  fi
  as_server "$bindir/psql" -h "$folder" -d postgres -qAt -v ON_ERROR_STOP=1 \
    -c "CREATE DATABASE service_test OWNER \"$caller\"" >/dev/null || abandon "$folder"
  echo "PostgreSQL $("$bindir/postgres" --version | awk '{print $3}') started on $folder" \
    "in $(($(now_ms) - began)) ms" >&2
  echo "$folder"
}

# Stops the server that `state` records, left there by a run that was killed before its cleanup.
cleanup() {
  local state=$1
  if [[ -f $state/folder ]]; then
    local folder
    folder=$(<"$state/folder")
    if [[ -f $folder/server.log ]]; then
      cp -- "$folder/server.log" "$state/server.log" || true
    fi
    stop "$folder"
  fi
  rm -f -- "$state/folder" "$state/conninfo"
}

setup() {
  local state=$1 folder
  cleanup "$state"
  if [[ -n ${POSTGRES_TEST_CONNINFO:-} ]]; then
    echo "POSTGRES_TEST_CONNINFO names the server to test against; none started"
    exit "$skipped"
  fi
  if [[ -z $(server_bindir) ]]; then
    echo "PostgreSQL's server programs are not installed (initdb, pg_ctl, postgres), so the" \
      "tests that need a server skip"
    exit "$skipped"
  fi
  mkdir -p -- "$state"
  folder=$(start)
  printf '%s\n' "$folder" >"$state/folder"
  printf 'host=%s dbname=service_test connect_timeout=60\n' "$folder" >"$state/conninfo"
}

case $#:${1:-} in
  1:start) start ;;
  2:stop) stop "$2" ;;
  2:setup) setup "$2" ;;
  2:cleanup) cleanup "$2" ;;
  *) usage ;;
esac
