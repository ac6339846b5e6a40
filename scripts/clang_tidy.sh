#!/usr/bin/env bash
# Runs clang-tidy over the sources of a build's compile database whose paths match a regex, JOBS
# at a time (default: the CPUs), the largest file first: the static analyser's time grows with a
# file's size, and a long file started last would leave the other cores idle at the end. Each
# file's diagnostics are printed whole, after the run. Fails when clang-tidy failed on any file.
#
# In the tests, the benchmark and the fuzzer, the static analyser treats a call into the standard
# library as a call it cannot see into (`c++-stdlib-inlining=false`) instead of following its
# body: two thirds of its time in a test file went following GoogleTest's assertions into the
# standard library's strings and streams, at every assertion of every test. The data layer's own
# sources and the tool keep the analyser's full depth.
#
#   scripts/clang_tidy.sh BUILD REGEX [JOBS]
set -euo pipefail
if (($# < 2 || $# > 3)); then
  echo "usage: scripts/clang_tidy.sh BUILD REGEX [JOBS]" >&2
  exit 2
fi
build=$1 regex=$2 jobs=${3:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$build/compile_commands.json" "$regex" >"$work/files" <<'PY'
import json, os, re, sys

database, regex = sys.argv[1], re.compile(sys.argv[2])
with open(database) as f:
    files = {os.path.normpath(os.path.join(e["directory"], e["file"])) for e in json.load(f)}
for name in sorted((f for f in files if regex.search(f)), key=lambda f: (-os.path.getsize(f), f)):
    print(name)
PY
if [[ ! -s $work/files ]]; then
  echo "scripts/clang_tidy.sh: no source of $build/compile_commands.json matches $regex" >&2
  exit 1
fi

# Each file's output goes to a file of its own, named after its path.
mkdir "$work/out"
status=0
# shellcheck disable=SC2016 # expanded by the shell that xargs starts
xargs -d '\n' -n 1 -P "$jobs" sh -c '
  build=$0 work=$1 file=$2 shallow=
  case $file in */tests/* | */bench/* | */fuzz/*) shallow=c++-stdlib-inlining=false ;; esac
  clang-tidy -quiet -p "$build" \
    ${shallow:+--extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang --extra-arg=$shallow} \
    "$file" >"$work/out/$(printf %s "$file" | tr / _)" 2>&1 || echo "$file" >>"$work/failed"
' "$build" "$work" <"$work/files" || status=$?
while IFS= read -r name; do
  echo "clang-tidy -quiet -p $build $name"
  cat "$work/out/$(printf %s "$name" | tr / _)"
done <"$work/files"
if [[ -s $work/failed ]]; then
  echo "scripts/clang_tidy.sh: clang-tidy failed on:" >&2
  cat "$work/failed" >&2
  exit 1
fi
exit "$status"
