#!/usr/bin/env bash
# Keeps the README's commands working as written. Every ```sh block that the line
# `<!-- ci: runs -->` precedes runs, in the README's order, in one shell from the checkout's root
# (the blocks write only under build/), and any failing command fails this script. The commands of
# the block that `<!-- ci: quick-start -->` precedes must each be a line of .ci/run, which runs
# them, so that they are not run twice.
#
# REQUIRES: the Quick start's build in build/default (CI runs this script after it).
set -euo pipefail
cd "$(dirname "$0")/.."
readme=${1:-README.md}
work=build/check_readme
mkdir -p "$work"

# Prints the blocks that `marker` precedes, each line without the fence's indentation, and a line
# "#--- line N" before each block (N: the fence's line in the README).
blocks() {
  awk -v marker="<!-- ci: $1 -->" '
    { line = $0; sub(/^[ \t]+/, "", line) }
    line == marker { armed = 1; next }
    armed && !inside && line ~ /^```sh$/ {
      inside = 1; indent = index($0, "`") - 1; printf "#--- line %d\n", NR; next
    }
    inside && line == "```" { inside = 0; armed = 0; next }
    inside { print substr($0, indent + 1); next }
    armed && line != "" { printf "%s:%d: the marker %s is not followed by a ```sh block\n", FILENAME, NR, marker > "/dev/stderr"; exit 1 }
  ' "$readme"
}

blocks quick-start >"$work/quick-start.sh"
mapfile -t quick_start < <(grep -v '^#--- ' "$work/quick-start.sh" | sed 's/[[:space:]]*#.*$//')
if ((${#quick_start[@]} != 2)); then
  echo "check_readme: the Quick start has ${#quick_start[@]} commands, not two" >&2
  exit 1
fi
for command in "${quick_start[@]}"; do
  if ! grep -qxF "$command" .ci/run; then
    echo "check_readme: .ci/run does not run the Quick start's \`$command\`" >&2
    exit 1
  fi
  echo "check_readme: .ci/run runs the Quick start's \`$command\`"
done

{
  echo 'set -euo pipefail'
  echo 'PS4="+ "'
  blocks runs | sed -E "s|^#--- line ([0-9]+)$|{ set +x; } 2>/dev/null; echo; echo '--- $readme, the block at line \\1'; set -x|"
} >"$work/runs.sh"
count=$(blocks runs | grep -c '^#--- ' || true)
if ((count == 0)); then
  echo "check_readme: no block of $readme is marked <!-- ci: runs -->" >&2
  exit 1
fi
bash "$work/runs.sh"
printf '\ncheck_readme: the %d marked blocks of %s ran\n' "$count" "$readme"
