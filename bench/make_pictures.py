#!/usr/bin/env python3
"""Writes the pictures bench/end_to_end.sh converts, with the standard
library only and from a fixed seed, so every run times the same bytes.

    bench/make_pictures.py KIND PATH [WIDTH HEIGHT]

KIND is rgb24 (a smooth gradient with noise, uncompressed), pal8 (palette
indices made likewise, uncompressed) or rle8 (such indices, run-length
encoded: short encoded runs between absolute runs of 5 to 20 pixels).
Bitmaps are bottom-up with a 40-byte header.

Rows are built with slice assignment and big-integer additions instead of
a loop over pixels, so an 8000 x 6000 picture takes seconds, not minutes.
"""
import random
import struct
import sys

NOISE_LENGTH = 1 << 18


def add_bytes(a, b):
    """Adds two equal-length byte strings lane by lane, modulo 256.

    Each byte is widened to a 16-bit lane first, so no sum carries into its
    neighbour; one big-integer addition then does a whole row."""
    n = len(a)
    wide_a = bytearray(2 * n)
    wide_a[0::2] = a
    wide_b = bytearray(2 * n)
    wide_b[0::2] = b
    total = int.from_bytes(wide_a, "little") + int.from_bytes(wide_b, "little")
    return total.to_bytes(2 * n + 1, "little")[0:2 * n:2]


def noise_source(seed, span, levels):
    """Noise values below `levels`, long enough that any row's slice fits."""
    raw = random.Random(seed).randbytes(NOISE_LENGTH + span)
    return raw.translate(bytes(i % levels for i in range(256)))


def palette():
    return b"".join(bytes([i, i * 3 & 255, 255 - i, 0]) for i in range(256))


def header(width, height, bits, compression, image_bytes, colours):
    offset = 14 + 40 + 4 * colours
    return (b"BM" + struct.pack("<IHHI", offset + image_bytes, 0, 0, offset)
            + struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression,
                          image_bytes, 2835, 2835, colours, 0))


def index_rows(width, height):
    """Photo-like palette indices: a diagonal gradient over a quarter of the
    palette, with noise over another eighth; yields one row at a time."""
    noise = noise_source(2, width, 32)
    across = bytes(x * 64 // width for x in range(width))
    for y in range(height):
        shifted = across.translate(bytes((i + y * 64 // height) & 255 for i in range(256)))
        start = y * 131 % NOISE_LENGTH
        yield add_bytes(shifted, noise[start:start + width])


def write_rgb24(path, width, height):
    row_length = (width * 3 + 3) // 4 * 4
    noise = noise_source(1, 3 * width, 24)
    blue = bytes(x * 255 // width for x in range(width))
    red_source = bytes((t * 255 // (width + height)) & 255 for t in range(width + height))
    with open(path, "wb") as f:
        f.write(header(width, height, 24, 0, row_length * height, 0))
        pad = bytes(row_length - 3 * width)
        row = bytearray(3 * width)
        row[0::3] = blue
        for y in range(height):
            row[1::3] = bytes([y * 255 // height]) * width
            row[2::3] = red_source[y:y + width]
            start = y * 131 % NOISE_LENGTH
            f.write(add_bytes(row, noise[start:start + 3 * width]) + pad)


def write_pal8(path, width, height):
    row_length = (width + 3) // 4 * 4
    pad = bytes(row_length - width)
    with open(path, "wb") as f:
        f.write(header(width, height, 8, 0, row_length * height, 256))
        f.write(palette())
        for row in index_rows(width, height):
            f.write(row + pad)


def encode_rle8_row(row, choose):
    """Encodes one row as encoded runs of 1 to 6 pixels (each repeats the
    row's pixel where it starts) and absolute runs of 5 to 20 pixels, taken
    in turn at random; the decoded row is what the encoder describes, not
    `row` itself, so the caller keeps it only for its values."""
    out = bytearray()
    width = len(row)
    x = 0
    while x < width:
        left = width - x
        if left >= 5 and choose.random() < 0.6:
            count = min(choose.randint(5, 20), left)
            out += bytes([0, count]) + row[x:x + count]
            if count & 1:
                out.append(0)
        else:
            count = min(choose.randint(1, 6), left)
            out += bytes([count, row[x]])
        x += count
    out += b"\x00\x00"
    return out


def write_rle8(path, width, height):
    choose = random.Random(3)
    data = bytearray()
    for row in index_rows(width, height):
        data += encode_rle8_row(row, choose)
    data[-2:] = b"\x00\x01"
    with open(path, "wb") as f:
        f.write(header(width, height, 8, 1, len(data), 256))
        f.write(palette())
        f.write(data)


def main():
    if len(sys.argv) not in (3, 5) or sys.argv[1] not in ("rgb24", "pal8", "rle8"):
        sys.exit(__doc__)
    kind, path = sys.argv[1], sys.argv[2]
    default = (4001, 3000) if kind == "rle8" else (8000, 6000)
    width, height = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) == 5 else default
    {"rgb24": write_rgb24, "pal8": write_pal8, "rle8": write_rle8}[kind](path, width, height)


if __name__ == "__main__":
    main()
