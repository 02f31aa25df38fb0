#!/usr/bin/env bash
# Times whole conversions of a bitmap to PNG by qxhost and by its two peers,
# netpbm and ImageMagick, on three generated pictures
# (bench/make_pictures.py, the standard library only, a fixed seed):
#
#   8000 x 6000 24-bit, a smooth gradient with noise;
#   8000 x 6000 8-bit palette, indices made likewise;
#   4001 x 3000 RLE8, such indices as short encoded runs between absolute
#   runs of 5 to 20 pixels (an odd width, so absolute runs get padded).
#
#   bench/end_to_end.sh QXHOST [RUNS]
#
# QXHOST is the qxhost binary (a Release build, for figures worth quoting):
#
#   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQX2BMP_BUILD_TESTS=OFF
#   cmake --build build-rel -j8 --target qxhost qx2bmp
#   bench/end_to_end.sh build-rel/bin/qxhost
#
# Each picture is read into the page cache first, then each command runs
# RUNS times (3 unless told) and the best wall-clock time counts:
#
#   qxhost     QXHOST convert IN out.png --quiet   (its default threads)
#   netpbm     bmptopnm IN | pnmtopng > out.png
#   ImageMagick convert IN out.png                 (its default threads)
#
# ImageMagick is /usr/bin/convert where that exists, since a wrapper of the
# same name may come first on PATH; otherwise whatever `convert` is.
# qxhost's peak memory is GNU time's maximum resident set size of one more
# run. The three PNGs of a picture must decode (pngtopnm) to the same bytes;
# the table says whether they do. The targets in the table are the
# project's goals, not assertions: the script fails only when a command
# does. Everything is written in a scratch folder that is removed at exit.
#
# Needs bash, python3, netpbm (bmptopnm, pnmtopng, pngtopnm), ImageMagick
# and /usr/bin/time.
set -euo pipefail

usage="usage: $0 QXHOST [RUNS]"
qxhost=${1:?$usage}
runs=${2:-3}
[ -x "$qxhost" ] || { echo "$0: $qxhost is not an executable" >&2; exit 2; }
qxhost=$(cd "$(dirname "$qxhost")" && pwd)/$(basename "$qxhost")
here=$(cd "$(dirname "$0")" && pwd)
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert || echo convert)
for tool in python3 bmptopnm pnmtopng pngtopnm /usr/bin/time "$magick"; do
  command -v "$tool" > /dev/null || { echo "$0: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_qxhost() { "$qxhost" convert "$1" "$2" --quiet; }
run_netpbm() { bmptopnm -quiet "$1" | pnmtopng -quiet > "$2"; }
run_magick() { "$magick" "$1" "$2"; }

# Microseconds from EPOCHREALTIME, without a process of its own.
now_us() { local t=${EPOCHREALTIME/[.,]/}; echo $((10#$t)); }

# best_of FUNCTION IN OUT: the best of $runs runs, in microseconds.
best_of() {
  local best="" start elapsed i
  for ((i = 0; i < runs; i++)); do
    rm -f "$3"
    start=$(now_us)
    "$1" "$2" "$3"
    elapsed=$(($(now_us) - start))
    if [ -z "$best" ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
  done
  echo "$best"
}


echo "cores (nproc): $(nproc); best of $runs; qxhost $("$qxhost" --version 2>&1 | head -n 1)"
echo "ImageMagick: $("$magick" -version | head -n 1)"
echo
echo "| picture | qxhost s | netpbm s | ImageMagick s | speed-up | 5x | qxhost PNG MB | pnmtopng MB | ImageMagick MB | size vs pnmtopng | 2% | qxhost peak MiB | 64 MiB | same pixels |"
echo "|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---|---:|---|---|"

for kind in rgb24 pal8 rle8; do
  bmp=$work/$kind.bmp
  python3 "$here/make_pictures.py" "$kind" "$bmp"
  cat "$bmp" > /dev/null
  case $kind in
    rgb24) name="24-bit 8000x6000" ;;
    pal8) name="8-bit palette 8000x6000" ;;
    rle8) name="RLE8 4001x3000" ;;
  esac

  t_qx=$(best_of run_qxhost "$bmp" "$work/qx.png")
  t_np=$(best_of run_netpbm "$bmp" "$work/np.png")
  t_im=$(best_of run_magick "$bmp" "$work/im.png")

  rm -f "$work/mem.png"
  /usr/bin/time -f %M -o "$work/peak" "$qxhost" convert "$bmp" "$work/mem.png" --quiet
  peak_kib=$(tail -n 1 "$work/peak")
  cmp -s "$work/qx.png" "$work/mem.png" || { echo "$0: qxhost wrote different bytes on another run" >&2; exit 1; }

  s_qx=$(stat -c %s "$work/qx.png")
  s_np=$(stat -c %s "$work/np.png")
  s_im=$(stat -c %s "$work/im.png")

  same=yes
  for png in qx np im; do pngtopnm "$work/$png.png" > "$work/$png.pnm" 2> /dev/null; done
  cmp -s "$work/qx.pnm" "$work/np.pnm" || same="no (netpbm)"
  cmp -s "$work/qx.pnm" "$work/im.pnm" || same="${same/yes/no} (ImageMagick)"

  fastest=$((t_np < t_im ? t_np : t_im))
  awk -v name="$name" -v qx="$t_qx" -v np="$t_np" -v im="$t_im" -v fastest="$fastest" \
      -v sqx="$s_qx" -v snp="$s_np" -v sim="$s_im" -v peak="$peak_kib" -v kind="$kind" \
      -v same="$same" 'BEGIN {
    speedup = fastest / qx
    ratio = sqx / snp
    mib = peak / 1024
    target_speed = speedup >= 5 ? "met" : "missed"
    target_size = ratio <= 1.02 ? "met" : "missed"
    target_mem = kind == "rle8" ? "" : (mib < 64 ? "met" : "missed")
    printf "| %s | %.2f | %.2f | %.2f | %.1fx | %s | %.2f | %.2f | %.2f | %.3f | %s | %.1f | %s | %s |\n",
      name, qx / 1e6, np / 1e6, im / 1e6, speedup, target_speed,
      sqx / 1e6, snp / 1e6, sim / 1e6, ratio, target_size, mib, target_mem, same
  }'
  rm -f "$bmp" "$work"/*.png "$work"/*.pnm
done
