#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL server (scripts/postgres_server.sh start): the
# command sees the server's libpq connection string in POSTGRES_TEST_CONNINFO; its exit status is
# this script's. The server is stopped and its folder removed on every way out, a failing command
# or an interrupt included. ctest needs no such wrapper: its fixture starts a server of its own.
#
#   scripts/with_postgres.sh build/release/crates/service/bench/repository_bench
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 command [argument...]" >&2
  exit 2
fi

server=$(dirname "$0")/postgres_server.sh
folder=$("$server" start)

stop() {
  local status=$?
  "$server" stop "$folder"
  exit "$status"
}
trap stop EXIT
trap 'exit 130' INT TERM

export POSTGRES_TEST_CONNINFO="host=$folder dbname=service_test"
"$@"
