"""qx2bmp's functions on bitmaps laid out in the tests: pixels in every
mode against the pictures they were made from, inputs of every kind, bands,
threads, the exceptions, and info() and check() against qxhost's JSON."""
import concurrent.futures
import gzip
import io
import json
import os
import pathlib
import resource
import subprocess
import tempfile
import threading
import unittest

import numpy as np

import qx2bmp
from bitmaps import (BI_JPEG, BI_RLE8, bitfields32, bmp, grey_palette, indexed, mask_max,
                     needs_qxhost, QXHOST, rgb24, rows)

RNG = np.random.default_rng(7)

PALETTE_16 = [(17 * i, 255 - 16 * i, (97 * i) % 256) for i in range(16)]
PALETTE_256 = [((i * 7) % 256, (i * 13 + 5) % 256, 255 - i) for i in range(256)]
INDICES_4 = RNG.integers(0, 16, (9, 13))
INDICES_8 = RNG.integers(0, 256, (40, 37))
INDICES_1 = RNG.integers(0, 2, (5, 19))
RGB = RNG.integers(0, 256, (11, 7, 3))
# 10-10-10-2 bit fields with alpha, values past what 8 bits hold.
MASKS_1010102 = (0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000)
WIDE = np.stack([RNG.integers(0, 1024, (6, 5)) for _ in range(3)] + [RNG.integers(0, 4, (6, 5))],
                axis=2)

# A 4 x 3 RLE8 picture: the bottom row four pixels of index 1; then index 2,
# a delta 2 right and 1 up, index 3, and the end: the pixels the delta and
# the end skip are transparent.
RLE8_DELTA = bmp(4, 3, 8, bytes([4, 1, 0, 0, 1, 2, 0, 2, 2, 1, 1, 3, 0, 1]),
                 palette=grey_palette(4), compression=BI_RLE8)
RLE8_DELTA_RGBA = np.array([
    [(0, 0, 0, 0)] * 3 + [(255, 255, 255, 255)],
    [(170, 170, 170, 255)] + [(0, 0, 0, 0)] * 3,
    [(85, 85, 85, 255)] * 4], dtype=np.uint8)

# A whole picture whose pixel data is cut: 7 of its 40 rows are left.
PAL8 = indexed(INDICES_8, PALETTE_256, 8)
TRUNCATED = PAL8[: len(PAL8) - 33 * 40]


def opaque(rgb):
    return np.concatenate([rgb, np.full(rgb.shape[:2] + (1,), 255, np.uint8)], axis=2)


def scaled(values, top, full):
    """Channel values of `top` at most, scaled to 0..`full`, rounded."""
    return (values.astype(np.uint64) * full * 2 + top) // (2 * top)


# name -> (bitmap, the picture in RGBA)
PICTURES = {
    "1-bit": (indexed(INDICES_1, [(9, 8, 7), (250, 251, 252)], 1),
              opaque(np.array([(9, 8, 7), (250, 251, 252)], np.uint8)[INDICES_1])),
    "4-bit": (indexed(INDICES_4, PALETTE_16, 4), opaque(np.array(PALETTE_16, np.uint8)[INDICES_4])),
    "8-bit": (PAL8, opaque(np.array(PALETTE_256, np.uint8)[INDICES_8])),
    "8-bit top-down": (bmp(37, -40, 8, rows(bytes(r) for r in INDICES_8.astype(np.uint8)),
                           palette=PALETTE_256),
                       opaque(np.array(PALETTE_256, np.uint8)[INDICES_8])),
    "24-bit": (rgb24(RGB), opaque(RGB.astype(np.uint8))),
    "32-bit 10-10-10-2": (bitfields32(WIDE, MASKS_1010102, header_size=108),
                          np.stack([scaled(WIDE[..., c], mask_max(m), 255)
                                    for c, m in enumerate(MASKS_1010102)], axis=2)
                          .astype(np.uint8)),
    "RLE8 with a delta": (RLE8_DELTA, RLE8_DELTA_RGBA),
}


class Pixels(unittest.TestCase):
    def test_rgba_shows_the_picture(self):
        for name, (data, want) in PICTURES.items():
            with self.subTest(name):
                got = qx2bmp.read(data)
                self.assertEqual(got.dtype, np.uint8)
                self.assertEqual(got.shape, want.shape)
                visible = want[..., 3] != 0
                np.testing.assert_array_equal(got[visible], want[visible])
                np.testing.assert_array_equal(got[..., 3], want[..., 3])

    def test_rgb_is_rgba_without_alpha(self):
        for name, (data, want) in PICTURES.items():
            with self.subTest(name):
                got = qx2bmp.read(data, "RGB")
                self.assertEqual(got.shape, want.shape[:2] + (3,))
                visible = want[..., 3] != 0
                np.testing.assert_array_equal(got[visible], want[..., :3][visible])

    def test_rgba16_keeps_wide_bit_fields_exact(self):
        data, _ = PICTURES["32-bit 10-10-10-2"]
        got = qx2bmp.read(data, "RGBA16")
        self.assertEqual(got.dtype, np.uint16)
        self.assertEqual(got.dtype.byteorder, "=")
        want = np.stack([scaled(WIDE[..., c], mask_max(m), 65535)
                         for c, m in enumerate(MASKS_1010102)], axis=2)
        np.testing.assert_array_equal(got, want)
        with qx2bmp.open(data) as bitmap:
            self.assertEqual(bitmap.mode, "RGBA16")

    def test_rgba16_of_8_bit_channels_is_them_times_257(self):
        data, want = PICTURES["24-bit"]
        np.testing.assert_array_equal(qx2bmp.read(data, "RGBA16"), want.astype(np.uint16) * 257)

    def test_p_gives_indices_and_the_palette_their_colours(self):
        cases = [("1-bit", 2), ("4-bit", 16), ("8-bit", 256), ("RLE8 with a delta", 256)]
        for name, entries in cases:
            with self.subTest(name):
                data, _ = PICTURES[name]
                indices = qx2bmp.read(data, "P")
                self.assertEqual(indices.dtype, np.uint8)
                self.assertEqual(indices.ndim, 2)
                with qx2bmp.open(data) as bitmap:
                    palette = bitmap.palette
                self.assertEqual(len(palette), entries)
                self.assertEqual(qx2bmp.info(data)["palette"], palette)
                colours = np.array(palette, np.uint8)[indices]
                visible = qx2bmp.read(data)[..., 3] != 0
                np.testing.assert_array_equal(colours[visible], qx2bmp.read(data, "RGB")[visible])

    def test_a_short_colour_table_leaves_the_other_indices_black(self):
        data = indexed([[0, 1, 2, 15]], PALETTE_16[:3], 4, colours_used=3)
        palette = qx2bmp.info(data)["palette"]
        self.assertEqual(palette, PALETTE_16[:3] + [(0, 0, 0)] * 13)
        np.testing.assert_array_equal(qx2bmp.read(data, "P"), [[0, 1, 2, 15]])

    def test_natural_modes(self):
        cases = {"1-bit": "P", "8-bit": "P", "24-bit": "RGB", "32-bit 10-10-10-2": "RGBA16",
                 "RLE8 with a delta": "RGBA"}
        for name, mode in cases.items():
            with self.subTest(name), qx2bmp.open(PICTURES[name][0]) as bitmap:
                self.assertEqual(bitmap.mode, mode)


class Inputs(unittest.TestCase):
    """Every kind of source reads the same pixels."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.data = PICTURES["RLE8 with a delta"][0]
        self.path = os.path.join(self.folder.name, "a.bmp")
        with open(self.path, "wb") as f:
            f.write(self.data)
        self.want = qx2bmp.read(self.data)

    def sources(self):
        """(what, a function answering a fresh source)"""
        compressed = os.path.join(self.folder.name, "a.bmp.gz")
        with gzip.open(compressed, "wb") as f:
            f.write(self.data)
        embedded = os.path.join(self.folder.name, "embedded")
        with open(embedded, "wb") as f:
            f.write(b"junk" * 25 + self.data)

        def at_100():
            f = open(embedded, "rb")
            f.seek(100)
            return f

        def fifo():
            path = os.path.join(self.folder.name, "fifo")
            if not os.path.exists(path):
                os.mkfifo(path)

            def write():
                with open(path, "wb") as f:
                    f.write(self.data)

            threading.Thread(target=write, daemon=True).start()
            return path

        return [
            ("str path", lambda: self.path),
            ("pathlib path", lambda: pathlib.Path(self.path)),
            ("bytes", lambda: self.data),
            ("bytearray", lambda: bytearray(self.data)),
            ("memoryview", lambda: memoryview(self.data)),
            ("memoryview with a stride", lambda: memoryview(bytes(b for b in self.data for _ in "ab"))[::2]),
            ("open file", lambda: open(self.path, "rb")),
            ("unbuffered file", lambda: open(self.path, "rb", buffering=0)),
            ("file at an offset", at_100),
            ("BytesIO", lambda: io.BytesIO(self.data)),
            ("gzip file, whose descriptor is another file's", lambda: gzip.open(compressed, "rb")),
            ("FIFO path", fifo),
        ]

    def test_every_source_reads_alike(self):
        for what, source in self.sources():
            with self.subTest(what):
                src = source()
                try:
                    np.testing.assert_array_equal(qx2bmp.read(src), self.want)
                finally:
                    if hasattr(src, "close"):
                        src.close()

    def test_every_source_describes_alike(self):
        want = qx2bmp.info(self.data)
        del want["file"]
        for what, source in self.sources():
            with self.subTest(what):
                src = source()
                try:
                    got = qx2bmp.info(src)
                finally:
                    if hasattr(src, "close"):
                        src.close()
                del got["file"]
                if what == "file at an offset":
                    # Where the bitmap starts, and bytes of the file, count from its start.
                    self.assertEqual((got["offset"], got["bytes"], got["pixel_data"]["start"]),
                                     (100, want["bytes"] + 100, want["pixel_data"]["start"] + 100))
                    got.update(offset=0, bytes=want["bytes"], pixel_data=want["pixel_data"])
                self.assertEqual(got, want)

    def test_a_real_file_is_read_through_its_descriptor(self):
        # The library reads the file itself, so the object stays where it
        # stood; another file object is read.
        with open(self.path, "rb") as f:
            qx2bmp.read(f)
            self.assertEqual(f.tell(), 0)
        with io.BytesIO(self.data) as f:
            qx2bmp.read(f)
            self.assertEqual(f.tell(), len(self.data))

    def test_file_names_the_path_as_given(self):
        self.assertEqual(qx2bmp.info(pathlib.Path(self.path))["file"], self.path)
        self.assertEqual(qx2bmp.check(self.path)["path"], self.path)
        self.assertIsNone(qx2bmp.info(self.data)["file"])
        with open(self.path, "rb") as f:
            self.assertEqual(qx2bmp.info(f)["file"], self.path)

    def test_offset_skips_what_comes_before(self):
        np.testing.assert_array_equal(qx2bmp.read(b"x" * 9 + self.data, offset=9), self.want)

    def test_what_is_no_source_is_a_type_error(self):
        for src in (42, None, io.StringIO("BM")):
            with self.subTest(type(src).__name__), self.assertRaises(TypeError):
                qx2bmp.read(src)


class Bands(unittest.TestCase):
    def test_bands_join_into_the_whole_picture(self):
        for name, (data, _) in PICTURES.items():
            for mode in qx2bmp.MODES:
                if mode == "P" and name in ("24-bit", "32-bit 10-10-10-2"):
                    continue
                whole = qx2bmp.read(data, mode)
                for rows_per_band in (1, 2, 7, len(whole), len(whole) + 5):
                    with self.subTest(name=name, mode=mode, rows=rows_per_band), \
                            qx2bmp.open(data) as bitmap:
                        bands = list(bitmap.bands(rows_per_band, mode))
                        self.assertEqual([len(b) for b in bands[:-1]],
                                         [rows_per_band] * (len(bands) - 1))
                        np.testing.assert_array_equal(np.concatenate(bands), whole)

    def test_a_picture_is_read_once_an_open(self):
        with qx2bmp.open(PAL8) as bitmap:
            bitmap.read("P")
            with self.assertRaises(ValueError):
                bitmap.bands(4)

    def test_band_rows_must_be_positive(self):
        with qx2bmp.open(PAL8) as bitmap:
            for rows_per_band in (0, -1, 2.5):
                with self.subTest(rows_per_band), self.assertRaises(ValueError):
                    bitmap.bands(rows_per_band)

    def test_a_closed_bitmap_reads_nothing(self):
        bitmap = qx2bmp.open(PAL8)
        bands = bitmap.bands(3)
        next(bands)
        bitmap.close()
        with self.assertRaises(ValueError):
            next(bands)


class Threads(unittest.TestCase):
    def test_four_threads_decode_what_one_does(self):
        # Pictures large enough that the decodes overlap.
        sources = [indexed(RNG.integers(0, 256, (300, 401)), PALETTE_256, 8),
                   rgb24(RNG.integers(0, 256, (257, 300, 3))),
                   bitfields32(np.stack([RNG.integers(0, 1024, (200, 150))] * 3
                                        + [RNG.integers(0, 4, (200, 150))], axis=2),
                               MASKS_1010102, header_size=108),
                   RLE8_DELTA] * 6
        jobs = [(s, mode) for s in sources for mode in ("RGBA", "RGBA16")]
        alone = [qx2bmp.read(s, mode) for s, mode in jobs]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            together = list(pool.map(lambda job: qx2bmp.read(*job), jobs))
        for n, (a, b) in enumerate(zip(alone, together)):
            with self.subTest(n):
                np.testing.assert_array_equal(a, b)


class Errors(unittest.TestCase):
    def test_each_failure_raises_its_exception(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        cases = [
            ("empty", b"", qx2bmp.NotABitmap),
            ("a GIF", b"GIF89a" + bytes(40), qx2bmp.NotABitmap),
            ("7 bits a pixel", bmp(2, 2, 7, bytes(8)), qx2bmp.Refused),
            ("JPEG inside", bmp(2, 2, 24, bytes(16), compression=BI_JPEG), qx2bmp.Refused),
            ("cut inside the info header", bmp(2, 2, 24, bytes(16), cut=30), qx2bmp.Damaged),
            ("no such file", os.path.join(folder.name, "missing.bmp"), FileNotFoundError),
            ("a folder", folder.name, IsADirectoryError),
        ]
        for what, src, exception in cases:
            with self.subTest(what):
                with self.assertRaises(exception) as raised:
                    qx2bmp.open(src)
                self.assertNotEqual(str(raised.exception), "")
                with self.assertRaises(exception):
                    qx2bmp.read(src)

    def test_the_hierarchy(self):
        for exception in (qx2bmp.NotABitmap, qx2bmp.Refused, qx2bmp.Damaged):
            self.assertTrue(issubclass(exception, qx2bmp.Error))
        self.assertTrue(issubclass(qx2bmp.Error, ValueError))
        self.assertEqual(qx2bmp.Refused.__module__, "qx2bmp")

    def test_system_errors_carry_errno(self):
        with self.assertRaises(OSError) as raised:
            qx2bmp.read("/nonexistent/a.bmp")
        self.assertEqual(raised.exception.errno, 2)

    def test_a_truncated_file_reads_with_partial_only(self):
        with self.assertRaises(qx2bmp.Damaged):
            qx2bmp.read(TRUNCATED)
        with qx2bmp.open(TRUNCATED) as bitmap, self.assertRaises(qx2bmp.Damaged):
            bitmap.bands(8)
        got = qx2bmp.read(TRUNCATED, partial=True)
        want = PICTURES["8-bit"][1]
        # The file holds the bottom 7 rows; the missing ones are filled with 0.
        np.testing.assert_array_equal(got[-7:], want[-7:])
        np.testing.assert_array_equal(got[:-7], np.zeros_like(want[:-7]))
        with qx2bmp.open(TRUNCATED) as bitmap:
            bands = np.concatenate(list(bitmap.bands(6, partial=True)))
        np.testing.assert_array_equal(bands, got)

    def test_limits_refuse(self):
        with self.assertRaises(qx2bmp.Refused) as raised:
            qx2bmp.read(RLE8_DELTA, max_pixels=11)
        self.assertIn("12", str(raised.exception))
        # A truncated picture whose missing rows would be over the limit is
        # refused even with partial=True.
        with self.assertRaises(qx2bmp.Refused):
            qx2bmp.read(TRUNCATED, partial=True, max_pixels=100)

    def test_memory_that_runs_out_is_a_memory_error(self):
        # The library holds its copy of bytes in a memory file, which the
        # file-size limit bounds.
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(PAL8) - 1, hard))
        try:
            with self.assertRaises(MemoryError):
                qx2bmp.read(PAL8)
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))

    def test_modes_that_do_not_fit(self):
        for data, mode in ((PAL8, "RGB8"), (PAL8, "L"), (PICTURES["24-bit"][0], "P")):
            with self.subTest(mode), self.assertRaises(ValueError):
                qx2bmp.read(data, mode)


def with_off_bits(data, off_bits):
    """The bitmap with its bfOffBits changed."""
    return data[:10] + off_bits.to_bytes(4, "little") + data[14:]


# A 24-bit picture whose pixel offset points inside its file header, and
# one of bit fields whose red and blue masks share a bit.
REPAIRED = with_off_bits(PICTURES["24-bit"][0], 10)
REPAIR = ("the pixel data offset 10 lies inside the headers; the pixels are read from byte 54, "
          "where the headers end")
SHARED_MASKS = bmp(2, 2, 32, bytes(16), compression=3, masks=(0x01000000, 0xFF00, 0x01000000))


class Repairs(unittest.TestCase):
    """Pixel data offsets inside the headers, packed DIBs, masks refused."""

    def test_an_offset_inside_the_headers_reads_from_where_they_end(self):
        data, want = PICTURES["24-bit"]
        np.testing.assert_array_equal(qx2bmp.read(REPAIRED), qx2bmp.read(data))
        info = qx2bmp.info(REPAIRED)
        self.assertEqual(info["repair"], REPAIR)
        self.assertEqual(info["bf_off_bits"], 10)
        self.assertEqual(info["pixel_data"]["start"], 54)
        self.assertIsNone(qx2bmp.info(data)["repair"])
        checked = qx2bmp.check(REPAIRED)
        self.assertEqual(checked["verdict"], "ok")
        self.assertEqual(checked["notes"], [REPAIR])

    def test_a_packed_dib_reads_when_asked_or_named(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        # Pictures whose colour table is whole: a packed DIB's table is as
        # long as its header says, the RLE8 one's 4 colours of 256 are not.
        for name, (data, want) in PICTURES.items():
            if name == "RLE8 with a delta":
                continue
            packed = data[14:]
            with self.subTest(name):
                np.testing.assert_array_equal(qx2bmp.read(packed, packed=True), qx2bmp.read(data))
                with self.assertRaises(qx2bmp.NotABitmap):
                    qx2bmp.read(packed)
                for file in ("a.dib", "B.DIB"):
                    path = os.path.join(folder.name, file)
                    with open(path, "wb") as f:
                        f.write(packed)
                    np.testing.assert_array_equal(qx2bmp.read(path), qx2bmp.read(data))
                    with open(path, "rb") as f:
                        np.testing.assert_array_equal(qx2bmp.read(f), qx2bmp.read(data))
                path = os.path.join(folder.name, "packed.bmp")
                with open(path, "wb") as f:
                    f.write(packed)
                with self.assertRaises(qx2bmp.NotABitmap):
                    qx2bmp.open(path)
                with qx2bmp.open(path, packed=True) as bitmap:
                    self.assertTrue(bitmap.info["packed"])
                    self.assertFalse(bitmap.info["signature"])
                    self.assertIsNone(bitmap.info["bf_off_bits"])
                    self.assertEqual(bitmap.size, (want.shape[1], want.shape[0]))
                info = qx2bmp.info(packed, packed=True)
                self.assertTrue(info["convertible"])
                self.assertEqual(info["pixel_data"]["start"],
                                 qx2bmp.info(data)["pixel_data"]["start"] - 14)
                checked = qx2bmp.check(packed, packed=True)
                self.assertEqual(checked["verdict"], "ok")
                self.assertIn("packed DIB (no file header)", checked["notes"])
                self.assertEqual(qx2bmp.check(packed)["verdict"], "not-bitmap")
                # With its file header it reads so, asked or not.
                self.assertFalse(qx2bmp.info(data, packed=True)["packed"])

    def test_masks_that_describe_no_pixel_are_refused(self):
        with self.assertRaises(qx2bmp.Refused) as raised:
            qx2bmp.read(SHARED_MASKS)
        self.assertEqual(str(raised.exception), "the red and blue masks share bits (0x01000000)")
        self.assertEqual(qx2bmp.check(SHARED_MASKS)["verdict"], "refused")
        self.assertEqual(qx2bmp.info(SHARED_MASKS)["refusal"],
                         "the red and blue masks share bits (0x01000000)")


# Files of each verdict, for check() and info() against qxhost's.
VERDICT_FILES = {
    "repaired.bmp": REPAIRED,
    "packed.dib": PAL8[14:],
    "shared-masks.bmp": SHARED_MASKS,
    "ok.bmp": PAL8,
    "deltas.bmp": RLE8_DELTA,
    "wide.bmp": PICTURES["32-bit 10-10-10-2"][0],
    # 32-bit pixels whose ignored fourth byte varies: "may hold alpha".
    "alpha-byte.bmp": bmp(2, 2, 32, bytes([1, 2, 3, 0, 4, 5, 6, 255, 7, 8, 9, 128, 10, 11, 12, 0])),
    "truncated.bmp": TRUNCATED,
    "header-cut.bmp": bmp(2, 2, 24, bytes(16), cut=30),
    "file-header-cut.bmp": PAL8[:9],
    "seven-bits.bmp": bmp(2, 2, 7, bytes(8)),
    "jpeg.bmp": bmp(2, 2, 24, bytes(16), compression=BI_JPEG),
    "text.txt": b"file\tbytes\n",
    "empty": b"",
}


def options_named(text):
    """Whether qxhost's text names its own options, where this package
    names its arguments instead."""
    return isinstance(text, str) and "--" in text


@needs_qxhost
class AgainstQxhost(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        for name, data in VERDICT_FILES.items():
            with open(os.path.join(self.folder.name, name), "wb") as f:
                f.write(data)

    def qxhost_json(self, *arguments):
        run = subprocess.run([QXHOST, *arguments], capture_output=True, text=True, check=False)
        return [json.loads(line) for line in run.stdout.splitlines()]

    def test_check_gives_what_qxhost_check_json_does(self):
        verdicts = set()
        for name in [*VERDICT_FILES, "missing.bmp"]:
            path = os.path.join(self.folder.name, name)
            with self.subTest(name):
                want = self.qxhost_json("check", "--json", "--all", path)[0]
                got = qx2bmp.check(path)
                self.assertEqual(list(got), list(want))
                verdicts.add(got["verdict"])
                for key, value in want.items():
                    if key == "reason" and options_named(value):
                        self.assertIsNotNone(got[key])
                    else:
                        self.assertEqual(got[key], value, key)
                if name in VERDICT_FILES:
                    # Bytes have no name: a packed DIB among them is told so.
                    packed = name.endswith(".dib")
                    self.assertEqual(qx2bmp.check(VERDICT_FILES[name], packed=packed)["verdict"],
                                     got["verdict"])
        self.assertEqual(verdicts, {"ok", "damaged", "refused", "unreadable", "not-bitmap"})

    def test_info_gives_what_qxhost_info_json_does(self):
        for name in VERDICT_FILES:
            path = os.path.join(self.folder.name, name)
            with self.subTest(name):
                (want,) = self.qxhost_json("info", "--json", path)
                got = qx2bmp.info(path)
                self.assertEqual([k for k in got if k != "palette"], list(want))
                for key, value in want.items():
                    if key == "skipped_shown_as" or options_named(value):
                        self.assertEqual(got[key] is None, value is None, key)
                    else:
                        self.assertEqual(got[key], value, key)


if __name__ == "__main__":
    unittest.main()
