#!/usr/bin/env python3
"""Helper for check_writers.sh; only the pillow command needs Pillow.

  writers.py pictures DIR       the source pictures, as PAM files
  writers.py pillow SRC OUT     Pillow's BMPs of the sources and its decodes
  writers.py compare LIST BY_DESIGN
                                the table and its verdicts, from LIST's
                                tab-separated rows: writer, source picture,
                                BMP, writer's decode (- when it failed),
                                qxhost's PAM, qxhost's exit status, qxhost's
                                or the writer's message; BY_DESIGN holds
                                writer|variant|channels|why lines, the
                                differences qxhost makes on purpose
"""
import os
import struct
import sys

W, H = 37, 23  # odd, so every bit count needs row padding


def pictures():
    """name -> (rows of RGBA tuples). Gradients, hard edges, varying alpha."""
    def rgb(x, y):
        r = round(x * 255 / (W - 1))
        g = round(y * 255 / (H - 1))
        b = 230 if (x // 5 + y // 4) % 2 else 20
        if x == 18:  # a one-pixel vertical line across the gradient
            r, g, b = 255, 255, 255
        return r, g, b

    def alpha(x, y):
        if x < 4:
            return 0
        if x > W - 5:
            return 255
        return round((x - 4 + y) * 255 / (W - 9 + H - 1))

    pal16 = [((i * 53) % 256, (i * 97 + 40) % 256, (255 - i * 16) % 256)
             for i in range(16)]
    pal256 = [((i * 37) % 256, (i * 11 + i // 16 * 5) % 256, (i * 199) % 256)
              for i in range(256)]
    out = {
        "rgb": [[rgb(x, y) + (255,) for x in range(W)] for y in range(H)],
        "rgba": [[rgb(x, y) + (alpha(x, y),) for x in range(W)]
                 for y in range(H)],
        # runs of equal pixels, so that run-length output has runs to find
        "pal16": [[pal16[(x // 3 + y // 2) % 16] + (255,) for x in range(W)]
                  for y in range(H)],
        "pal256": [[pal256[(x // 2 * 13 + y * 29) % 256] + (255,)
                    for x in range(W)] for y in range(H)],
        "gray": [[(v, v, v, 255) for v in
                  (round((x + y * W) * 255 / (W * H - 1)) for x in range(W))]
                 for y in range(H)],
        "bw": [[(v, v, v, 255) for v in
                (255 * (((x // 3) ^ (y // 2)) & 1) for x in range(W))]
               for y in range(H)],
    }
    return out


def write_pam(path, width, height, rgba, depth=4):
    """RGBA bytes as a PAM of DEPTH 4 (RGB_ALPHA), 3 (RGB) or 1 (GRAYSCALE)."""
    kind = {4: b"RGB_ALPHA", 3: b"RGB", 1: b"GRAYSCALE"}[depth]
    pick = {4: (0, 1, 2, 3), 3: (0, 1, 2), 1: (0,)}[depth]
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\n"
                b"TUPLTYPE %s\nENDHDR\n" % (width, height, depth, kind))
        f.write(bytes(rgba[i + c] for i in range(0, len(rgba), 4)
                      for c in pick))


def read_pam(path):
    """(width, height, flat RGBA bytes) from a PAM or a binary PNM."""
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:2]
    fields, pos = {}, 0
    if magic == b"P7":
        pos = data.index(b"ENDHDR\n") + 7
        for line in data[3:pos].decode().splitlines():
            if line and not line.startswith("#") and line != "ENDHDR":
                key, _, value = line.partition(" ")
                fields[key] = value.strip()
        width, height = int(fields["WIDTH"]), int(fields["HEIGHT"])
        depth, maxval = int(fields["DEPTH"]), int(fields["MAXVAL"])
    elif magic in (b"P5", b"P6"):
        tokens, pos = [], 2
        while len(tokens) < 3:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos)
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            tokens.append(int(data[pos:end]))
            pos = end
        pos += 1
        width, height, maxval = tokens
        depth = 1 if magic == b"P5" else 3
    else:
        raise ValueError("%s: not a PAM or PNM file" % path)
    size = 2 if maxval > 255 else 1
    count = width * height * depth
    raw = data[pos:pos + count * size]
    if len(raw) != count * size:
        raise ValueError("%s: pixel data is short" % path)
    if size == 2:
        samples = struct.unpack(">%dH" % count, raw)
    else:
        samples = raw
    scale = [round(v * 255 / maxval) for v in range(maxval + 1)] \
        if maxval != 255 else None
    out = bytearray(width * height * 4)
    for i in range(width * height):
        px = samples[i * depth:(i + 1) * depth]
        if scale:
            px = [scale[v] for v in px]
        if depth == 1:
            px = (px[0], px[0], px[0], 255)
        elif depth == 2:
            px = (px[0], px[0], px[0], px[1])
        elif depth == 3:
            px = (px[0], px[1], px[2], 255)
        out[i * 4:i * 4 + 4] = bytes(px[:4])
    return width, height, bytes(out)


def tuple_type(path):
    with open(path, "rb") as f:
        head = f.read(128)
    for line in head.split(b"\n"):
        if line.startswith(b"TUPLTYPE "):
            return line[9:].decode()
    return "?"


COMPRESSION = {0: "none", 1: "RLE8", 2: "RLE4", 3: "bitfields",
               4: "JPEG", 5: "PNG", 6: "alphabitfields"}


def describe(path):
    """(header size, bit count, compression name) read from the file."""
    if not os.path.exists(path):
        return "-", "-", "-"
    with open(path, "rb") as f:
        head = f.read(54)
    if len(head) < 26 or head[:2] != b"BM":
        return "?", "?", "?"
    size = struct.unpack_from("<I", head, 14)[0]
    if size == 12:
        return size, struct.unpack_from("<H", head, 24)[0], "none"
    bits, comp = struct.unpack_from("<HI", head, 28)
    return size, bits, COMPRESSION.get(comp, str(comp))


def depths(path):
    """Bits of red, green, blue and alpha as the file holds them (palette
    entries count as 8 bits, 0 is a channel not held), or None when the
    file's masks do not say (not runs of bits, overlapping, or unread)."""
    with open(path, "rb") as f:
        head = f.read(70)
    if len(head) < 26 or head[:2] != b"BM":
        return None
    size = struct.unpack_from("<I", head, 14)[0]
    if size == 12:
        bits, comp = struct.unpack_from("<H", head, 24)[0], 0
    elif len(head) >= 34:
        bits, comp = struct.unpack_from("<HI", head, 28)
    else:
        return None
    if comp in (1, 2) or (comp == 0 and bits <= 8):
        return 8, 8, 8, 0
    if comp == 0:
        return {16: (5, 5, 5, 0), 24: (8, 8, 8, 0),
                32: (8, 8, 8, 0)}.get(bits)
    if comp not in (3, 6) or bits not in (16, 32):
        return None
    # the masks follow a 40-byte header and sit inside larger ones, at the
    # same offset; only larger headers and alphabitfields have an alpha one
    count = 4 if size >= 56 or comp == 6 else 3
    if len(head) < 54 + 4 * count:
        return None
    masks = struct.unpack_from("<%dI" % count, head, 54)
    union = 0
    for m in masks:
        if m >> bits or union & m:
            return None
        if m and ((m // (m & -m)) + 1) & (m // (m & -m)):
            return None  # not one run of bits
        union |= m
    return tuple(bin(m).count("1") for m in masks) + (0,) * (4 - count)


def step(bits):
    """The largest error a channel of BITS bits leaves against the 8-bit
    picture: one step of its scale, since writers truncate as well as round;
    a channel the file does not hold bounds nothing."""
    return 255 if bits == 0 else -(-255 // ((1 << bits) - 1))


def agree(a, b):
    """Whether qxhost's pixel A shows the writer's pixel B.

    Opaque and partly transparent pixels agree within 1 per channel (writers
    round 5- and 4-bit values up to 8 bits in different ways); a pixel the
    writer shows fully transparent only needs alpha 0 from qxhost."""
    if b[3] == 0:
        return a[3] == 0
    return all(abs(a[c] - b[c]) <= 1 for c in range(4))


def compare(qx, ref):
    """None when they agree, else a short account of the differences and the
    channels they are in (None when the sizes differ)."""
    qw, qh, q = qx
    rw, rh, r = ref
    if (qw, qh) != (rw, rh):
        return "size %dx%d, the writer's %dx%d" % (qw, qh, rw, rh), None
    bad, first, channels = 0, None, set()
    for i in range(0, len(r), 4):
        a, b = q[i:i + 4], r[i:i + 4]
        if not agree(a, b):
            bad += 1
            channels.update("RGBA"[c] for c in range(4)
                            if abs(a[c] - b[c]) > (0 if b[3] == 0 else 1)
                            and (c == 3 or b[3] != 0))
            if first is None:
                first = (i // 4 % qw, i // 4 // qw, tuple(a), tuple(b))
    if not bad:
        return None
    x, y, a, b = first
    return "%d px differ%s; first (%d,%d): qxhost %s, writer %s" % (
        bad, " in alpha only" if channels == {"A"} else "", x, y,
        ",".join(map(str, a)), ",".join(map(str, b))), channels


def error(decoded, picture):
    """Mean difference per channel from the source picture, and the largest
    difference in each channel (alpha alone where the picture is fully
    transparent), to tell which decode strays and how far."""
    total, worst = 0, [0, 0, 0, 0]
    for i in range(0, len(picture), 4):
        a, b = decoded[i:i + 4], picture[i:i + 4]
        for c in ((3,) if b[3] == 0 else range(4)):
            worst[c] = max(worst[c], abs(a[c] - b[c]))
        if b[3] == 0:
            total += abs(a[3] - b[3])
        else:
            total += sum(abs(a[c] - b[c]) for c in range(4)) / 4
    return total / (len(picture) // 4), worst


# A decode this far from the picture on average (a quarter of the range) is
# not of the picture written: the coarsest faithful reading here, 1-bit
# alpha over an alpha gradient, stays near 30.
FAR = 64


def load_by_design(path):
    """(writer, variant) -> (channels that may differ, why)."""
    out = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                writer, variant, channels, why = line.split("|")
                out[(writer, variant)] = (set(channels), why)
    return out


def table(list_path, by_design_path):
    by_design = load_by_design(by_design_path)
    rows, notes, counts = [], [], {}
    with open(list_path) as f:
        for line in f:
            writer, src, bmp, ref, qx, status, message = \
                line.rstrip("\n").split("\t")
            size, bits, comp = describe(bmp)
            name = os.path.basename(bmp)
            # the file's name less the writer's prefix, as the script names it
            variant = os.path.splitext(name)[0].partition("-")[2]
            decodes, channels = [], None
            if ref == "-":
                action, result = "-", message
            elif status == "0":
                action = "converted, " + tuple_type(qx)
                try:
                    found = compare(read_pam(qx), read_pam(ref))
                    result, channels = found or ("match", None)
                    decodes = [("qxhost", qx), ("writer", ref)]
                except (OSError, ValueError) as e:
                    result = "unreadable: %s" % e
            else:
                action = "exit %s: %s" % (status, message)
                result = "no output"
                decodes = [("writer", ref)]
            excuse = by_design.get((writer, variant))
            if result == "match":
                verdict = "ok"
                if excuse:
                    notes.append("%s: listed as by design but matches; its "
                                 "entry can go" % name)
                rows.append((name, writer, str(size), str(bits), comp,
                             action, result, verdict))
                continue
            # how far each decode is from the picture written
            picture = read_pam(src) if os.path.exists(src) else None
            errors = {}
            for who, p in decodes if picture else ():
                try:
                    w, h, px = read_pam(p)
                except (OSError, ValueError):
                    continue  # the row fails; its result says why
                if (w, h) == picture[:2]:
                    errors[who] = error(px, picture[2])
            held = depths(bmp) if os.path.exists(bmp) else None
            verdict = "FAIL"
            if excuse and channels and channels <= excuse[0]:
                verdict = "by design: " + excuse[1]
            elif (len(errors) == 2 and held and
                  errors["qxhost"][0] <= errors["writer"][0] and
                  all(m <= step(b)
                      for m, b in zip(errors["qxhost"][1], held))):
                verdict = "writer's decode off"
            elif (status == "2" and message and "writer" in errors and
                  errors["writer"][0] > FAR):
                verdict = "broken file, refused"
            if errors:
                note = ", ".join("%s %.1f (%s)" % (
                    who, mean, ",".join(map(str, worst)))
                    for who, (mean, worst) in errors.items())
                if held:
                    note += "; the file's bits allow %s" % ",".join(
                        str(step(b)) for b in held)
                notes.append("%s: error against the picture, mean (largest "
                             "R,G,B,A): %s" % (name, note))
            if (verdict == "FAIL" and channels == {"A"} and
                    (bits, comp) == (32, "none")):
                notes.append("%s: 32-bit pixels without bit fields: the "
                             "writer takes the fourth byte as alpha, "
                             "qxhost leaves it unused" % name)
            rows.append((name, writer, str(size), str(bits), comp, action,
                         result, verdict))
    for r in rows:
        kind = r[-1].partition(":")[0]
        counts[kind] = counts.get(kind, 0) + 1
    head = ("file", "writer", "header", "bits", "compression", "qxhost",
            "result", "verdict")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head, tuple("-" * w for w in widths)] + rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
    for note in notes:
        print(note)
    failed = counts.get("FAIL", 0)
    print("%d files: %s" % (len(rows), ", ".join(
        "%d %s" % (counts.get(k, 0), k) for k in
        ("ok", "writer's decode off", "broken file, refused", "by design",
         "FAIL"))))
    return 1 if failed else 0


def pillow(src, out):
    from PIL import Image

    def load(name):
        w, h, px = read_pam(os.path.join(src, name + ".pam"))
        return Image.frombytes("RGBA", (w, h), px)

    def palette(name):
        # the picture's own colours as the palette, in order of appearance
        im = load(name).convert("RGB")
        colours = list(dict.fromkeys(im.getdata()))
        index = {c: i for i, c in enumerate(colours)}
        p = Image.new("P", im.size)
        p.putpalette([v for c in colours for v in c])
        p.putdata([index[c] for c in im.getdata()])
        return p

    cases = [
        ("rgb", "RGB", lambda: load("rgb").convert("RGB")),
        ("rgba", "RGBA", lambda: load("rgba")),
        ("gray", "L", lambda: load("gray").convert("L")),
        ("bw", "1", lambda: load("bw").convert("1", dither=Image.Dither.NONE)),
        ("pal16", "P16", lambda: palette("pal16")),
        ("pal256", "P256", lambda: palette("pal256")),
    ]
    for source, mode, make in cases:
        bmp = os.path.join(out, "pillow-%s.bmp" % mode)
        make().save(bmp, "BMP")
        with Image.open(bmp) as back:
            back = back.convert("RGBA")
            write_pam(bmp + ".ref.pam", back.width, back.height,
                      back.tobytes())
        print(source, bmp)


def main(argv):
    if len(argv) == 3 and argv[1] == "pictures":
        # opaque pictures without alpha, grey ones as grey, so that a
        # writer picks its output from what the picture holds
        for name, rows in pictures().items():
            flat = [c for row in rows for px in row for c in px]
            depth = 4 if min(flat[3::4]) < 255 else 3
            if depth == 3 and all(flat[i] == flat[i + 1] == flat[i + 2]
                                  for i in range(0, len(flat), 4)):
                depth = 1
            write_pam(os.path.join(argv[2], name + ".pam"), W, H, flat,
                      depth)
        return 0
    if len(argv) == 4 and argv[1] == "pillow":
        pillow(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "compare":
        return table(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
