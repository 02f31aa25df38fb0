#!/usr/bin/env bash
# qxhost check --follow over folders that each hold two links to the
# next, a bitmap at the bottom: walked naively that is 2^FOLDERS paths;
# qxhost takes each folder once. Beside `find`, which does not follow.
#
#   bench/shared_links.sh QXHOST [FOLDERS]
#
# FOLDERS is 23 unless told. Made in a scratch folder, removed at exit;
# nothing is asserted. Needs bash, find and /usr/bin/time.
set -euo pipefail

usage="usage: $0 QXHOST [FOLDERS]"
qxhost=${1:?$usage}
folders=${2:-23}
[ -x "$qxhost" ] || { echo "$0: $qxhost is not an executable" >&2; exit 2; }
qxhost=$(cd "$(dirname "$qxhost")" && pwd)/$(basename "$qxhost")
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for ((i = 0; i <= folders; i++)); do mkdir "$work/f$i"; done
for ((i = 0; i < folders; i++)); do
  ln -s "$work/f$((i + 1))" "$work/f$i/one"
  ln -s "$work/f$((i + 1))" "$work/f$i/two"
done
python3 "$here/make_pictures.py" pal8 "$work/f$folders/pic.bmp" 64 64

measure() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/out" 2>&1 || true
  read -r seconds kib < "$work/time"
  printf '%-32s %8.2f s %9.1f MiB  %s\n' "$name" "$seconds" "$(echo "$kib / 1024" | bc -l)" \
    "$(tail -n 1 "$work/out")"
}

echo "$folders folders, each with two links to the next"
measure "find | wc -l" sh -c "find '$work/f0' | wc -l"
measure "qxhost check --follow" timeout 60 "$qxhost" check -q --follow "$work/f0"
