#!/usr/bin/env python3
"""Writes a macOS icon file (.icns) without any Apple tool.

  icns.py OUT.icns               draws the launcher's default icon (a leaf on a green tile)
  icns.py OUT.icns IMAGE.png...  packs square PNG images of 16 to 1024 pixels, each placed by
                                 its size (read from its header) into every slot it fits

An .icns file is the tag "icns" and the file's length, then one entry per image: a four-letter
slot type, the entry's length with its 8-byte header, and the PNG's bytes. Standard library only.
"""
import math
import struct
import sys
import zlib

# Slot types that hold PNG data, by pixel size (the "@2x" slots repeat a size at double density).
SLOTS = {
    16: [b"icp4"],
    32: [b"icp5", b"ic11"],
    64: [b"icp6", b"ic12"],
    128: [b"ic07"],
    256: [b"ic08", b"ic13"],
    512: [b"ic09", b"ic14"],
    1024: [b"ic10"],
}
DRAWN_SIZES = (16, 32, 64, 128, 256, 512)


def png_bytes(size, pixel):
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG image")
    return struct.unpack(">II", data[16:24])


def clamp(v):
    return 0.0 if v < 0 else 1.0 if v > 1 else v


def over(dst, src, a):
    return tuple(d + (s - d) * a for d, s in zip(dst, src))


def icon_pixel(size):
    """The default icon: a rounded green tile with a golden leaf and its midrib."""
    px = 1.0 / size
    margin, radius = 0.09, 0.19
    angle = math.radians(-35)
    ca, sa = math.cos(angle), math.sin(angle)

    def pixel(x, y):
        u, v = (x + 0.5) * px, (y + 0.5) * px
        # Rounded square: distance to its edge, in pixels, for a one-pixel soft border.
        qx = max(abs(u - 0.5) - (0.5 - margin - radius), 0.0)
        qy = max(abs(v - 0.5) - (0.5 - margin - radius), 0.0)
        d_tile = (math.hypot(qx, qy) - radius) / px
        tile = clamp(0.5 - d_tile)
        if tile <= 0:
            return (0, 0, 0, 0)
        t = clamp((v - margin) / (1 - 2 * margin))
        rgb = (40 + 30 * t, 140 - 50 * t, 90 - 20 * t)
        # The leaf: an ellipse turned by `angle`, pointed by narrowing towards its ends.
        lx, ly = u - 0.5, v - 0.52
        ex, ey = lx * ca - ly * sa, lx * sa + ly * ca
        a_len, b_wid = 0.30, 0.15
        along = ex / a_len
        width = b_wid * (1 - along * along) ** 0.75 if abs(along) < 1 else 0.0
        d_leaf = (abs(ey) - width) / px if width > 0 else 1e9
        leaf = clamp(0.5 - d_leaf)
        if leaf > 0:
            shade = 0.85 + 0.15 * (ey / b_wid if b_wid else 0)
            rgb = over(rgb, (240 * shade, 190 * shade, 60 * shade), leaf)
            rib = clamp(0.5 - (abs(ey) - 0.006) / px) * clamp(1.2 - abs(along)) * leaf
            rgb = over(rgb, (255, 236, 170), rib)
        # The stem: a short line beyond the leaf's lower end.
        if -1.3 < along < -0.95:
            stem = clamp(0.5 - (abs(ey) - 0.012) / px)
            rgb = over(rgb, (120, 80, 30), stem)
        return tuple(int(round(c)) for c in rgb) + (int(round(255 * tile)),)

    return pixel


def icns(images):
    """images: {size: png bytes} -> the .icns file's bytes."""
    body = b""
    for size in sorted(images):
        for slot in SLOTS[size]:
            body += slot + struct.pack(">I", 8 + len(images[size])) + images[size]
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    images = {}
    if len(argv) == 2:
        for size in DRAWN_SIZES:
            images[size] = png_bytes(size, icon_pixel(size))
    else:
        for path in argv[2:]:
            with open(path, "rb") as f:
                data = f.read()
            w, h = png_size(data)
            if w != h or w not in SLOTS:
                sys.exit(f"{path}: {w}x{h}: an icon image is square, 16, 32, 64, 128, 256, 512 or 1024 pixels")
            images[w] = data
    with open(argv[1], "wb") as f:
        f.write(icns(images))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
