#!/usr/bin/env bash
# Times gdk-pixbuf loading two 8000 x 6000 bitmaps (bench/make_pictures.py,
# the standard library only, a fixed seed: 24-bit, and 8-bit palette, both
# uncompressed and bottom-up) through this project's loader alone and
# through gdk-pixbuf's own BMP loader alone, whole (gdk_pixbuf_new_from_file)
# and fed to a GdkPixbufLoader in 64 KiB pieces; the best of RUNS (3 unless
# told) each.
#
#   bench/pixbuf.sh BUILD [RUNS]
#
# BUILD is a build folder with the loader and the bench program (a Release
# build, for figures worth quoting):
#
#   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQX2BMP_BUILD_TESTS=OFF -DQX2BMP_BUILD_BENCH=ON
#   cmake --build build-rel -j --target qx2bmp_pixbuf_bench pixbuf_loaders_cache
#   bench/pixbuf.sh build-rel
#
# Each side has a loaders cache that lists its loader alone: the build's
# own, and one gdk-pixbuf-query-loaders writes for gdk-pixbuf's BMP loader
# in its module folder. The target, ours no slower whole and fed, is the
# project's goal, not an assertion: the script fails only when a load does.
# Everything is written in a scratch folder that is removed at exit.
set -euo pipefail

usage="usage: $0 BUILD [RUNS]"
build=${1:?$usage}
runs=${2:-3}
bench=$build/bin/qx2bmp_pixbuf_bench
ours=$build/pixbuf/loaders.cache
for file in "$bench" "$ours"; do
  [ -e "$file" ] || { echo "$0: $file is missing: build the bench and the loader" >&2; exit 2; }
done
here=$(cd "$(dirname "$0")" && pwd)
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0 || true)
[ -x "$query" ] || query=$(command -v gdk-pixbuf-query-loaders) ||
  { echo "$0: gdk-pixbuf-query-loaders is missing" >&2; exit 2; }
builtin_module=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)/libpixbufloader-bmp.so
[ -e "$builtin_module" ] || { echo "$0: gdk-pixbuf's BMP loader is not at $builtin_module" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$query" "$builtin_module" > "$work/builtin.cache"
grep -q '^"bmp"' "$work/builtin.cache" || { echo "$0: no cache for $builtin_module" >&2; exit 1; }
python3 "$here/make_pictures.py" rgb24 "$work/rgb24-8000x6000.bmp"
python3 "$here/make_pictures.py" pal8 "$work/pal8-8000x6000.bmp"
pictures=("$work/rgb24-8000x6000.bmp" "$work/pal8-8000x6000.bmp")
cat "${pictures[@]}" > /dev/null

GDK_PIXBUF_MODULE_FILE=$ours "$bench" "$runs" "${pictures[@]}" > "$work/ours.tsv"
GDK_PIXBUF_MODULE_FILE=$work/builtin.cache "$bench" "$runs" "${pictures[@]}" > "$work/builtin.tsv"

echo "best of $runs, milliseconds"
echo
echo "| picture | load | qx2bmp | gdk-pixbuf's BMP loader | qx2bmp against it |"
echo "|---|---|---:|---:|---:|"
paste "$work/ours.tsv" "$work/builtin.tsv" | awk -F'\t' '
  $2 != "qx2bmp" || $6 != "bmp" { print "the loaders were " $2 " and " $6 > "/dev/stderr"; exit 1 }
  { printf "| %s | whole | %.1f | %.1f | %.2fx |\n", $1, $3, $7, $3 / $7
    printf "| %s | fed, 64 KiB pieces | %.1f | %.1f | %.2fx |\n", $1, $4, $8, $4 / $8 }'
