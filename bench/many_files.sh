#!/usr/bin/env bash
# Time and peak memory of qxhost over a tree of many empty files, beside
# `find | wc -l`, which only walks it:
#
#   bench/many_files.sh QXHOST [FOLDERS [FILES_A_FOLDER]]
#
# The tree (1,000 folders of 1,000 files unless told) is made in a scratch
# folder and removed at exit. Each command runs once after the tree is in
# the page cache; peak memory is GNU time's maximum resident set size (of
# qxhost's parent: each worker holds one file at a time). Nothing is
# asserted. Needs bash, find and /usr/bin/time.
set -euo pipefail

usage="usage: $0 QXHOST [FOLDERS [FILES_A_FOLDER]]"
qxhost=${1:?$usage}
folders=${2:-1000}
files=${3:-1000}
[ -x "$qxhost" ] || { echo "$0: $qxhost is not an executable" >&2; exit 2; }
qxhost=$(cd "$(dirname "$qxhost")" && pwd)/$(basename "$qxhost")
[ -x /usr/bin/time ] || { echo "$0: /usr/bin/time is missing" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir -p "$tree"
for ((d = 0; d < folders; d++)); do
  mkdir "$tree/d$d"
  (cd "$tree/d$d" && seq -f "f%g" 0 $((files - 1)) | xargs touch)
done
find "$tree" > /dev/null

# Runs a command, and prints its wall time and peak memory.
measure() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>&1 || true
  read -r seconds kib < "$work/time"
  printf '%-28s %8.2f s %9.1f MiB\n' "$name" "$seconds" "$(echo "$kib / 1024" | bc -l)"
}

echo "$((folders * files)) empty files in $folders folders"
measure "find | wc -l" sh -c "find '$tree' | wc -l"
measure "qxhost check -q" "$qxhost" check -q "$tree"
measure "qxhost check --json --all" "$qxhost" check --json --all "$tree"
measure "qxhost convert --out-dir" "$qxhost" convert --out-dir "$work/out" -q "$tree"
