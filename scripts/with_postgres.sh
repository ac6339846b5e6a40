#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL server: initdb into a new temporary folder, a server
# that listens only on a Unix socket in that folder (no TCP port), and a database `service_test`
# owned by the caller's role. The command sees the server's libpq connection string in
# POSTGRES_TEST_CONNINFO; its exit status is this script's. The server is stopped and the folder
# removed on every way out, a failing command or an interrupt included.
#
#   scripts/with_postgres.sh ctest --preset default
#
# Run as root (as CI is), the server runs as the `postgres` user, which initdb requires. Logins
# use peer authentication: the server takes the operating-system user as the role, so only the
# caller (and the server's own user) can log in; the folder is readable by the server's user
# alone.
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 command [argument...]" >&2
  exit 2
fi

bindir=$(pg_config --bindir)
caller=$(id -un)
folder=$(mktemp -d "${TMPDIR:-/tmp}/service-postgres.XXXXXX")
if ((EUID == 0)); then
  chown postgres: "$folder"
  as_server() { runuser -u postgres -- "$@"; }
else
  as_server() { "$@"; }
fi

now_ms() { echo $(($(date +%s%N) / 1000000)); }

stop() {
  local status=$? began
  began=$(now_ms)
  if [[ -f $folder/data/postmaster.pid ]]; then
    as_server "$bindir/pg_ctl" stop -D "$folder/data" -m fast -w >/dev/null 2>&1 ||
      as_server "$bindir/pg_ctl" stop -D "$folder/data" -m immediate -w >/dev/null 2>&1 || true
  fi
  rm -rf "$folder"
  echo "PostgreSQL stopped and its folder removed in $(($(now_ms) - began)) ms" >&2
  exit "$status"
}
trap stop EXIT
trap 'exit 130' INT TERM

began=$(now_ms)
as_server "$bindir/initdb" -D "$folder/data" --auth-local=peer --auth-host=reject -E UTF8 \
  --locale=C.UTF-8 --no-sync >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; exit 1; }
as_server "$bindir/pg_ctl" start -D "$folder/data" -w -l "$folder/server.log" \
  -o "-c listen_addresses='' -k $folder -c max_connections=100" >/dev/null ||
  { cat "$folder/server.log" >&2; exit 1; }
if [[ $caller != postgres ]]; then
  as_server "$bindir/psql" -h "$folder" -d postgres -qAt -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE \"$caller\" LOGIN CREATEDB" >/dev/null
fi
as_server "$bindir/psql" -h "$folder" -d postgres -qAt -v ON_ERROR_STOP=1 \
  -c "CREATE DATABASE service_test OWNER \"$caller\"" >/dev/null
echo "PostgreSQL $("$bindir/postgres" --version | awk '{print $3}') started on $folder" \
  "in $(($(now_ms) - began)) ms" >&2

export POSTGRES_TEST_CONNINFO="host=$folder dbname=service_test"
"$@"
