"""Collections of bitmaps past one machine, on Dask: one task per file.

    from qx2bmp import dask as qxdask
    records = qxdask.check("photos")                      # a LocalCluster of worker processes
    qxdask.convert("photos", "png", client=Client("tcp://scheduler:8786"))

The files are taken in qxhost's order (each path given, folders walked in
byte order of their names) and the results come back in that order: for
check, the members of `qxhost check --json`; for convert, what became of
each file. Every machine of a cluster must see the files at the paths
given and have this package (and, for convert, qxhost) installed.

convert runs `qxhost convert IN OUT` for each file, which writes OUT under
a temporary name beside it and renames it into place only when whole, so
no output is ever half written. A worker that dies loses no file: Dask
runs its tasks again elsewhere, and each attempt, like the end of the run,
first removes what an attempt killed before it left beside its output.
"""
import collections
import contextlib
import os
import re
import shutil
import stat
import subprocess
import tempfile

from .. import _qxread
from .._collection import as_paths, output_stem, walk
from .._records import check_record, examine
from .._source import reads_packed

__all__ = ["check", "convert", "find_qxhost", "FORMATS"]

FORMATS = ("png", "ppm", "pam")

# The columns of check's DataFrame, with types that keep a missing value
# missing.
CHECK_COLUMNS = {
    "path": "object", "root": "object", "verdict": "object", "reason": "object",
    "bytes": "int64", "header": "object", "header_size": "Int64", "width": "Int64",
    "height": "Int64", "bit_count": "Int64", "compression": "object",
    "colour_entries": "Int64", "delta_escapes": "Int64", "skipped_pixels": "Int64",
    "missing_rows": "Int64",
    "missing_pixels": "Int64", "notes": "object",
}

# Tasks that fail on their own (not with the file) are tried again; a task
# whose worker dies is run again by the scheduler in any case.
RETRIES = 2


@contextlib.contextmanager
def _client_for(client, tasks, workers):
    """`client`, or one on a LocalCluster of worker processes (`workers`,
    default one per core, at most one per task), shut down afterwards."""
    if client is not None:
        yield client
        return
    from distributed import Client, LocalCluster

    n = workers or max(1, min(tasks, os.cpu_count() or 1))
    with tempfile.TemporaryDirectory(prefix="qx2bmp-dask-") as space, \
            LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                         dashboard_address=None, local_directory=space) as cluster, \
            Client(cluster) as local:
        yield local


# ---- check ------------------------------------------------------------------

def _check_item(item, max_pixels):
    if item.error:
        return check_record(item.shown, item.root, item.size, "unreadable", item.error)
    return examine(item.path, item.shown, item.root, item.size, max_pixels=max_pixels,
                   found=item.root is not None)


def check(paths_or_folder, client=None, dataframe=False, *, all_files=False, workers=None,
          max_pixels=None):
    """`qxhost check --json` over files and folders, a task a file: a list
    of its records in qxhost's order, or a Dask DataFrame of them with
    `dataframe` (which needs pandas). Files that are no bitmap are left out
    unless `all_files`, as without --all. Without `client`, a LocalCluster
    of `workers` processes runs the tasks."""
    items = list(walk(as_paths(paths_or_folder)))
    with _client_for(client, len(items), workers) as c:
        futures = c.map(_check_item, items, max_pixels=max_pixels, pure=False, retries=RETRIES)
        records = c.gather(futures)
    if not all_files:
        records = [r for r in records if r["verdict"] != "not-bitmap"]
    return _as_dataframe(records) if dataframe else records


def _as_dataframe(records):
    try:
        import dask.dataframe
        import pandas
    except ImportError as e:
        raise ImportError(f"dataframe=True needs pandas (Debian: python3-pandas): {e}") from e
    frame = pandas.DataFrame(records, columns=list(CHECK_COLUMNS)).astype(CHECK_COLUMNS)
    return dask.dataframe.from_pandas(frame, chunksize=10000)


# ---- convert ----------------------------------------------------------------

def find_qxhost(qxhost=None):
    """The qxhost to run: `qxhost`, else $QX2BMP_QXHOST, else the one of
    this package's prefix (or build tree), else the first on PATH."""
    named = qxhost or os.environ.get("QX2BMP_QXHOST")
    if named:
        return os.fsdecode(named)
    from .. import _layout

    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    beside = os.path.normpath(os.path.join(here, _layout.QXHOST))
    if os.access(beside, os.X_OK):
        return beside
    on_path = shutil.which("qxhost")
    if on_path is None:
        raise FileNotFoundError("qxhost is neither in this package's prefix nor on PATH: "
                                "name it with qxhost= or $QX2BMP_QXHOST")
    return on_path


# qxhost's temporary name for OUT: "." + OUT's name, cut to fit the
# folder's limit on names, + ".qxhost-" and six letters or digits.
_TEMPORARY_ENDING = ".qxhost-XXXXXX"
_TEMPORARY_LETTERS = re.compile("[A-Za-z0-9]{6}")


def temporaries_of(outputs):
    """The temporary files that qxhost runs writing `outputs` left beside
    them; each folder is listed once."""
    prefixes = collections.defaultdict(set)
    for output in outputs:
        folder, name = os.path.split(os.path.realpath(output))
        prefixes[folder].add(name)
    found = []
    for folder, names in prefixes.items():
        try:
            room = os.pathconf(folder, "PC_NAME_MAX") - 1 - len(_TEMPORARY_ENDING)
            entries = os.listdir(folder)
        except OSError:
            continue
        wanted = {"." + name[:room] + ".qxhost-" for name in names}
        found += [os.path.join(folder, e) for e in sorted(entries)
                  if e[:-6] in wanted and _TEMPORARY_LETTERS.fullmatch(e[-6:])]
    return found


def _remove_temporaries(outputs):
    for path in temporaries_of(outputs):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)


def _is_bitmap_file(path, *, wait=True, packed=False):
    """Whether `path` is a regular file beginning with the bitmap signature
    (or, with `packed`, as a packed DIB does); None when it is no regular
    file (looked at without waiting, if not `wait`)."""
    flags = os.O_RDONLY | os.O_CLOEXEC | (0 if wait else os.O_NONBLOCK)
    fd = os.open(path, flags)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        first = os.pread(fd, 4, 0)
        return _qxread.is_bitmap(first[:2]) or (packed and _qxread.is_packed_dib(first))
    finally:
        os.close(fd)


def _convert_record(item, output, result, reason=None):
    return {"path": item.shown, "root": item.root, "output": output, "result": result,
            "reason": reason, "bytes": item.size}


def _convert_item(item, output, fmt, qxhost, threads):
    if item.error:
        return _convert_record(item, output, "failed", f"cannot open: {item.error}")
    # A collection's other files are counted, not converted, as qxhost
    # passes them over.
    if item.root is not None:
        try:
            bitmap = _is_bitmap_file(item.path, wait=False, packed=reads_packed(item.path))
        except OSError as e:
            return _convert_record(item, output, "failed", f"cannot open: {e.strerror}")
        if not bitmap:
            return _convert_record(item, output, "not-bitmap")
    # No output is ever written over a bitmap, which may be another input.
    with contextlib.suppress(OSError):
        if _is_bitmap_file(output, wait=False):
            return _convert_record(item, output, "failed",
                                   f"its output {output} is a bitmap, which may be another "
                                   "input; it is kept, and this file is not converted")
    try:
        program = find_qxhost(qxhost)
        os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
    except OSError as e:
        return _convert_record(item, output, "failed", str(e))
    # What an attempt killed before this one left.
    _remove_temporaries([output])
    run = subprocess.run(
        [program, "convert", "--quiet", "--format", fmt, "--threads", str(threads), "-o", output,
         "--", item.path],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace")
    if run.returncode == 0:
        return _convert_record(item, output, "converted")
    return _convert_record(item, output, "failed",
                           run.stderr.strip() or f"qxhost ended with status {run.returncode}")


def _compress_threads(client):
    """PNG threads for each qxhost: the cores shared among the task threads
    of the busiest host."""
    per_host = collections.Counter()
    for worker in client.scheduler_info()["workers"].values():
        per_host[worker["host"]] += worker["nthreads"]
    return max(1, (os.cpu_count() or 1) // max(per_host.values(), default=1))


def convert(paths_or_folder, out_dir, client=None, format="png", *, qxhost=None, workers=None):
    """`qxhost convert --out-dir` over a cluster, a task a file: each bitmap
    to `out_dir` plus its path relative to the folder given (a file given:
    its name), the extension replaced by `format`'s ("png", "ppm", "pam").
    Answers a record per file in qxhost's order: "path", "root", "output",
    "result" ("converted", "not-bitmap" or "failed"), "reason", "bytes".

    `qxhost`: the program to run (see find_qxhost). Two inputs of one
    output (a.bmp and a.dib) are not both converted: the first is, the
    later ones fail naming it."""
    if format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
    out_dir = os.fsdecode(os.fspath(out_dir))
    try:
        st = os.stat(out_dir)
        leave_out = (st.st_dev, st.st_ino)  # outputs are never read back as inputs
    except OSError:
        leave_out = None
    items = list(walk(as_paths(paths_or_folder), leave_out))
    outputs = [os.path.join(out_dir, output_stem(item) + "." + format) for item in items]
    records = [None] * len(items)
    first_of = {}
    tasks = []
    for n, (item, output) in enumerate(zip(items, outputs)):
        if item.error or first_of.setdefault(output, n) == n:
            tasks.append(n)
        else:
            first = items[first_of[output]].path
            records[n] = _convert_record(
                item, output, "failed",
                f"its output {output} is also the output of {first}; not converted")
    with _client_for(client, len(tasks), workers) as c:
        threads = _compress_threads(c)
        try:
            futures = c.map(_convert_item, [items[n] for n in tasks], [outputs[n] for n in tasks],
                            fmt=format, qxhost=qxhost, threads=threads, pure=False,
                            retries=RETRIES)
            for n, record in zip(tasks, c.gather(futures)):
                records[n] = record
        finally:
            # What attempts on workers that died left behind.
            _remove_temporaries(outputs[n] for n in tasks)
    return records
