#!/usr/bin/env python3
"""Draws the second example game's icons (a yellow disc on a night-blue tile) as icons/N.png for
the sizes below, and its in-game favicon (standard library only). Run from anywhere."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (16, 32, 48, 64, 128)


def png(size, pixel):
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


def lamp(size):
    def pixel(x, y):
        dx, dy = (x + 0.5) / size - 0.5, (y + 0.5) / size - 0.5
        if dx * dx + dy * dy < 0.09:
            return (250, 214, 80, 255)
        return (24, 32, 72, 255)
    return pixel


def main():
    for n in SIZES:
        with open(os.path.join(HERE, "icons", f"{n}.png"), "wb") as f:
            f.write(png(n, lamp(n)))
    with open(os.path.join(HERE, "game", "favicon.png"), "wb") as f:
        f.write(png(32, lamp(32)))


if __name__ == "__main__":
    main()
