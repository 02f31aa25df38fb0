"""Bitmaps for the tests, laid out byte by byte so that what a test reads is
visible in it; and what the tests share besides: the build's qxhost, the
corpus, and the rule a picture is compared to a rendering by."""
import os
import struct
import unittest

import numpy as np

BI_RGB, BI_RLE8, BI_RLE4, BI_BITFIELDS, BI_JPEG = 0, 1, 2, 3, 4
LCS_SRGB = 0x73524742  # 'sRGB'
PROFILE_EMBEDDED = 0x4D424544  # 'MBED'


def bmp(width, height, bit_count, pixel_data, *, palette=(), header_size=40, compression=BI_RGB,
        masks=None, resolution=(2835, 3780), colours_used=0, profile=b"", cut=None):
    """A whole bitmap file. `pixel_data`: the bytes as stored (rows padded,
    bottom-up unless `height` is negative); `palette`: (r, g, b) colours;
    `masks`: red, green, blue and alpha, written into a header of 56 bytes
    or more (or after a 40-byte one, which takes three); `profile`: an
    embedded ICC profile (124-byte headers); `cut`: the file's first bytes
    only."""
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    extra_masks = b""
    if masks is not None and header_size == 40:
        extra_masks = struct.pack("<3I", *masks[:3])
    off_bits = 14 + header_size + len(extra_masks) + len(table)
    profile_at = off_bits + len(pixel_data)  # after the pixels, from the info header's start
    # BITMAPINFOHEADER, and as much of the later headers as header_size holds:
    #   0 u32 size, 4 i32 width, 8 i32 height, 12 u16 planes, 14 u16 bit count,
    #  16 u32 compression, 20 u32 image size, 24 i32 x and 28 i32 y pels per
    #  metre, 32 u32 colours used, 36 u32 colours important, 40 masks (4 u32),
    #  56 u32 colour space, 60 endpoints and gamma (48 bytes), 108 u32 intent,
    # 112 u32 profile offset, 116 u32 profile size, 120 reserved
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bit_count, compression,
                       len(pixel_data), resolution[0], resolution[1], colours_used, 0)
    if header_size > 40:
        info += struct.pack("<4I", *(masks or (0, 0, 0, 0)))
    if header_size >= 108:
        info += struct.pack("<I", PROFILE_EMBEDDED if profile else LCS_SRGB) + bytes(48)
    if header_size >= 124:
        info += struct.pack("<IIII", 4, profile_at - 14 if profile else 0, len(profile), 0)
    info = info[:header_size] + bytes(header_size - len(info))
    body = info + extra_masks + table + pixel_data + profile
    data = b"BM" + struct.pack("<IHHI", 14 + len(body), 0, 0, off_bits) + body
    return data if cut is None else data[:cut]


def rows(stored_rows):
    """Rows of pixel bytes, each padded to 4 bytes, in the order given."""
    return b"".join(r + bytes(-len(r) % 4) for r in stored_rows)


def grey_palette(n):
    return [(i * 255 // max(n - 1, 1),) * 3 for i in range(n)]


# ---- The build's pieces -----------------------------------------------------

QXHOST = os.environ.get("QX2BMP_TEST_QXHOST", "")
CORPUS = os.environ.get("QX2BMP_CORPUS_DIR", "")
SUITE = os.path.join(CORPUS, "bmpsuite")


def needs_qxhost(test):
    return unittest.skipUnless(QXHOST, "built without qxhost (QX2BMP_BUILD_HOST=OFF)")(test)


def needs_corpus(test):
    return unittest.skipUnless(os.path.isdir(SUITE),
                               f"the BMP Suite corpus is absent (QX2BMP_CORPUS_DIR={CORPUS})")(test)


# ---- Renderings ---------------------------------------------------------------

def suite_rows(expect=None):
    """RENDERINGS.tsv as (file, expect, [renderings]), of one kind if asked."""
    with open(os.path.join(SUITE, "RENDERINGS.tsv"), encoding="utf-8") as table:
        lines = table.read().splitlines()
    found = []
    for line in lines[1:]:
        file, kind, renderings = line.split("\t")
        if expect in (None, kind):
            found.append((file, kind, renderings.split("|")))
    return found


def rendering_mismatch(got, want):
    """Why RGBA `got` is not `want` by the corpus's rule ("" when it is):
    where `want` is opaque, `got` is opaque with each channel within 1;
    where it is transparent, only `got`'s alpha must be 0; in between,
    every channel within 1."""
    if got.shape != want.shape:
        return f"size {got.shape[1]}x{got.shape[0]}, want {want.shape[1]}x{want.shape[0]}"
    got, want = got.astype(np.int16), want.astype(np.int16)
    close = (np.abs(got - want) <= 1).all(axis=2)
    opaque = want[..., 3] == 255
    clear = want[..., 3] == 0
    good = np.where(opaque, close & (got[..., 3] == 255), np.where(clear, got[..., 3] == 0, close))
    if good.all():
        return ""
    y, x = np.argwhere(~good)[0]
    return (f"{np.count_nonzero(~good)} pixels differ, first x {x}, y {y}: got RGBA "
            f"{tuple(got[y, x])}, want {tuple(want[y, x])}")


# ---- Pictures laid out from arrays -------------------------------------------

def indexed(indices, palette, bit_count, **options):
    """A bitmap of palette indices (an array, top row first) at 1 to 8 bits."""
    indices = np.asarray(indices, dtype=np.uint8)
    height, width = indices.shape
    per_byte = 8 // bit_count
    stored = []
    for row in indices[::-1]:
        padded = np.zeros(-(-width // per_byte) * per_byte, dtype=np.uint8)
        padded[:width] = row
        groups = padded.reshape(-1, per_byte).astype(np.uint16)
        shifts = np.arange(per_byte - 1, -1, -1, dtype=np.uint16) * bit_count
        stored.append(((groups << shifts).sum(axis=1)).astype(np.uint8).tobytes())
    return bmp(width, height, bit_count, rows(stored), palette=palette, **options)


def rgb24(pixels, **options):
    """A 24-bit bitmap of RGB pixels (an array, top row first)."""
    pixels = np.asarray(pixels, dtype=np.uint8)
    height, width, _ = pixels.shape
    stored = [row[:, ::-1].tobytes() for row in pixels[::-1]]  # BGR, bottom-up
    return bmp(width, height, 24, rows(stored), **options)


def bitfields32(values, masks, **options):
    """A 32-bit bit-field bitmap: `values` (top row first) holds each pixel's
    red, green, blue and alpha as the masks take them, unshifted."""
    values = np.asarray(values, dtype=np.uint32)
    height, width, _ = values.shape
    shifts = [(m & -m).bit_length() - 1 if m else 0 for m in masks]
    packed = np.zeros((height, width), dtype=np.uint32)
    for c, (mask, shift) in enumerate(zip(masks, shifts)):
        packed |= (values[..., c] << np.uint32(shift)) & np.uint32(mask)
    return bmp(width, height, 32, packed[::-1].astype("<u4").tobytes(), compression=BI_BITFIELDS,
               masks=masks, **options)


def mask_max(mask):
    return mask >> ((mask & -mask).bit_length() - 1) if mask else 0
