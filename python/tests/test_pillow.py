"""The Pillow plugin: PIL.Image.open reads bitmaps through qx2bmp, lazily,
with the modes, palettes, resolution and profiles they carry."""
import io
import os
import tempfile
import unittest
from unittest import mock

import numpy as np
from PIL import Image, ImageCms, ImageFile

import qx2bmp
import qx2bmp.pillow
from bitmaps import bmp, grey_palette, indexed, rgb24
from test_api import PAL8, PICTURES, RLE8_DELTA, TRUNCATED

SRGB_PROFILE = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


class Registration(unittest.TestCase):
    def test_the_plugin_takes_the_place_of_pillows_own(self):
        self.assertEqual(Image.ID.count("BMP"), 1)
        self.assertIs(Image.OPEN["BMP"][0], qx2bmp.pillow.QxBitmapFile)
        qx2bmp.pillow.register()
        Image.init()
        self.assertEqual(Image.ID.count("BMP"), 1)
        with Image.open(io.BytesIO(PAL8)) as im:
            self.assertIsInstance(im, qx2bmp.pillow.QxBitmapFile)
            self.assertEqual(im.format, "BMP")

    def test_other_formats_still_open(self):
        png = io.BytesIO()
        Image.new("RGB", (3, 2), (1, 2, 3)).save(png, "PNG")
        with Image.open(png) as im:
            self.assertEqual(im.format, "PNG")


class Images(unittest.TestCase):
    def test_modes_sizes_and_pixels(self):
        cases = {"1-bit": "P", "4-bit": "P", "8-bit": "P", "8-bit top-down": "P", "24-bit": "RGB",
                 "32-bit 10-10-10-2": "RGBA", "RLE8 with a delta": "RGBA"}
        for name, mode in cases.items():
            data, _ = PICTURES[name]
            with self.subTest(name), Image.open(io.BytesIO(data)) as im:
                self.assertEqual(im.mode, mode)
                self.assertEqual(im.size, qx2bmp.open(data).size)
                np.testing.assert_array_equal(np.asarray(im.convert("RGBA")), qx2bmp.read(data))
                if mode == "P":
                    np.testing.assert_array_equal(np.asarray(im), qx2bmp.read(data, "P"))
                    with qx2bmp.open(data) as bitmap:
                        colours = [c for colour in bitmap.palette for c in colour]
                    self.assertEqual(im.getpalette()[: len(colours)], colours)

    def test_pixels_wait_for_load(self):
        data, _ = PICTURES["24-bit"]
        whole = qx2bmp.Bitmap._whole
        with mock.patch.object(qx2bmp.Bitmap, "_whole", autospec=True,
                               side_effect=whole) as decode:
            with Image.open(io.BytesIO(data)) as im:
                self.assertIsNone(im.im)
                self.assertEqual(decode.call_count, 0)
                im.load()
                self.assertEqual(decode.call_count, 1)
                np.testing.assert_array_equal(np.asarray(im), qx2bmp.read(data, "RGB"))

    def test_dpi_from_pels_per_metre(self):
        with Image.open(io.BytesIO(PAL8)) as im:  # 2835 and 3780 pels a metre
            x, y = im.info["dpi"]
        self.assertAlmostEqual(x, 72.009, places=3)
        self.assertAlmostEqual(y, 96.012, places=3)
        no_resolution = indexed([[1]], grey_palette(2), 1, resolution=(0, 0))
        with Image.open(io.BytesIO(no_resolution)) as im:
            self.assertNotIn("dpi", im.info)

    def test_profiles(self):
        plain = bmp(1, 1, 24, bytes([10, 20, 30, 0]), header_size=124)
        embedded = bmp(1, 1, 24, bytes([10, 20, 30, 0]), header_size=124, profile=SRGB_PROFILE)
        with Image.open(io.BytesIO(plain)) as im:
            self.assertNotIn("icc_profile", im.info)
        with Image.open(io.BytesIO(embedded)) as im:
            profile = ImageCms.ImageCmsProfile(io.BytesIO(im.info["icc_profile"]))
            self.assertEqual(profile.profile.xcolor_space.strip(), "RGB")
            np.testing.assert_array_equal(np.asarray(im), qx2bmp.read(embedded, "RGB"))
        with qx2bmp.open(embedded) as bitmap:
            self.assertEqual(bitmap.icc_profile, SRGB_PROFILE)

    def test_a_truncated_file_loads_only_when_asked_to(self):
        with Image.open(io.BytesIO(TRUNCATED)) as im:
            self.assertEqual(im.size, (37, 40))
            with self.assertRaises(OSError) as raised:
                im.load()
            self.assertIn("truncated", str(raised.exception))
        ImageFile.LOAD_TRUNCATED_IMAGES = True
        try:
            with Image.open(io.BytesIO(TRUNCATED)) as im:
                got = np.asarray(im)
        finally:
            ImageFile.LOAD_TRUNCATED_IMAGES = False
        np.testing.assert_array_equal(got, qx2bmp.read(TRUNCATED, "P", partial=True))

    def test_a_refused_bitmap_says_why(self):
        with self.assertRaises(OSError) as raised:
            Image.open(io.BytesIO(bmp(2, 2, 7, bytes(8))))
        self.assertIn("7", str(raised.exception))

    def test_a_run_length_picture_opened_from_a_path(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "deltas.dib")
        with open(path, "wb") as f:
            f.write(RLE8_DELTA)
        with Image.open(path) as im:
            np.testing.assert_array_equal(np.asarray(im), qx2bmp.read(RLE8_DELTA))


if __name__ == "__main__":
    unittest.main()
