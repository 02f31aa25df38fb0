"""The BMP Suite: every image its author says a complete reader must show
decodes, through qx2bmp.read and through PIL.Image.open with the plugin, to
one of the renderings he accepts, and so do those a reader may refuse. check() and info() on every file of the suite
give what qxhost's JSON does.

Run as a program, it prints how each reader scores, Pillow's own BMP
plugin among them."""
import json
import os
import subprocess
import sys
import unittest

import numpy as np
from PIL import BmpImagePlugin, Image

import qx2bmp
import qx2bmp.pillow
from bitmaps import needs_corpus, needs_qxhost, QXHOST, rendering_mismatch, SUITE, suite_rows


def reference(name):
    with Image.open(os.path.join(SUITE, name)) as im:
        return np.asarray(im.convert("RGBA"))


def through_qx2bmp(path):
    return qx2bmp.read(path)


def through_the_plugin(path):
    with Image.open(path) as im:
        assert isinstance(im, qx2bmp.pillow.QxBitmapFile), type(im)
        return np.asarray(im.convert("RGBA"))


def through_pillows_own_plugin(path):
    with BmpImagePlugin.BmpImageFile(path) as im:
        return np.asarray(im.convert("RGBA"))


def verdict(read, file, renderings):
    """"" when `read` shows one of the renderings of `file`; else why not,
    beginning "refused" when it raised."""
    try:
        got = read(os.path.join(SUITE, file))
    except (qx2bmp.Error, OSError, ValueError, SyntaxError) as e:
        return f"refused: {type(e).__name__}: {e}"
    misses = []
    for name in renderings:
        miss = rendering_mismatch(got, reference(name))
        if not miss:
            return ""
        misses.append(f"{name}: {miss}")
    return "; ".join(misses)


class Renderings(unittest.TestCase):
    def check_reader(self, read):
        # Those a reader may refuse are shown too.
        for file, _, renderings in suite_rows():
            with self.subTest(file):
                self.assertEqual(verdict(read, file, renderings), "")

    @needs_corpus
    def test_read_shows_an_accepted_rendering(self):
        self.check_reader(through_qx2bmp)

    @needs_corpus
    def test_pillow_with_the_plugin_shows_an_accepted_rendering(self):
        self.check_reader(through_the_plugin)


def suite_files():
    """Every file of the suite's folders, in name order."""
    return sorted(os.path.join(folder, name)
                  for folder in ("g", "q", "b", "reference")
                  for name in os.listdir(os.path.join(SUITE, folder)))


def options_named(text):
    return isinstance(text, str) and "--" in text


@needs_qxhost
@needs_corpus
class AgainstQxhost(unittest.TestCase):
    def qxhost_json(self, *arguments):
        run = subprocess.run([QXHOST, *arguments], capture_output=True, text=True, check=False,
                             cwd=SUITE)
        return [json.loads(line) for line in run.stdout.splitlines()]

    def test_check_on_every_file(self):
        files = suite_files()
        lines = self.qxhost_json("check", "--json", "--all", "-j", "4", *files)[:-1]
        self.assertEqual([line["path"] for line in lines], files)
        for want in lines:
            with self.subTest(want["path"]):
                got = qx2bmp.check(os.path.join(SUITE, want["path"]))
                for key, value in want.items():
                    if key == "path" or (key == "reason" and options_named(value)):
                        continue
                    self.assertEqual(got[key], value, key)

    def test_info_on_every_file(self):
        files = suite_files()
        lines = self.qxhost_json("info", "--json", *files)
        self.assertEqual([line["file"] for line in lines], files)
        for want in lines:
            with self.subTest(want["file"]):
                got = qx2bmp.info(os.path.join(SUITE, want["file"]))
                for key, value in want.items():
                    if key == "file":
                        continue
                    if key == "skipped_shown_as" or options_named(value):
                        self.assertEqual(got[key] is None, value is None, key)
                    else:
                        self.assertEqual(got[key], value, key)


def print_scores():
    readers = {"qx2bmp.read": through_qx2bmp, "PIL.Image.open with qx2bmp.pillow": through_the_plugin,
               "Pillow's own BMP plugin": through_pillows_own_plugin}
    for title, read in readers.items():
        shown, misses = 0, []
        rows = suite_rows("must")
        for file, _, renderings in rows:
            why = verdict(read, file, renderings)
            if why:
                misses.append(f"  {file}: {why}")
            else:
                shown += 1
        print(f"{title}: {shown} of {len(rows)} images a reader must show")
        print("\n".join(misses))


if __name__ == "__main__":
    if sys.argv[1:] == ["--scores"]:
        print_scores()
    else:
        unittest.main()
