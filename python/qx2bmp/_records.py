"""The records the package answers, made from the library's qxr_info: the
members of `qxhost info --json` and of one `qxhost check --json` line, with
the same names and meanings, and check's verdict taken as qxhost takes it.
Texts that name qxhost's options name this package's arguments instead."""
import os
import stat

from . import _qxread
from ._source import NotAFile, open_source

# How the module is shown the file, as info --json says it.
SHOWN_AS = {"file": "the file", "view": "a view", "rewritten": "a rewritten stream",
            "decoded": "rows the library decoded"}

SKIPPED_SHOWN_AS = "transparent in RGBA and RGBA16, index 0's colour in RGB, index 0 in P"
SKIPPED_SHOWN_BLACK = "transparent in RGBA and RGBA16, black in RGB"
TRUNCATED = "truncated (partial=True reads it anyway)"


def readable_file_types(raw):
    """The module's "description~pattern;pattern~" as "description (pattern, pattern)"."""
    description, tilde, patterns = raw.partition("~")
    if not tilde:
        return raw
    return f"{description} ({patterns.removesuffix('~').replace(';', ', ')})"


def refusal_text(raw):
    """Why a bitmap over a limit is refused, else the library's reason."""
    needed, allowed = raw["limit_needed"], raw["limit_allowed"]
    if raw["limit"] == "held_pixels":
        return (f"the decoded picture would hold {needed} pixels, more than the {allowed} that "
                "max_pixels allows for a picture held whole in memory (run-length data and "
                "embedded images are)")
    if raw["limit"] == "claimed_pixels":
        return (f"truncated, and the picture it claims would hold {needed} pixels, more than "
                f"the {allowed} that max_pixels allows")
    if raw["limit"] == "row_bytes":
        return f"a stored row of {needed} bytes is more than the library holds ({allowed} bytes)"
    return raw["reason"]


def pixel_bits(raw):
    """The bits a pixel of the rows delivered: the header's bit count, but
    for data the library decodes itself (embedded images, whose header says
    0), the rows it makes, as the module's DIB header says."""
    return raw["dib_bit_count"] if raw["has_dib_header"] else raw["bit_count"]


def palette(raw):
    """The colours of a bitmap of 1 to 8 bits, one for each index its pixels
    can hold (black past the file's colour table); None for the others."""
    bits = pixel_bits(raw)
    if not raw["has_geometry"] or not 1 <= bits <= 8:
        return None
    return raw["palette"][: 1 << bits]


def _judge(raw):
    """(refusal, error): why read() would refuse the bitmap, or why it cannot
    be described; None where there is no such reason."""
    status = raw["status"]
    if status == "ok":
        return None, None
    if status == "not_bitmap":
        return None, raw["reason"]
    if status == "damaged":
        if raw["width"] != 0:
            return TRUNCATED, None
        # The file ends before the info header: nothing can be described.
        return (raw["reason"], None) if raw["has_header_size"] else (None, raw["reason"])
    if status == "refused":
        return refusal_text(raw), None
    if status == "too_large":
        return (TRUNCATED if raw["damage"] else refusal_text(raw)), None
    return None, raw["reason"]


def info_record(raw, name):
    """The members of `qxhost info --json`, then the palette."""
    bitmap = raw["signature"] or raw["packed"]
    geometry = bitmap and raw["has_geometry"]
    header = bitmap and raw["has_header_size"]
    skipped_text = SKIPPED_SHOWN_AS if pixel_bits(raw) <= 8 else SKIPPED_SHOWN_BLACK
    shown = raw["shown_as"] != "none"
    # Counted where a run-length stream was walked for decoding, and in
    # RLE24 data, which the library decodes itself, where some are.
    counted = ((raw["has_delta_escapes"] and shown)
               or (raw["shown_as"] == "decoded" and raw["skipped_pixels"] != 0))

    def field(present, value):
        return value if present else None

    refusal, error = _judge(raw)
    masks = None
    if geometry and raw["has_masks"]:
        red, green, blue, alpha = raw["masks"]
        masks = {"red": red, "green": green, "blue": blue,
                 "alpha": alpha if raw["has_alpha_mask"] else None}
    dib_header = None
    if raw["has_dib_header"]:
        dib_header = {"width": raw["dib_width"], "height": raw["dib_height"],
                      "bit_count": raw["dib_bit_count"],
                      "palette_entries": raw["dib_palette_entries"],
                      "row_length": raw["dib_row_length"], "row_count": raw["dib_row_count"]}
    return {
        "file": name,
        "offset": raw["offset"],
        "bytes": raw["file_size"],
        "module_version": raw["module_version"],
        "file_types": readable_file_types(raw["file_types"]),
        "signature": raw["signature"],
        "packed": raw["packed"],
        "bf_off_bits": field(bitmap and raw["has_file_header"], raw["off_bits"]),
        "info_header_size": field(header, raw["header_size"]),
        "width": field(geometry, raw["stored_width"]),
        "height": field(geometry, raw["stored_height"]),
        "bit_count": field(geometry, raw["bit_count"]),
        "compression": field(geometry, raw["compression"]),
        "compression_name": field(geometry, raw["compression_name"]),
        "delta_escapes": field(bitmap and raw["has_delta_escapes"], raw["delta_escapes"]),
        "header_kind": field(header, raw["header_name"]),
        "top_down": field(geometry, raw["top_down"]),
        "masks": masks,
        "alpha": field(geometry, raw["alpha"]),
        "alpha_byte_varies": field(geometry and raw["alpha_byte_scanned"], raw["alpha_byte_varies"]),
        "skipped_pixels": field(counted, raw["skipped_pixels"]),
        "skipped_shown_as": field(counted and raw["skipped_pixels"] != 0, skipped_text),
        "colour_space": field(geometry, raw["colour_space_name"]),
        "pels_per_meter": ({"x": raw["x_pels_per_meter"], "y": raw["y_pels_per_meter"]}
                           if geometry and raw["has_resolution"] else None),
        "module_reads": {"as": SHOWN_AS[raw["shown_as"]], "tiles": raw["tiles"]} if shown else None,
        "dib_header": dib_header,
        "pixel_data": ({"start": raw["pixel_start"], "complete": raw["complete"],
                        "rows_complete": raw["rows_complete"]}
                       if (raw["has_dib_header"] if shown else raw["width"] != 0) else None),
        "repair": raw["repair"] or None,
        "convertible": refusal is None and error is None,
        "refusal": refusal,
        "error": error,
        "palette": palette(raw),
    }


# ---- check ------------------------------------------------------------------

def check_record(path, root, size, verdict, reason, raw=None, missing=None):
    """One line of `qxhost check --json`. `size`: the file's, or None for the
    library's count of what it read; `raw`: the library's description, where
    the file opened; `missing`: (rows, pixels) of a damaged one."""
    if size is None:
        size = raw["file_size"] if raw is not None else 0
    described = raw is not None and (raw["signature"] or raw["packed"])
    geometry = described and raw["has_geometry"]
    header = described and raw["has_header_size"]
    damaged = verdict == "damaged"
    rows, pixels = missing or (0, 0)
    return {
        "path": path,
        "root": root,
        "verdict": verdict,
        "reason": reason or None,
        "bytes": size,
        "header": raw["header_name"] if header else None,
        "header_size": raw["header_size"] if header else None,
        "width": raw["stored_width"] if geometry else None,
        "height": raw["stored_height"] if geometry else None,
        "bit_count": raw["bit_count"] if geometry else None,
        "compression": raw["compression_name"] if geometry else None,
        "colour_entries": raw["colour_entries"] if geometry and pixel_bits(raw) <= 8 else None,
        "delta_escapes": raw["delta_escapes"] if geometry and raw["run_length"] else None,
        "skipped_pixels": (raw["skipped_pixels"]
                           if geometry and raw["run_length"] and raw["shown_as"] != "none"
                           else None),
        "alpha_byte_varies": (raw["alpha_byte_varies"]
                              if geometry and raw["alpha_byte_scanned"] else None),
        "missing_rows": rows if damaged else None,
        "missing_pixels": pixels if damaged else None,
        "notes": _notes_of(raw),
    }


ALPHA_BYTE_NOTE = "the fourth byte of its pixels varies, so it may hold alpha: --alpha-byte"


def _notes_of(raw):
    if raw is None:
        return []
    notes = list(raw["notes"])
    if raw["alpha_byte_scanned"] and raw["alpha_byte_varies"]:
        notes.append(ALPHA_BYTE_NOTE)
    return notes


def _verdict_of(exception):
    if isinstance(exception, _qxread.NotABitmap):
        return "not-bitmap"
    if isinstance(exception, _qxread.Refused):
        return "refused"
    if isinstance(exception, OSError):
        return "unreadable"
    return "damaged"


def _decode_all(decoder, raw):
    """Every row decoded and thrown away, a megabyte at a time; whether the
    read that completed the picture said it is damaged."""
    mode = "P" if pixel_bits(raw) <= 8 else "RGBA"
    decoder.start(mode, False)
    row_bytes = raw["width"] * (1 if mode == "P" else 4)
    band = max(1, min((1 << 20) // row_bytes, 1024))
    for _ in range(0, raw["height"], band):
        decoder.read(band)
    return decoder.damaged


def examine(src, path, root, size, *, max_pixels=None, found=False, packed=False):
    """check's verdict on `src`, as qxhost's: what read() with partial=True
    would make of it, decoding every row."""
    try:
        decoder = open_source(src, max_pixels=max_pixels, describe=True, found=found,
                              packed=packed).decoder
    except NotAFile as e:
        return check_record(path, root, size, "not-bitmap", f"{e}; passed over")
    except OSError as e:
        return check_record(path, root, size, "unreadable", e.strerror or str(e))
    except (_qxread.Error, MemoryError) as e:
        return check_record(path, root, size, _verdict_of(e), str(e))
    try:
        raw = decoder.info()
        status = raw["status"]
        if status == "not_bitmap":
            return check_record(path, root, size, "not-bitmap", raw["reason"], raw)
        warning = ""
        if raw["damage"]:
            # A truncated picture too large to make whole is refused even
            # with partial=True.
            if raw["limit"] == "claimed_pixels":
                return check_record(path, root, size, "refused", refusal_text(raw), raw)
            warning = f"truncated: {raw['damage']}; the missing rows show black"
        if status in ("refused", "too_large"):
            return check_record(path, root, size, "refused", refusal_text(raw), raw)
        if status != "ok" and not (status == "damaged" and raw["width"] != 0):
            verdict = "unreadable" if status == "io_error" else "damaged"
            reason = (refusal_text(raw) if raw["has_file_header"] or raw["packed"]
                      else "the file ends inside the file header")
            return check_record(path, root, size, verdict, reason, raw)
        try:
            damaged = _decode_all(decoder, raw)
        except (_qxread.Error, OSError, MemoryError) as e:
            return check_record(path, root, size, "damaged", str(e), raw)
        if damaged:
            missing = (raw["missing_rows"], raw["missing_pixels"])
            return check_record(path, root, size, "damaged", warning, raw, missing)
        return check_record(path, root, size, "ok", None, raw)
    finally:
        decoder.close()


def size_of(src):
    """check's `bytes` for what it is given: a regular file's size (0 where
    it cannot be looked at), the length of bytes; None for a file object,
    whose size the library tells."""
    if isinstance(src, (str, os.PathLike)):
        try:
            st = os.stat(src)
        except OSError:
            return 0
        return st.st_size if stat.S_ISREG(st.st_mode) else 0
    if isinstance(src, (bytes, bytearray, memoryview)):
        return memoryview(src).nbytes
    return None
