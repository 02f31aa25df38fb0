"""The package as `cmake --install` leaves it, run by run_installed.cmake:
it imports from the prefix, its extension finds the prefix's libqxread,
it reads a bitmap, and the Dask module finds the prefix's qxhost.

    installed_check.py PREFIX BITMAP
"""
import os
import sys

prefix = os.path.realpath(sys.argv[1])

import qx2bmp  # noqa: E402
import qx2bmp.pillow  # noqa: E402
from qx2bmp import dask as qxdask  # noqa: E402


def within_prefix(path):
    return os.path.realpath(path).startswith(prefix + os.sep)


assert within_prefix(qx2bmp.__file__), f"qx2bmp imported from {qx2bmp.__file__}"
pixels = qx2bmp.read(sys.argv[2])
assert pixels.ndim == 3 and pixels.shape[2] == 4, pixels.shape
with open("/proc/self/maps", encoding="utf-8") as maps:
    loaded = {line.split()[-1] for line in maps if "libqxread" in line}
assert loaded and all(within_prefix(path) for path in loaded), f"libqxread from {loaded}"
qxhost = qxdask.find_qxhost()
assert os.path.realpath(qxhost) == os.path.join(prefix, "bin", "qxhost"), qxhost
print(f"qx2bmp {qx2bmp.library_version} from {os.path.dirname(qx2bmp.__file__)}")
