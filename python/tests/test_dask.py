"""qx2bmp.dask on a LocalCluster of worker processes: check gives what
`qxhost check --json` gives on the same folder, and a conversion during
which a worker is killed still converts every file and leaves no
temporary file behind."""
import importlib.util
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np
import psutil
from distributed import Client, LocalCluster
from PIL import Image

import qx2bmp
from qx2bmp import dask as qxdask
from bitmaps import needs_corpus, QXHOST, rgb24, SUITE
from test_api import VERDICT_FILES


def options_named(text):
    return isinstance(text, str) and "--" in text


def qxhost_check(*arguments):
    run = subprocess.run([QXHOST, "check", "--json", *arguments], capture_output=True, text=True,
                         check=False)
    return [json.loads(line) for line in run.stdout.splitlines()][:-1]  # less the summary


def assert_same_records(test, got, want):
    """check's records against qxhost's, reasons aside where qxhost names
    its options."""
    test.assertEqual([(r["root"], r["path"]) for r in got], [(r["root"], r["path"]) for r in want])
    for g, w in zip(got, want):
        with test.subTest(w["path"]):
            test.assertEqual(list(g), list(w))
            for key, value in w.items():
                if not (key == "reason" and options_named(value)):
                    test.assertEqual(g[key], value, key)


def make_tree(root):
    """Files of every verdict in folders, with what a walk passes over or
    takes: a link to a folder, a link to a file, a FIFO."""
    for name, data in VERDICT_FILES.items():
        for folder in ("", "b/", "a/deep/"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
            with open(os.path.join(root, folder + name), "wb") as f:
                f.write(data)
    os.symlink("a", os.path.join(root, "link-to-a"))
    os.symlink("b/ok.bmp", os.path.join(root, "link-to-ok.bmp"))
    os.mkfifo(os.path.join(root, "b", "fifo.bmp"))


class Cluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.space = tempfile.TemporaryDirectory()
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=None, local_directory=cls.space.name)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        cls.space.cleanup()

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.root = self.folder.name

    def test_check_gives_what_qxhost_check_json_does(self):
        make_tree(self.root)
        given = [os.path.join(self.root, "a"), os.path.join(self.root, "ok.bmp"), self.root]
        for all_files, options in ((True, ["--all"]), (False, [])):
            with self.subTest(all_files=all_files):
                got = qxdask.check(given, self.client, all_files=all_files)
                assert_same_records(self, got, qxhost_check(*options, *given))

    @needs_corpus
    def test_check_on_the_suite_gives_what_qxhost_check_json_does(self):
        got = qxdask.check(SUITE, self.client, all_files=True)
        self.assertGreater(len(got), 100)
        assert_same_records(self, got, qxhost_check("--all", SUITE))

    @unittest.skipUnless(importlib.util.find_spec("pandas"), "pandas is absent (python3-pandas)")
    def test_check_as_a_dataframe(self):
        make_tree(self.root)
        records = qxdask.check(self.root, self.client)
        frame = qxdask.check(self.root, self.client, dataframe=True).compute()
        self.assertEqual(list(frame.columns), list(records[0]))
        self.assertEqual(frame["width"].dtype.name, "Int64")
        rows = frame.astype(object).where(frame.notna(), None).to_dict("records")
        self.assertEqual(rows, records)

    def test_the_build_trees_qxhost_is_found(self):
        self.assertEqual(os.path.realpath(qxdask.find_qxhost()), os.path.realpath(QXHOST))

    def test_convert_writes_each_bitmap_where_qxhost_would(self):
        make_tree(self.root)
        out = os.path.join(self.root, "out")
        records = qxdask.convert(self.root, out, self.client, "ppm")
        by_path = {r["path"]: r for r in records}
        self.assertEqual(by_path["a/deep/ok.bmp"]["result"], "converted")
        self.assertEqual(by_path["a/deep/ok.bmp"]["output"], os.path.join(out, "a/deep/ok.ppm"))
        self.assertEqual(by_path["b/text.txt"]["result"], "not-bitmap")
        self.assertEqual(by_path["truncated.bmp"]["result"], "failed")
        self.assertIn("truncated", by_path["truncated.bmp"]["reason"])
        # The outputs are not taken for inputs when the run is made again.
        again = qxdask.convert(self.root, out, self.client, "ppm")
        self.assertEqual([r["path"] for r in again], [r["path"] for r in records])
        with Image.open(os.path.join(out, "a/deep/ok.ppm")) as im:
            np.testing.assert_array_equal(np.asarray(im.convert("RGB")),
                                          qx2bmp.read(VERDICT_FILES["ok.bmp"], "RGB"))

    def test_two_inputs_of_one_output_convert_once(self):
        for name in ("x.bmp", "x.dib"):
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(VERDICT_FILES["ok.bmp"])
        first, second = qxdask.convert(self.root, os.path.join(self.root, "out"), self.client)
        self.assertEqual(first["result"], "converted")
        self.assertEqual(second["result"], "failed")
        self.assertIn("x.bmp", second["reason"])

    def test_a_worker_killed_during_a_run_loses_no_file(self):
        rng = np.random.default_rng(3)
        # Noise compresses slowly, so conversions are caught running.
        names = [f"{n:02}.bmp" for n in range(10)]
        for name in names:
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(rgb24(rng.integers(0, 256, (1200, 1600, 3), dtype=np.uint8)))
        out = os.path.join(self.root, "out")
        done = {}
        run = threading.Thread(target=lambda: done.update(
            records=qxdask.convert(self.root, out, self.client)))
        run.start()
        victim = self.kill_a_worker_while_it_converts()
        run.join()
        self.assertIsNotNone(victim, "no conversion was caught running")
        worker_pid, killed_output = victim
        self.assertNotIn(worker_pid, self.client.run(os.getpid).values())
        self.assertEqual([r["result"] for r in done["records"]], ["converted"] * len(names))
        self.assertIn(killed_output, [r["output"] for r in done["records"]])
        self.assertEqual(sorted(os.listdir(out)), [n.replace(".bmp", ".png") for n in names])
        for name in names:
            with Image.open(os.path.join(out, name.replace(".bmp", ".png"))) as im:
                np.testing.assert_array_equal(np.asarray(im),
                                              qx2bmp.read(os.path.join(self.root, name), "RGB"))

    def kill_a_worker_while_it_converts(self):
        """SIGKILLs a worker process and the qxhost it runs, once that qxhost
        has made its temporary file; answers (the worker's pid, the output)
        or None when no conversion was seen."""
        workers = list(self.client.run(os.getpid).values())
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for pid in workers:
                try:
                    children = psutil.Process(pid).children()
                    runs = [(c, c.cmdline()) for c in children if c.name() == "qxhost"]
                except psutil.NoSuchProcess:
                    continue
                for child, command in runs:
                    output = command[command.index("-o") + 1]
                    if qxdask.temporaries_of([output]):
                        os.kill(pid, signal.SIGKILL)
                        child.send_signal(signal.SIGKILL)
                        return pid, output
            time.sleep(0.001)
        return None


class Command(unittest.TestCase):
    def test_check_from_the_shell(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root)
            run = subprocess.run([sys.executable, "-m", "qx2bmp.dask", "--workers", "2", "check",
                                  "--all", root], capture_output=True, text=True, check=False)
            lines = [json.loads(line) for line in run.stdout.splitlines()]
            want = qxhost_check("--all", root)
        self.assertEqual(run.returncode, 1, run.stderr)  # some files are damaged
        assert_same_records(self, lines[:-1], want)
        summary = lines[-1]["summary"]
        self.assertEqual(summary["files"], len(want))
        self.assertEqual(summary["ok"], sum(w["verdict"] == "ok" for w in want))


if __name__ == "__main__":
    unittest.main()
