"""Where a bitmap comes from: a path, bytes, or a binary file object, each
handed to the library in the way that copies least. The library reads
regular files through a descriptor of its own and copies bytes it is given;
anything else (a pipe, a device, a file object of another kind) is read
here first."""
import errno
import io
import os
import stat
from typing import NamedTuple, Optional

from . import _qxread


class Opened(NamedTuple):
    decoder: _qxread.Decoder
    name: Optional[str]  # the path as given, or a file object's name; None for bytes


def name_of(src):
    """The path as given, for paths and named files; None otherwise."""
    if isinstance(src, (str, os.PathLike)):
        return os.fsdecode(os.fspath(src))
    name = getattr(src, "name", None)
    return name if isinstance(name, str) else None


def reads_packed(name):
    """Whether a name tells a packed DIB, as qxhost takes it: it ends .dib
    in any case."""
    return name is not None and os.path.basename(name).lower().endswith(".dib") and \
        len(os.path.basename(name)) > 4


def open_source(src, *, offset=0, max_pixels=None, describe=False, found=False, packed=False):
    """Opens `src` through the library. `found`: a path a walk found, which
    is opened without waiting and passed over when it is no regular file
    (NotAFile), as qxhost passes such entries over. `packed`: a bitmap
    without "BM" may be a packed DIB, as one whose name ends .dib may."""
    if offset < 0:
        raise ValueError(f"offset must be 0 or more, not {offset}")
    packed = bool(packed) or reads_packed(name_of(src))
    limits = dict(max_pixels=max_pixels or 0, describe=describe, packed=packed)
    if isinstance(src, (str, os.PathLike)):
        return _open_path(os.fspath(src), offset, limits, found)
    if isinstance(src, (bytes, bytearray, memoryview)):
        if isinstance(src, memoryview) and not src.c_contiguous:
            src = src.tobytes()
        return Opened(_qxread.open_memory(src, offset, **limits), None)
    if hasattr(src, "read"):
        return _open_file_object(src, offset, limits)
    raise TypeError(f"a path, bytes or a binary file object, not {type(src).__name__}")


class NotAFile(OSError):
    """A path found in a folder that is no regular file now."""


def kind_of_file(mode):
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISDIR(mode):
        return "a folder"
    return "no regular file"


def _open_path(path, offset, limits, found):
    name = os.fsdecode(path)
    # A FIFO found in a folder must not keep the open waiting for a writer.
    flags = os.O_RDONLY | os.O_CLOEXEC | (os.O_NONBLOCK if found else 0)
    fd = os.open(path, flags)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISREG(mode):
            return Opened(_qxread.open_fd(fd, offset, **limits), name)
        if found:
            raise NotAFile(f"it is {kind_of_file(mode)} now, not a file")
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        return Opened(_qxread.open_memory(_read_descriptor(fd), offset, **limits), name)
    finally:
        os.close(fd)


def _read_descriptor(fd):
    chunks = []
    while chunk := os.read(fd, 1 << 20):
        chunks.append(chunk)
    return b"".join(chunks)


def _is_real_file(f):
    """Whether `f` reads a file of the system itself, byte for byte: a raw
    or buffered file, not an object that only lends out another's
    descriptor (a gzip file, say)."""
    raw = f.raw if isinstance(f, (io.BufferedReader, io.BufferedRandom)) else f
    return isinstance(raw, io.FileIO)


def _open_file_object(f, offset, limits):
    name = name_of(f)
    if _is_real_file(f):
        fd = f.fileno()
        if stat.S_ISREG(os.fstat(fd).st_mode):
            # The bitmap starts where the file object stands, as if read.
            return Opened(_qxread.open_fd(fd, f.tell() + offset, **limits), name)
    data = f.read()
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError(f"a binary file object, whose read() answers bytes, not {type(data).__name__}")
    return Opened(_qxread.open_memory(data, offset, **limits), name)
