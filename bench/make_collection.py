#!/usr/bin/env python3
"""Writes a collection of bitmaps for bench/collections.sh.

    python3 bench/make_collection.py DIR [--seed N] [--small N] [--medium N]
                                         [--damaged N] [--other N]

DIR gets small/ (many pictures of 8 to 160 pixels a side, in folders of a
hundred), medium/ (200 to 800), large/ (2000 x 2000), damaged/ (truncated
copies) and other/ (files that are not bitmaps). The common kinds are
there: 1-, 4- and 8-bit palettes, RLE8, RLE4, 16-bit (x-5-5-5 and
5-6-5 bit fields), 24-bit, 32-bit (x-8-8-8, and alpha bit fields in a
108- or 124-byte header), 12-, 40-, 108- and 124-byte headers, top-down
rows. Pictures are photo-like (a gradient with noise) or flat (blocks of a
few colours). After them come kinds whose best output form depends on
their colours (--forms pictures, from a random stream of their own, so
the files before them stay as they were): 8-bit pictures with a grey
table (as Pillow writes mode L) and with a table of 16 entries, 4-bit
grey, 1-bit black and white, 24-bit grey and 24-bit with at most 200
colours, 10-10-10 bit fields and 4-4-4-4 with alpha. Bitmap names are
unique across the folders and carry the kind, so tools that write every
output into one folder do not overwrite one with another.

Only the standard library: rows are built from byte strings with
bytes.translate and XOR of big integers, and run-length rows with a regular
expression, so a few thousand files take seconds. The last line printed is
"files N bitmaps N damaged N other N bytes N".
"""

import argparse
import os
import random
import re
import struct

BI_RGB, BI_RLE8, BI_RLE4, BI_BITFIELDS = 0, 1, 2, 3

# name: bits per pixel, compression, whether rows may be stored top-down.
KINDS = {
    "pal1": (1, BI_RGB, True),
    "pal4": (4, BI_RGB, True),
    "pal8": (8, BI_RGB, True),
    "rle8": (8, BI_RLE8, False),
    "rle4": (4, BI_RLE4, False),
    "rgb555": (16, BI_RGB, True),
    "rgb565": (16, BI_BITFIELDS, True),
    "rgb24": (24, BI_RGB, True),
    "xrgb32": (32, BI_RGB, True),
    "argb32": (32, BI_BITFIELDS, True),
    # The kinds of the --forms pictures.
    "grey8": (8, BI_RGB, True),
    "few8": (8, BI_RGB, True),
    "grey4": (4, BI_RGB, True),
    "bw1": (1, BI_RGB, True),
    "grey24": (24, BI_RGB, True),
    "few24": (24, BI_RGB, True),
    "rgb101010": (32, BI_BITFIELDS, True),
    "argb4444": (16, BI_BITFIELDS, True),
}
# How often each kind comes up among the small and medium pictures.
WEIGHTS = {
    "pal1": 6, "pal4": 8, "pal8": 16, "rle8": 14, "rle4": 8,
    "rgb555": 6, "rgb565": 6, "rgb24": 20, "xrgb32": 8, "argb32": 8,
}
# The large ones: one of most kinds.
LARGE = [
    ("rgb24", "photo"), ("xrgb32", "photo"), ("pal8", "photo"), ("rle8", "flat"),
    ("rle4", "flat"), ("rgb565", "photo"), ("argb32", "photo"), ("pal1", "flat"),
]
FORM_WEIGHTS = {
    "grey8": 8, "few8": 4, "grey4": 3, "bw1": 3, "grey24": 4, "few24": 4,
    "rgb101010": 2, "argb4444": 2,
}
FORM_LARGE = [("grey8", "photo"), ("grey24", "photo"), ("few24", "photo"), ("few8", "flat")]
# Masks of the bit-field kinds: red, green, blue, alpha.
MASKS = {
    "rgb565": (0xF800, 0x07E0, 0x001F, 0),
    "argb32": (0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000),
    "rgb101010": (0x3FF00000, 0x000FFC00, 0x000003FF, 0),
    "argb4444": (0x0F00, 0x00F0, 0x000F, 0xF000),
}


def xor(a, b):
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(len(a), "little")


# Translation tables, made once: values plus a shift, values modulo a
# colour count, values moved left.
ADD = [bytes((v + k) & 255 for v in range(256)) for k in range(257)]
MOD = {n: bytes(v % n for v in range(256)) for n in (2, 16, 64, 100, 200, 256)}
LEFT = [bytes((v << k) & 255 for v in range(256)) for k in range(8)]
LOW3 = bytes(v & 7 for v in range(256))


def and_(a, b):
    return (int.from_bytes(a, "little") & int.from_bytes(b, "little")).to_bytes(len(a), "little")


def pack(indices, bits):
    """One index a byte, packed `bits` to a byte, leftmost pixel highest."""
    per = 8 // bits
    indices += bytes(-len(indices) % per)
    out = bytes(len(indices) // per)
    for k in range(per):
        shift = 8 - bits * (k + 1)
        out = xor(out, indices[k::per].translate(LEFT[shift]))
    return out


class Picture:
    """Rows of samples, top row first: one index a byte for palettes,
    `size` bytes a pixel otherwise."""

    def __init__(self, rnd, width, height, size, style, limit=256):
        self.rnd, self.width, self.height, self.size = rnd, width, height, size
        self.style, self.limit = style, limit
        length = width * size
        if style == "photo":
            a, b = rnd.randrange(1, 5), rnd.randrange(256)
            self.base = bytes((x // size * a * 256 // max(width, 1) + (x % size) * 61 + b) & 255
                              for x in range(length))
            noise = rnd.randbytes(length + 997).translate(LOW3)
            self.noise = noise + noise
        else:
            self.blocks = {}
            self.colours = [rnd.randbytes(size) for _ in range(rnd.randrange(2, 7))]
            self.block_w = rnd.randrange(4, max(5, width // 2))
            self.block_h = rnd.randrange(2, max(3, height // 2))

    def row(self, y):
        length = self.width * self.size
        keep = MOD[self.limit]
        if self.style == "photo":
            shift = y * 256 // max(self.height, 1)
            start = (y * 7919) % (len(self.noise) // 2)
            row = xor(self.base.translate(ADD[shift]),
                      self.noise[start:start + length])
            return row.translate(keep) if self.limit < 256 else row
        band = y // self.block_h
        if band not in self.blocks:
            n = len(self.colours)
            count = -(-self.width // self.block_w)
            row = b"".join(self.colours[(bx + band * 3) % n] * self.block_w for bx in range(count))
            row = row[:length]
            self.blocks[band] = row.translate(keep) if self.limit < 256 else row
        return self.blocks[band]


RUN = re.compile(rb"(.)\1{2,254}", re.S)


def rle_row(row, bits):
    """One row of RLE8 (bits 8) or RLE4 (bits 4) from one index a byte:
    runs of three or more encoded, the rest absolute, then end of line."""
    out = bytearray()

    def literal(chunk):
        for at in range(0, len(chunk), 255):
            piece = chunk[at:at + 255]
            if len(piece) < 3:
                for p in piece:
                    out.extend((1, p if bits == 8 else p * 17))
                continue
            data = piece if bits == 8 else pack(bytearray(piece), 4)
            out.extend((0, len(piece)))
            out.extend(data)
            if len(data) % 2:
                out.append(0)

    at = 0
    for m in RUN.finditer(row):
        literal(row[at:m.start()])
        run = m.end() - m.start()
        out.extend((run, row[m.start()] if bits == 8 else row[m.start()] * 17))
        at = m.end()
    literal(row[at:])
    out.extend((0, 0))
    return bytes(out)


def palette(rnd, count):
    return b"".join(bytes((rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), 0))
                    for _ in range(count))


def table(rnd, kind, colours):
    """The colour table: random entries, or grey or black and white ones."""
    if kind == "grey8":
        return b"".join(bytes((v, v, v, 0)) for v in range(256))
    if kind == "grey4":
        return b"".join(bytes((v * 17,) * 3 + (0,)) for v in range(16))
    if kind == "bw1":
        return bytes((0, 0, 0, 0, 255, 255, 255, 0))
    return palette(rnd, colours)


def spread(row, colours):
    """One index a byte to 24-bit pixels: the index's entry of `colours`,
    blue, green, red."""
    out = bytearray(3 * len(row))
    for channel in range(3):
        lookup = bytes(colours[v % len(colours)][channel] for v in range(256))
        out[channel::3] = row.translate(lookup)
    return bytes(out)


def bitmap(rnd, kind, width, height, style, header, top_down):
    bits, compression, _ = KINDS[kind]
    colours = 0
    if bits <= 8:
        colours = 1 << bits
        # A shorter colour table needs biClrUsed, which a 12-byte header has not.
        if kind == "few8":
            colours = 16
        elif bits == 8 and kind not in FORM_WEIGHTS and header != 12 and rnd.random() < 0.3:
            colours = rnd.choice((16, 64, 100, 200))
    size = 1 if bits <= 8 else bits // 8
    spread_to = None
    if kind == "grey24":
        spread_to = [(v, v, v) for v in range(256)]
    elif kind == "few24":
        count = rnd.choice((16, 64, 200))
        spread_to = [tuple(rnd.randbytes(3)) for _ in range(count)]
        colours, size = count, 1
    if spread_to is not None:
        size = 1
    pic = Picture(rnd, width, height, size, style, colours or 256)
    order = range(height) if top_down else range(height - 1, -1, -1)
    if compression in (BI_RLE8, BI_RLE4):
        cache = {}
        rows = []
        for y in order:
            row = pic.row(y)
            if row not in cache:
                cache[row] = rle_row(row, bits)
            rows.append(cache[row])
        pixels = b"".join(rows) + b"\x00\x01"
    else:
        stride = (width * bits + 31) // 32 * 4
        rows = []
        for y in order:
            row = pic.row(y)
            if spread_to is not None:
                row = spread(row, spread_to)
            elif bits < 8:
                row = pack(bytearray(row), bits)
            elif kind == "xrgb32":
                # The unused byte is 0, as writers of x-8-8-8 leave it.
                row = and_(row, b"\xff\xff\xff\x00" * width)
            rows.append(row + bytes(stride - len(row)))
        pixels = b"".join(rows)

    if spread_to is not None:
        colours = 0
    if header == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
        if kind in ("grey8", "grey4", "bw1"):
            entries = table(rnd, kind, colours)
            table_bytes = b"".join(entries[4 * i:4 * i + 3] for i in range(colours))
        else:
            table_bytes = b"".join(palette(rnd, 1)[:3] for _ in range(colours))
        extra = b""
    else:
        stored_height = -height if top_down else height
        used = colours if bits <= 8 and colours != 1 << bits else 0
        info = struct.pack("<IiiHHIIiiII", header, width, stored_height, 1, bits, compression,
                           len(pixels), 2835, 2835, used, 0)
        masks = MASKS.get(kind, (0, 0, 0, 0))
        extra = b""
        if header >= 108:
            # The masks, then sRGB as the colour space ("sRGB" read as a
            # little-endian number), no end points or gamma.
            info += struct.pack("<IIII", *masks) + b"BGRs" + bytes(48)
            if header == 124:
                info += struct.pack("<IIII", 4, 0, 0, 0)
        elif compression == BI_BITFIELDS:
            extra = struct.pack("<III", *masks[:3])
        table_bytes = table(rnd, kind, colours)
    start = 14 + len(info) + len(extra) + len(table_bytes)
    head = b"BM" + struct.pack("<IHHI", start + len(pixels), 0, 0, start)
    return head + info + extra + table_bytes + pixels


def choose(rnd, kind):
    """A header length and whether rows run top-down."""
    bits, compression, may_top_down = KINDS[kind]
    if kind in ("argb32", "argb4444"):
        return rnd.choice((108, 124)), rnd.random() < 0.2
    roll = rnd.random()
    # A table shorter than 2^bits needs biClrUsed, which a 12-byte header has not.
    if roll < 0.04 and compression == BI_RGB and bits in (1, 4, 8, 24) and kind != "few8":
        return 12, False
    header = 108 if roll < 0.16 else 124 if roll < 0.28 else 40
    return header, may_top_down and rnd.random() < 0.15


def main():
    parser = argparse.ArgumentParser(description="Writes a collection of bitmaps.")
    parser.add_argument("dir")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--small", type=int, default=2600)
    parser.add_argument("--medium", type=int, default=200)
    parser.add_argument("--damaged", type=int, default=30)
    parser.add_argument("--other", type=int, default=40)
    parser.add_argument("--forms", type=int, default=600)
    args = parser.parse_args()
    rnd = random.Random(args.seed)
    kinds = list(WEIGHTS)
    weights = [WEIGHTS[k] for k in kinds]
    counter = 0
    total_bytes = 0
    bitmaps = []

    def write(folder, name, data):
        nonlocal total_bytes
        path = os.path.join(args.dir, folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        total_bytes += len(data)
        return path

    def one(folder, kind, width, height, style=None):
        nonlocal counter
        counter += 1
        style = style or rnd.choice(("photo", "flat"))
        header, top_down = choose(rnd, kind)
        if header == 12:
            width, height = min(width, 65535), min(height, 65535)
        data = bitmap(rnd, kind, width, height, style, header, top_down)
        name = f"b{counter:05d}-{kind}-{header}{'-td' if top_down else ''}.bmp"
        write(folder, name, data)
        bitmaps.append(data)

    for i in range(args.small):
        kind = rnd.choices(kinds, weights)[0]
        one(f"small/{i // 100:02d}", kind, rnd.randrange(8, 161), rnd.randrange(8, 161))
    for _ in range(args.medium):
        kind = rnd.choices(kinds, weights)[0]
        one("medium", kind, rnd.randrange(200, 801), rnd.randrange(200, 801))
    for kind, style in LARGE:
        one("large", kind, 2000, 2000, style)

    # Truncated copies of the medium and small ones: cut inside the pixels.
    for i in range(args.damaged):
        data = rnd.choice(bitmaps[-args.medium - len(LARGE):-len(LARGE)] or bitmaps)
        start = struct.unpack_from("<I", data, 10)[0]
        cut = start + int((len(data) - start) * rnd.uniform(0.2, 0.9))
        counter += 1
        write("damaged", f"b{counter:05d}-cut.bmp", data[:cut])

    # Files that are not bitmaps, under other names.
    for i in range(args.other):
        which = i % 4
        if which == 0:
            data = ("line of text %d\n" % i * rnd.randrange(1, 200)).encode()
            write("other", f"notes{i:03d}.txt", data)
        elif which == 1:
            write("other", f"blob{i:03d}.dat", rnd.randbytes(rnd.randrange(0, 20000)))
        elif which == 2:
            write("other", f"fake{i:03d}.png", b"\x89PNG\r\n\x1a\n" + rnd.randbytes(500))
        else:
            write("other", f"empty{i:03d}.dat", b"")

    # The kinds whose form depends on their colours, from a stream of
    # their own.
    rnd = random.Random(args.seed + 1000)
    kinds = list(FORM_WEIGHTS)
    weights = [FORM_WEIGHTS[k] for k in kinds]
    for i in range(args.forms):
        kind = rnd.choices(kinds, weights)[0]
        if i % 12 == 11:
            one("medium", kind, rnd.randrange(200, 801), rnd.randrange(200, 801))
        else:
            one(f"small/{i // 100:02d}", kind, rnd.randrange(8, 161), rnd.randrange(8, 161))
    if args.forms:
        for kind, style in FORM_LARGE:
            one("large", kind, 2000, 2000, style)

    print(f"files {len(bitmaps) + args.damaged + args.other} bitmaps {len(bitmaps)} "
          f"damaged {args.damaged} other {args.other} bytes {total_bytes}")


if __name__ == "__main__":
    main()
