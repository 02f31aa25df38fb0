#!/usr/bin/env python3
"""qx2bmp.read against Pillow's own BMP plugin, and qx2bmp.read on several
threads at once, on the 8000 x 6000 pictures of make_pictures.py.

    PYTHONPATH=build/python python3 bench/python_read.py [THREADS...]

Each figure is the best of 3 runs, the files in the page cache:
- qx2bmp.read(path, "RGBA"), a (6000, 8000, 4) uint8 array;
- Pillow's own plugin, as a Pillow program gets the same array:
  np.asarray(Image.open(f).convert("RGBA"));
- THREADS threads (default 1 2 4 8), each reading the whole picture with
  qx2bmp.read at the same time: the wall time, and the pixels a second over
  all threads.
"""
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

import qx2bmp

WIDTH, HEIGHT = 8000, 6000
RUNS = 3


def best_of(run):
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def pillow_rgba(path):
    with open(path, "rb") as f, Image.open(f) as im:
        return np.asarray(im.convert("RGBA"))


def on_threads(path, threads):
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        def run():
            for pixels in pool.map(lambda _: qx2bmp.read(path, "RGBA"), range(threads)):
                assert pixels.shape == (HEIGHT, WIDTH, 4)
        run()  # the threads started
        return best_of(run)


def main():
    thread_counts = [int(t) for t in sys.argv[1:]] or [1, 2, 4, 8]
    maker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_pictures.py")
    megapixels = WIDTH * HEIGHT / 1e6
    with tempfile.TemporaryDirectory(prefix="qx2bmp-bench-") as folder:
        for kind in ("rgb24", "pal8"):
            path = os.path.join(folder, kind + ".bmp")
            subprocess.run([sys.executable, maker, kind, path, str(WIDTH), str(HEIGHT)], check=True)
            # Both readers see the same pixels before either is timed.
            ours = qx2bmp.read(path, "RGBA")
            assert np.array_equal(ours, pillow_rgba(path)), f"{kind}: the readers disagree"
            del ours
            qx2 = best_of(lambda: qx2bmp.read(path, "RGBA"))
            pil = best_of(lambda: pillow_rgba(path))
            print(f"{kind} {WIDTH} x {HEIGHT} to RGBA: qx2bmp.read {qx2 * 1000:.0f} ms, "
                  f"Pillow {pil * 1000:.0f} ms: {pil / qx2:.1f}x")
            first = None
            for threads in thread_counts:
                wall = on_threads(path, threads)
                rate = threads * megapixels / wall
                first = first or rate
                print(f"  {threads} threads: {wall * 1000:.0f} ms, {rate:.0f} Mpixels/s, "
                      f"{rate / first:.1f}x {thread_counts[0]}")


if __name__ == "__main__":
    main()
