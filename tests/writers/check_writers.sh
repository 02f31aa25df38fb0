#!/usr/bin/env bash
# Writes small pictures as BMP with ImageMagick, Pillow and SDL2, converts each
# BMP with qxhost to PAM and compares it, pixel by pixel, with the writer's
# own decode of the same file and both with the picture written. Prints a
# table; exits 1 when any file fails (see README.md for the verdicts) or could
# not be checked, 0 when none does (or no writer is installed).
#
# usage: tests/writers/check_writers.sh QXHOST
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 1 ] || ! qxhost=$(command -v "$1"); then
  echo "usage: $0 QXHOST   (the qxhost program to check, e.g. build/bin/qxhost)" >&2
  exit 2
fi
case $qxhost in /*) ;; *) qxhost=$PWD/$qxhost ;; esac
if ! command -v python3 >/dev/null; then
  echo "check_writers: python3 is needed to make and compare the pictures" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cases=$work/cases.tsv  # writer, source picture, BMP, writer's decode or - and why
: >"$cases"
python3 "$here/writers.py" pictures "$work" || exit 2
checked=()

add() {  # writer, source picture, BMP, writer's decode
  printf '%s\t%s\t%s\t%s\t\n' "$1" "$work/$2.pam" "$3" "$4" >>"$cases"
}
# A writer's step that fails is a row of its own, so that it cannot pass
# unnoticed.
broken() {  # writer, source picture, BMP, what failed
  printf '%s\t%s\t%s\t-\t%s\n' "$1" "$work/$2.pam" "$3" "$4" >>"$cases"
}

# ImageMagick: IM7's magick, else IM6's convert under Debian's own names
# first, else any convert that says it is ImageMagick's.
im=
for c in $(type -ap magick convert-im6.q16 convert-im6 convert); do
  if "$c" -version 2>/dev/null | grep -q 'ImageMagick'; then im=$c; break; fi
done
if [ -n "$im" ]; then
  checked+=("ImageMagick $("$im" -version | sed -n '1s/^Version: ImageMagick //p' | cut -d' ' -f1)")
  # name | source picture | options, the last one the output's coder prefix
  while IFS='|' read -r name src opts; do
    [ -n "$name" ] || continue
    bmp=$work/im-$name.bmp
    read -r -a args <<<"$opts"
    prefix=${args[-1]}
    unset 'args[-1]'
    if ! err=$("$im" "$work/$src.pam" "${args[@]}" "$prefix$bmp" 2>&1); then
      broken ImageMagick "$src" "$bmp" "write failed: ${err%%$'\n'*}"
    elif ! err=$("$im" "$bmp" -depth 8 "pam:$bmp.ref.pam" 2>&1); then
      broken ImageMagick "$src" "$bmp" "decode failed: ${err%%$'\n'*}"
    else
      add ImageMagick "$src" "$bmp" "$bmp.ref.pam"
    fi
  done <<'EOF'
rgb|rgb|BMP:
rgb-bmp3|rgb|BMP3:
rgb-bmp2|rgb|BMP2:
rgb-565|rgb|-define bmp:subtype=RGB565 BMP:
rgb-555|rgb|-define bmp:subtype=RGB555 BMP:
rgb-truecoloralpha|rgb|-type TrueColorAlpha BMP:
rgba|rgba|BMP:
rgba-bmp3|rgba|BMP3:
rgba-bmp3-alpha|rgba|-define bmp3:alpha=true BMP3:
rgba-bmp2|rgba|BMP2:
rgba-4444|rgba|-define bmp:subtype=ARGB4444 BMP:
rgba-1555|rgba|-define bmp:subtype=ARGB1555 BMP:
rgba-1555-bmp3|rgba|-define bmp:subtype=ARGB1555 BMP3:
pal16|pal16|-type Palette BMP:
pal16-bmp3|pal16|-type Palette BMP3:
pal16-bmp2|pal16|-type Palette BMP2:
pal16-rle|pal16|-type Palette -compress RLE BMP:
pal256|pal256|-type Palette -compress None BMP:
pal256-rle|pal256|-type Palette -compress RLE BMP:
pal256-bmp3|pal256|-type Palette -compress None BMP3:
pal256-bmp3-rle|pal256|-type Palette -compress RLE BMP3:
pal256-bmp2|pal256|-type Palette BMP2:
gray|gray|BMP:
gray-palette|gray|-type Palette -compress None BMP3:
gray-palette-rle|gray|-type Palette -compress RLE BMP:
bw|bw|-type Bilevel BMP:
bw-bmp3|bw|-type Bilevel BMP3:
bw-bmp2|bw|-type Bilevel BMP2:
EOF
else
  echo "check_writers: skipping ImageMagick: not installed (apt-get install imagemagick)"
fi

# Pillow: the first python3 on PATH that has it.
pil=
for p in $(type -ap python3); do
  if "$p" -c 'import PIL' 2>/dev/null; then pil=$p; break; fi
done
if [ -n "$pil" ]; then
  checked+=("Pillow $("$pil" -c 'import PIL; print(PIL.__version__)')")
  if list=$("$pil" "$here/writers.py" pillow "$work" "$work" 2>"$work/pillow.err"); then
    while read -r src bmp; do
      add Pillow "$src" "$bmp" "$bmp.ref.pam"
    done <<<"$list"
  else
    broken Pillow - "$work/pillow" "failed: $(tail -1 "$work/pillow.err")"
  fi
else
  echo "check_writers: skipping Pillow: no python3 on PATH has it (apt-get install python3-pil)"
fi

# SDL2: a small program of ours built against it.
cc=${CC:-cc}
sdl=$work/sdl_bmp
if ! command -v "$cc" >/dev/null || ! pkg-config --exists sdl2 2>/dev/null; then
  echo "check_writers: skipping SDL2: no C compiler or no SDL2 for pkg-config (apt-get install libsdl2-dev)"
elif read -r -a flags <<<"$(pkg-config --cflags --libs sdl2)" &&
     ! "$cc" -std=c11 -O1 -o "$sdl" "$here/sdl_bmp.c" "${flags[@]}" 2>"$work/sdl.err"; then
  checked+=("SDL2 $(pkg-config --modversion sdl2)")
  broken SDL2 - "$sdl" "build failed: $(grep -m1 error "$work/sdl.err")"
else
  checked+=("SDL2 $(pkg-config --modversion sdl2)")
  # name | source picture | pixel format of the surface saved [legacy]
  while IFS='|' read -r name src format; do
    [ -n "$name" ] || continue
    bmp=$work/sdl-$name.bmp
    read -r -a args <<<"$format"
    if ! err=$("$sdl" save "${args[0]}" "$work/$src.pam" "$bmp" "${args[@]:1}" 2>&1); then
      broken SDL2 "$src" "$bmp" "write failed: $err"
    elif ! err=$("$sdl" load "$bmp" "$bmp.ref.pam" 2>&1); then
      broken SDL2 "$src" "$bmp" "decode failed: $err"
    else
      add SDL2 "$src" "$bmp" "$bmp.ref.pam"
    fi
  done <<'EOF'
argb8888|rgba|ARGB8888
argb8888-legacy|rgba|ARGB8888 legacy
abgr8888|rgba|ABGR8888
argb1555|rgba|ARGB1555
argb4444|rgba|ARGB4444
rgb888|rgb|RGB888
rgb565|rgb|RGB565
rgb24|rgb|RGB24
index8-pal16|pal16|INDEX8
index8-pal256|pal256|INDEX8
index8-bw|bw|INDEX8
EOF
fi

if [ ${#checked[@]} -eq 0 ]; then
  echo "check_writers: no writer installed; nothing checked"
  exit 0
fi
line=$(printf '%s, ' "${checked[@]}")
echo "check_writers: writing with ${line%, }"

# qxhost on every file; its message, when it gives one, goes in the table.
results=$work/results.tsv  # the case's columns, then qxhost's PAM, exit status, message
: >"$results"
while IFS=$'\t' read -r writer src bmp ref why; do
  if [ "$ref" = - ]; then
    printf '%s\t%s\t%s\t-\t-\t-\t%s\n' "$writer" "$src" "$bmp" "$why" >>"$results"
    continue
  fi
  out=${bmp%.bmp}.qx.pam
  "$qxhost" convert "$bmp" "$out" --quiet 2>"$work/qx.err"
  status=$?
  message=$(head -1 "$work/qx.err" | tr '\t' ' ')
  message=${message#"qxhost: $bmp: "}
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$writer" "$src" "$bmp" "$ref" "$out" "$status" "$message" \
    >>"$results"
done <"$cases"

# Differences qxhost makes on purpose, by writer and variant (the file's name
# less the writer's prefix) and the channels that may differ; anything else
# on these files still fails. qxhost reads the fourth byte of 32-bit pixels
# without bit fields as unused, as the format has it and the BMP Suite's
# "fake alpha" picture expects, while these two writers store alpha there.
by_design=$work/by-design.txt  # writer|variant|channels|why
cat >"$by_design" <<'EOF'
ImageMagick|rgba-bmp3-alpha|A|the fourth byte of 32-bit uncompressed pixels is not alpha
SDL2|argb8888-legacy|A|the fourth byte of 32-bit uncompressed pixels is not alpha
EOF

python3 "$here/writers.py" compare "$results" "$by_design"
