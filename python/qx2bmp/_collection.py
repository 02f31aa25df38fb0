"""The files of a collection, in the order qxhost takes them: each path
given in turn, a folder's entries in byte order of their names, folders
recursed; links to files are taken, links to folders are not; FIFOs,
devices and sockets inside folders are passed over; a folder that cannot
be listed is an item that says why."""
import os
import stat
from typing import NamedTuple, Optional


class Item(NamedTuple):
    path: str  # to open
    shown: str  # as given, or relative to the folder given
    root: Optional[str]  # the folder given; None for a file given
    size: int  # bytes, as the walk saw them
    error: str  # why the walk could not look at it; "" when it could


def as_paths(paths_or_folder):
    """One path, or an iterable of them, as a list of str."""
    if isinstance(paths_or_folder, (str, bytes, os.PathLike)):
        paths_or_folder = [paths_or_folder]
    return [os.fsdecode(os.fspath(p)) for p in paths_or_folder]


def _joined(a, b):
    if not a:
        return b
    return a + b if a.endswith("/") else a + "/" + b


def _listing(folder):
    return sorted(os.listdir(os.fsencode(folder)))


def walk(paths_or_folder, leave_out=None):
    """The Items of the paths given. `leave_out`: a folder, by (device,
    inode), that the walk does not enter (an output folder inside an input
    one)."""
    for given in as_paths(paths_or_folder):
        try:
            st = os.stat(given)
        except OSError:
            st = None
        if st is None or not stat.S_ISDIR(st.st_mode):
            size = st.st_size if st is not None and stat.S_ISREG(st.st_mode) else 0
            yield Item(given, given, None, size, "")
            continue
        yield from _walk_folder(given, (st.st_dev, st.st_ino), leave_out)


def _walk_folder(root, root_id, leave_out):
    try:
        names = _listing(root)
    except OSError as e:
        yield Item(root, root, root, 0, e.strerror)
        return
    # The folders on the way down, each (path, relative path, names left,
    # id); a folder met again below itself is passed over, so a loop ends.
    frames = [(root, "", iter(names), root_id)]
    above = {root_id}
    while frames:
        folder, relative, names, folder_id = frames[-1]
        name = next(names, None)
        if name is None:
            above.discard(folder_id)
            frames.pop()
            continue
        name = os.fsdecode(name)
        path, shown = _joined(folder, name), _joined(relative, name)
        try:
            st = os.lstat(path)
            link = stat.S_ISLNK(st.st_mode)
            if link:
                st = os.stat(path)
        except OSError as e:
            yield Item(path, shown, root, 0, e.strerror)
            continue
        entry_id = (st.st_dev, st.st_ino)
        if stat.S_ISDIR(st.st_mode):
            if link or entry_id == leave_out or entry_id in above:
                continue
            try:
                listed = _listing(path)
            except OSError as e:
                yield Item(path, shown, root, 0, e.strerror)
                continue
            above.add(entry_id)
            frames.append((path, shown, iter(listed), entry_id))
        elif stat.S_ISREG(st.st_mode):
            yield Item(path, shown, root, st.st_size, "")


def output_stem(item):
    """What an item's output is named from: its path relative to the folder
    given (a file given: its name), without its extension; a name's leading
    dot begins none."""
    relative = item.shown if item.root is not None else item.shown.rsplit("/", 1)[-1]
    folder, slash, name = relative.rpartition("/")
    dot = name.rfind(".")
    if dot > 0:
        name = name[:dot]
    return folder + slash + name
