#!/usr/bin/env bash
# Times qxhost convert to PNG with several --threads, with the peak memory
# (GNU time's maximum resident set size) and the output's size, on two
# generated pictures: 24-bit, a gradient with noise, and 8-bit palette
# indices, likewise. Every thread count must write the same bytes; the
# script says so, or fails.
#
#   bench/png_threads.sh BUILD [WIDTH HEIGHT [THREADS...]]
#
# BUILD is a build folder holding bin/qxhost (a Release build, for
# figures worth comparing). Needs python3 and /usr/bin/time.
set -euo pipefail

build=${1:?usage: $0 BUILD [WIDTH HEIGHT [THREADS...]]}
width=${2:-8000}
height=${3:-6000}
shift $(($# < 3 ? $# : 3))
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 2 4 8 "$(nproc)")
qxhost=$build/bin/qxhost
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A bottom-up bitmap with a 40-byte header; noise from a fixed seed, so
# every run times the same picture.
make_bitmap() {
  python3 - "$1" "$2" "$3" "$4" <<'EOF'
import random, struct, sys
path, w, h, bits = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
row_length = (w * bits + 31) // 32 * 4
palette = b"".join(bytes([i, i * 3 & 255, 255 - i, 0]) for i in range(256)) if bits == 8 else b""
offset = 14 + 40 + len(palette)
seeded = random.Random(1)
noise = bytes(seeded.randrange(24) for _ in range(1 << 18))
with open(path, "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", (offset + row_length * h) & 0xFFFFFFFF, 0, 0, offset))
    f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, 0, 2835, 2835,
                        256 if bits == 8 else 0, 0))
    f.write(palette)
    for y in range(h):
        row = bytearray(row_length)
        base = y * 131
        if bits == 24:
            for x in range(w):
                n = noise[(base + 3 * x) % len(noise)]
                row[3 * x] = (x * 255 // w + n) & 255
                row[3 * x + 1] = (y * 255 // h + n) & 255
                row[3 * x + 2] = ((x + y) * 255 // (w + h) + (n >> 1)) & 255
        else:
            for x in range(w):
                row[x] = (x * 64 // w + y * 64 // h + (noise[(base + x) % len(noise)] >> 3)) & 255
        f.write(row)
EOF
}

printf '%-8s %8s %10s %12s %14s\n' picture threads seconds "peak KiB" "PNG bytes"
for bits in 24 8; do
  bmp=$work/in$bits.bmp
  make_bitmap "$bmp" "$width" "$height" "$bits"
  first=""
  for t in "${threads[@]}"; do
    out=$work/out$bits-$t.png
    /usr/bin/time -f '%e %M' -o "$work/time" "$qxhost" convert "$bmp" "$out" -q --threads "$t"
    read -r seconds peak <"$work/time"
    printf '%-8s %8s %10s %12s %14s\n' "$bits-bit" "$t" "$seconds" "$peak" "$(stat -c %s "$out")"
    if [ -z "$first" ]; then
      first=$out
    elif ! cmp -s "$first" "$out"; then
      echo "$bits-bit: --threads $t wrote other bytes than --threads ${threads[0]}" >&2
      exit 1
    fi
  done
done
echo "every thread count wrote the same bytes"
