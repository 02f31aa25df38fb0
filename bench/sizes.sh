#!/usr/bin/env bash
# The PNGs qxhost writes beside netpbm's, kind by kind and in total, over
# the collection of bench/make_collection.py (its truncated copies and the
# files that are not bitmaps left out):
#
#   bench/sizes.sh QXHOST [make_collection.py's options]
#
# qxhost converts the collection with `convert --out-dir` (its default jobs
# and threads); netpbm converts each bitmap with `bmptopnm IN | pnmtopng`,
# a file to a process pair, as many at once as there are cores. Both PNGs
# are then read back with pngtopnm (without sBIT, which pngtopnm narrows
# the samples to; then pamdepth and ppmtoppm, so that grey and colour, 8
# and 16 bits compare alike) and must hold the same pixels. bmptopnm drops alpha, cuts channels wider than 8
# bits to 8 and widens narrower ones its own way, so where qxhost's PNG
# holds alpha (colour types 4 and 6, tRNS) or 16-bit samples, or bmptopnm's
# pixels are not qxhost's, netpbm is given qxhost's own pixels instead
# (`pngtopnm OUT | pnmtopng`, with `pngtopnm -alpha OUT` as pnmtopng's
# -alpha), and the table says so in its last two columns.
#
# Prints a Markdown table: for each kind (as the collection's file names
# give it), the files, qxhost's and netpbm's bytes and their ratio; netpbm's
# bytes had it been told the resolution and colour space qxhost's PNG
# carries (pnmtopng -size, -srgbintent: its pHYs and sRGB chunks, 21 and 13
# bytes, added to its PNG) and the ratio to that; how many files hold the
# same pixels; then the total. Nothing is asserted: the
# script fails only when a command does. The scratch folder ($TMPDIR or
# /tmp) is removed at the end. Needs bash, python3, netpbm (bmptopnm,
# pnmtopng, pngtopnm, pamdepth, ppmtoppm) and xargs.
set -euo pipefail
export LC_ALL=C

if [[ $# -lt 1 || ! -x $1 ]]; then
  echo "usage: $0 QXHOST [make_collection.py's options]" >&2
  exit 2
fi
qxhost=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)
for tool in python3 bmptopnm pnmtopng pngtopnm pamdepth ppmtoppm xargs; do
  command -v "$tool" > /dev/null || { echo "$0: $tool is missing" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qx2bmp-sizes.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
in=$scratch/in
python3 "$here/make_collection.py" "$in" "$@" > /dev/null
rm -rf "$in/damaged" "$in/other"

"$qxhost" convert --out-dir "$scratch/qx" "$in" --quiet

# The PNG without its sBIT chunk, which pngtopnm would narrow the samples
# to.
unnarrowed() {
  if head -c 4096 "$1" | grep -q sBIT; then
    python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read()
out, at = [data[:8]], 8
while at < len(data):
    length = struct.unpack(">I", data[at:at + 4])[0]
    if data[at + 4:at + 8] != b"sBIT":
        out.append(data[at:at + 12 + length])
    at += 12 + length
sys.stdout.buffer.write(b"".join(out))' "$1"
  else
    cat "$1"
  fi
}

# Pixels as one PPM of 16-bit samples, whatever the PNG's form.
pixels() { unnarrowed "$1" | pngtopnm 2> /dev/null | pamdepth 65535 2> /dev/null | ppmtoppm; }

# netpbm's PNG of qxhost's own pixels, and of its alpha where it has any.
from_qxhost() {
  local qx=$1 np=$2 alpha=$3
  unnarrowed "$qx" > "$np.wide.png"
  pngtopnm "$np.wide.png" 2> /dev/null > "$np.pixels.pnm"
  if [[ $alpha == 1 ]]; then
    pngtopnm -alpha "$np.wide.png" 2> /dev/null > "$np.alpha.pgm"
    pnmtopng -alpha="$np.alpha.pgm" "$np.pixels.pnm" 2> /dev/null > "$np"
  else
    pnmtopng "$np.pixels.pnm" 2> /dev/null > "$np"
  fi
}

# One bitmap: its kind, both sizes, where netpbm's pixels came from,
# whether bmptopnm's agreed with qxhost's, and whether the two PNGs hold
# the same pixels.
one() {
  local bmp=$1 in=$2 scratch=$3
  local relative=${bmp#"$in"/} name kind qx np from agrees same depth colour alpha=0
  name=$(basename "$bmp" .bmp)
  kind=${name#*-}
  kind=${kind%%-*}
  qx=$scratch/qx/${relative%.bmp}.png
  np=$scratch/np/$name.png
  pixels "$qx" > "$np.qx.ppm"
  # IHDR's bit depth and colour type, and a tRNS chunk before the image data.
  read -r depth colour <<< "$(od -An -tu1 -j24 -N2 "$qx")"
  if [[ $colour == 4 || $colour == 6 ]] || head -c 4096 "$qx" | grep -q tRNS; then alpha=1; fi
  from=bmptopnm
  agrees=1
  if [[ $depth == 16 || $alpha == 1 ]]; then
    from=qxhost
    agrees=0
    from_qxhost "$qx" "$np" "$alpha"
  else
    bmptopnm "$bmp" 2> /dev/null | pnmtopng 2> /dev/null > "$np"
    if ! pixels "$np" | cmp -s "$np.qx.ppm" -; then
      # bmptopnm widens 4-, 5- and 6-bit channels its own way.
      from=qxhost
      agrees=0
      from_qxhost "$qx" "$np" "$alpha"
    fi
  fi
  same=0
  pixels "$np" | cmp -s "$np.qx.ppm" - && same=1
  # The bytes of qxhost's pHYs and sRGB chunks (21 and 13), which pnmtopng
  # writes as well when told -size and -srgbintent.
  local head told=0
  head=$(head -c "$(grep -aob IDAT "$qx" | head -n 1 | cut -d: -f1)" "$qx" | tr -c 'a-zA-Z' ' ')
  [[ $head == *pHYs* ]] && told=$((told + 21))
  [[ $head == *sRGB* ]] && told=$((told + 13))
  echo "$kind $(stat -c %s "$qx") $(stat -c %s "$np") $from $agrees $same $told"
  rm -f "$np".*.p?m "$np.wide.png"
}
export -f unnarrowed pixels from_qxhost one
mkdir -p "$scratch/np"
find "$in" -name '*.bmp' -print0 | sort -z |
  xargs -0 -P "$(nproc)" -n 20 bash -c 'in=$1 scratch=$2; shift 2; for f; do one "$f" "$in" "$scratch"; done' _ "$in" "$scratch" \
    > "$scratch/results"

echo "| kind | files | qxhost bytes | netpbm bytes | qxhost / netpbm | netpbm told pHYs, sRGB | qxhost / that | same pixels | bmptopnm's pixels agree | netpbm from |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
sort "$scratch/results" | awk '
  {
    files[$1]++; qx[$1] += $2; np[$1] += $3; agree[$1] += $5; same[$1] += $6; told[$1] += $3 + $7
    from[$1] = from[$1] == "" || from[$1] == $4 ? $4 : "both"
    n++; tqx += $2; tnp += $3; tagree += $5; tsame += $6; ttold += $3 + $7
  }
  END {
    for (k in files) kinds[++count] = k
    for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++)
      if (kinds[j] < kinds[i]) { t = kinds[i]; kinds[i] = kinds[j]; kinds[j] = t }
    for (i = 1; i <= count; i++) {
      k = kinds[i]
      printf "| %s | %d | %d | %d | %.3f | %d | %.3f | %d | %d | %s |\n", k, files[k], qx[k], np[k],
        qx[k] / np[k], told[k], qx[k] / told[k], same[k], agree[k], from[k]
    }
    printf "| all | %d | %d | %d | %.3f | %d | %.3f | %d | %d | |\n", n, tqx, tnp, tqx / tnp, ttold,
      tqx / ttold, tsame, tagree
  }'
