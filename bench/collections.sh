#!/usr/bin/env bash
# qxhost over a collection, beside ImageMagick on the same files.
#
#   bench/collections.sh [--per-file] QXHOST
#
# Writes a collection into a scratch folder (bench/make_collection.py: about
# 2800 bitmaps of every kind, 8 x 8 to 2000 x 2000, 30 truncated ones, 40
# files that are not bitmaps, about 195 MB), reads it once so that it is in
# the page cache, then times, best of 3:
#
#   check    qxhost check -j 1 DIR          /usr/bin/identify FILES...
#            qxhost check -j CORES DIR      xargs -P CORES -n K identify
#   convert  qxhost convert --out-dir -j 1  /usr/bin/mogrify -path OUT -format png FILES...
#            ... -j CORES                   xargs -P CORES -n K mogrify ...
#
# CORES is `nproc`; K spreads the files over eight batches a core. ImageMagick
# is given the bitmaps (*.bmp, in a fixed shuffled order), qxhost the folder,
# whose other files it passes over. Every ImageMagick process runs one thread
# (MAGICK_THREAD_LIMIT=1), as each qxhost worker does. With --per-file,
# ImageMagick is also timed as one process a file (identify FILE, convert
# FILE OUT.png), sequentially and CORES at a time: about six minutes in all.
#
# Prints a Markdown table: the times, ImageMagick's time over qxhost's, and
# the total PNG bytes of both over the files both wrote, each against its
# target (check 20 times faster, convert 3 times faster, PNGs no larger).
# Needs bash 5, python3, ImageMagick 6 (/usr/bin/identify, /usr/bin/mogrify,
# /usr/bin/convert, named in full: another convert may come first on PATH).
# The scratch folder ($TMPDIR or /tmp) is removed at the end, also on ^C.
set -euo pipefail
export LC_ALL=C

per_file=0
if [[ ${1:-} == --per-file ]]; then
  per_file=1
  shift
fi
if [[ $# -ne 1 || ! -x $1 ]]; then
  echo "usage: $0 [--per-file] QXHOST   (the qxhost program to measure)" >&2
  exit 2
fi
qxhost=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
for tool in /usr/bin/identify /usr/bin/mogrify /usr/bin/convert; do
  [[ -x $tool ]] || { echo "$0: $tool is missing (Debian: imagemagick)" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qx2bmp-collections.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
in=$scratch/in
log=$scratch/log

# Without the pictures of --forms, so that the figures stay those of the
# collection docs/development.md measured.
made=$(python3 "$here/make_collection.py" "$in" --forms 0 | tail -n 1)
read -r _ files _ bitmaps _ damaged _ other _ bytes <<< "$made"
# In a fixed random order, so that the large ones do not share a batch.
find "$in" -name '*.bmp' -print0 | shuf -z --random-source=<(yes qx2bmp) > "$scratch/bitmaps"
given=$(tr -cd '\0' < "$scratch/bitmaps" | wc -c)
cores=$(nproc)
batch=$(( (given + cores * 8 - 1) / (cores * 8) ))
export MAGICK_THREAD_LIMIT=1
find "$in" -type f -exec cat {} + > /dev/null
# What qxhost finds, so that a qxhost that does nothing cannot look fast.
found=$({ "$qxhost" check -q --json "$in" || true; } | tail -n 1 | python3 -c '
import json, sys
s = json.load(sys.stdin)["summary"]
print("{ok} ok, {damaged} damaged, {refused} refused, {unreadable} unreadable, "
      "{n} not bitmaps".format(n=s["not-bitmap"], **s))')

# Run preparations, then the command; prints the best wall time of three.
best_of_3() {
  local prepare=$1 best="" t0 t1
  shift
  for _ in 1 2 3; do
    $prepare
    t0=$EPOCHREALTIME
    "$@" > /dev/null 2>> "$log" || true
    t1=$EPOCHREALTIME
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" \
      'BEGIN { t = b - a; if (best == "" || t < best) best = t; printf "%.3f", best }')
  done
  echo "$best"
}

nothing() { :; }
fresh_qx() { rm -rf "$scratch/qx"; sync; }
fresh_im() { rm -rf "$scratch/im"; mkdir "$scratch/im"; sync; }

bitmaps_to() { xargs -0 "$@" < "$scratch/bitmaps"; }

rows=()
row() {  # task jobs qxhost-label im-label qx-seconds im-seconds target
  local ratio verdict
  ratio=$(awk -v q="$5" -v i="$6" 'BEGIN { printf "%.1f", i / q }')
  verdict=$(awk -v r="$ratio" -v t="$7" 'BEGIN { print (r >= t ? "met" : "not met") }')
  rows+=("| $1 | $2 | $3 | $4 | $5 | $6 | ${ratio}x | ${7}x: $verdict |")
}

echo "measuring: $files files in $in, $cores cores, best of 3 ..." >&2

t_qx1=$(best_of_3 nothing "$qxhost" check -q -j 1 "$in")
t_qxn=$(best_of_3 nothing "$qxhost" check -q -j "$cores" "$in")
t_id1=$(best_of_3 nothing bitmaps_to /usr/bin/identify)
t_idn=$(best_of_3 nothing bitmaps_to -P "$cores" -n "$batch" /usr/bin/identify)
row check 1 "check -j 1" "identify" "$t_qx1" "$t_id1" 20
row check "$cores" "check -j $cores" "xargs -P $cores -n $batch identify" "$t_qxn" "$t_idn" 20
if ((per_file)); then
  t_idf1=$(best_of_3 nothing bitmaps_to -n 1 /usr/bin/identify)
  t_idfn=$(best_of_3 nothing bitmaps_to -P "$cores" -n 1 /usr/bin/identify)
  row check 1 "check -j 1" "identify, a process a file" "$t_qx1" "$t_idf1" 20
  row check "$cores" "check -j $cores" "xargs -P $cores -n 1 identify" "$t_qxn" "$t_idfn" 20
fi

t_cq1=$(best_of_3 fresh_qx "$qxhost" convert -q --out-dir "$scratch/qx" -j 1 "$in")
t_cqn=$(best_of_3 fresh_qx "$qxhost" convert -q --out-dir "$scratch/qx" -j "$cores" "$in")
t_cm1=$(best_of_3 fresh_im bitmaps_to /usr/bin/mogrify -path "$scratch/im" -format png)
t_cmn=$(best_of_3 fresh_im bitmaps_to -P "$cores" -n "$batch" \
  /usr/bin/mogrify -path "$scratch/im" -format png)
row convert 1 "convert --out-dir -j 1" "mogrify -format png" "$t_cq1" "$t_cm1" 3
row convert "$cores" "convert --out-dir -j $cores" "xargs -P $cores -n $batch mogrify" \
  "$t_cqn" "$t_cmn" 3
if ((per_file)); then
  # The last mogrify run's outputs stay for the sizes below.
  mv "$scratch/im" "$scratch/im-kept"
  # Each bitmap, then its PNG: one convert for each pair.
  while IFS= read -r -d '' f; do
    name=${f##*/}
    printf '%s\0%s\0' "$f" "$scratch/im/${name%.*}.png"
  done < "$scratch/bitmaps" > "$scratch/pairs"
  pairs_to() { xargs -0 "$@" < "$scratch/pairs"; }
  t_cf1=$(best_of_3 fresh_im pairs_to -n 2 /usr/bin/convert)
  t_cfn=$(best_of_3 fresh_im pairs_to -P "$cores" -n 2 /usr/bin/convert)
  row convert 1 "convert --out-dir -j 1" "convert, a process a file" "$t_cq1" "$t_cf1" 3
  row convert "$cores" "convert --out-dir -j $cores" "xargs -P $cores -n 2 convert" \
    "$t_cqn" "$t_cfn" 3
  rm -rf "$scratch/im"
  mv "$scratch/im-kept" "$scratch/im"
fi

# PNG bytes over the files both wrote (names are unique across the folders).
find "$scratch/qx" -name '*.png' -printf '%f %s\n' | sort > "$scratch/qx-sizes"
find "$scratch/im" -name '*.png' -printf '%f %s\n' | sort > "$scratch/im-sizes"
read -r both qx_png im_png < <(join "$scratch/qx-sizes" "$scratch/im-sizes" |
  awk '{ n++; q += $2; i += $3 } END { printf "%d %d %d\n", n, q, i }')
qx_wrote=$(wc -l < "$scratch/qx-sizes")
im_wrote=$(wc -l < "$scratch/im-sizes")

mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
echo
echo "Collection: $files files ($bitmaps bitmaps, $damaged truncated, $other not bitmaps), $(mb "$bytes");"
echo "$cores cores (nproc); best of 3, files in the page cache; ImageMagick $(/usr/bin/identify -version |
  sed -n 's/^Version: ImageMagick \([^ ]*\).*/\1/p'), one thread a process."
echo
echo "| task | jobs | qxhost | ImageMagick | qxhost s | ImageMagick s | speed-up | target |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
ratio=$(awk -v q="$qx_png" -v i="$im_png" 'BEGIN { printf "%.2f", q / i }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1 ? "met" : "not met") }')
echo "| PNG bytes | | $(mb "$qx_png") | $(mb "$im_png") | | | ${ratio} of ImageMagick's | no larger: $verdict |"
echo
echo "qxhost check finds $found. PNGs written: qxhost $qx_wrote, ImageMagick $im_wrote,"
echo "both $both (of $given .bmp files)."
