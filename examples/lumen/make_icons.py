#!/usr/bin/env python3
"""Draws the second example game's icons (a yellow disc on a night-blue tile) as icons/N.png for
the sizes below, and its in-game favicon (standard library only). Run from anywhere."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "packaging", "macos"))
from icns import png_bytes  # noqa: E402  (the PNG writer the app's icon is packed with)

SIZES = (16, 32, 48, 64, 128)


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
            f.write(png_bytes(n, lamp(n)))
    with open(os.path.join(HERE, "game", "favicon.png"), "wb") as f:
        f.write(png_bytes(32, lamp(32)))


if __name__ == "__main__":
    main()
