#!/usr/bin/env bash
# The benchmark of service-db against the engines' own shells, at N records (default 10^4; the
# figures in docs/benchmark.md are of N=1000000, run by hand):
# - export of a SQLite file against `sqlite3`'s `.mode json` of the same three tables;
# - import into PostgreSQL against `psql`'s `\copy` of the same rows from CSV, in one transaction;
# - peak resident size of export and import;
# - an import into a SQLite file of one 100 MiB line against the same bytes split into items of
#   1,000 bytes, and the refusal of one line of 100,000 keys (time and memory grow linearly).
# Needs POSTGRES_TEST_CONNINFO (scripts/with_postgres.sh sets it), sqlite3, psql, python3.
#
#   scripts/with_postgres.sh tools/service-db/bench.sh build/release/tools/service-db/service-db 1000000
set -euo pipefail

tool=$(realpath "$1")
count=${2:-10000}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d "${TMPDIR:-/tmp}/service-db-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

seconds() { /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null; cat "$work/time"; }
# The same for a command that must fail.
refusal_seconds() { ! /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1; tail -n 1 "$work/time"; }
schema() {
  psql "$POSTGRES_TEST_CONNINFO" -qAt -v ON_ERROR_STOP=1 -c "DROP SCHEMA IF EXISTS $1 CASCADE; CREATE SCHEMA $1"
  echo "$POSTGRES_TEST_CONNINFO options=-csearch_path=$1"
}

python3 "$here/bench_records.py" "$count" >records.jsonl
"$tool" import store.db records.jsonl --quiet >/dev/null

read -r tool_export tool_export_kib < <(seconds "$tool" export store.db -o export.jsonl)
sed '1d;$d' export.jsonl | cmp -s records.jsonl - || { echo "the export differs from its input" >&2; exit 1; }
read -r shell_export _ < <(seconds sqlite3 -cmd '.mode json' store.db \
  'SELECT * FROM recipients ORDER BY recipient_id' 'SELECT * FROM packages ORDER BY package_id' \
  'SELECT * FROM items ORDER BY item_id')

target=$(schema bench_tool)
read -r tool_import tool_import_kib < <(seconds "$tool" import "$target" records.jsonl --quiet)

copy_target=$(schema bench_copy)
"$tool" migrate "$copy_target" >/dev/null
columns() { sqlite3 store.db "SELECT group_concat(name, ', ') FROM pragma_table_info('$1') WHERE name <> 'version'"; }
{
  for table in recipients packages items; do
    cols="$(columns $table), version"
    sqlite3 -csv store.db "SELECT $cols FROM $table" >"$table.csv"
    echo "\\copy $table ($cols) FROM '$work/$table.csv' WITH (FORMAT csv)"
  done
} >copy.sql
read -r psql_copy _ < <(seconds psql "$copy_target" -q -1 -v ON_ERROR_STOP=1 -f copy.sql)

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
echo "records                         $count"
echo "export (service-db)             ${tool_export} s   peak ${tool_export_kib} KiB"
echo "sqlite3 .mode json              ${shell_export} s   ratio $(ratio "$tool_export" "$shell_export")"
echo "import into PostgreSQL          ${tool_import} s   peak ${tool_import_kib} KiB"
echo "psql \\copy from CSV             ${psql_copy} s   ratio $(ratio "$tool_import" "$psql_copy")"
python3 "$here/bench_records.py" long $((100 << 20)) >long.jsonl
python3 "$here/bench_records.py" split $((100 << 20)) >split.jsonl
python3 "$here/bench_records.py" keys 100000 >keys.jsonl
read -r long_import long_kib < <(seconds "$tool" import long.db long.jsonl --quiet)
read -r split_import split_kib < <(seconds "$tool" import split.db split.jsonl --quiet)
read -r keys_refusal keys_kib < <(refusal_seconds "$tool" import keys.db keys.jsonl --quiet)
echo "import of one 100 MiB line      ${long_import} s   peak ${long_kib} KiB"
echo "the same bytes as 1 KB items    ${split_import} s   peak ${split_kib} KiB   ratio $(ratio "$long_import" "$split_import")"
echo "refusal of a 100,000-key line   ${keys_refusal} s   peak ${keys_kib} KiB"
psql "$POSTGRES_TEST_CONNINFO" -qAt -c "DROP SCHEMA bench_tool CASCADE; DROP SCHEMA bench_copy CASCADE" >/dev/null
