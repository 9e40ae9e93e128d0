#!/usr/bin/env python3
"""Draws the demo game's images and icon and synthesises its sound (standard library only).

Run from anywhere; writes into game/img and game/snd next to this script, the icon's source
as icon.png (1024 pixels square) and the sizes that Linux desktops look up as icons/N.png.
"""
import math
import os
import struct
import wave
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(path, w, h, pixel):
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(len(a)))


def leaf(x, y, w=48, h=48):
    # A leaf: an ellipse tilted 30 degrees with a pale midrib.
    cx, cy = (x - w / 2) / (w / 2), (y - h / 2) / (h / 2)
    a = math.radians(30)
    u = cx * math.cos(a) + cy * math.sin(a)
    v = -cx * math.sin(a) + cy * math.cos(a)
    d = (u / 0.95) ** 2 + (v / 0.5) ** 2
    if d > 1:
        return (0, 0, 0, 0)
    if abs(v) < 0.05 and abs(u) < 0.85:
        return (214, 240, 170, 255)
    return mix((70, 170, 60), (30, 110, 40), min(1, d)) + (255,)


def golden(x, y, w=48, h=48):
    r, g, b, al = leaf(x, y, w, h)
    if al == 0:
        return (0, 0, 0, 0)
    return (min(255, r + 170), min(255, g + 40), b // 3, 255)


def acorn(x, y, w=40, h=48):
    cx, cy = (x - w / 2) / (w / 2), (y - h * 0.6) / (h * 0.4)
    if cy < -0.55:  # the cap
        cap = (cx / 1.0) ** 2 + ((cy + 0.8) / 0.35) ** 2
        if cap <= 1:
            return (110, 72, 40, 255) if (x + y) % 4 else (90, 58, 30, 255)
        if abs(cx) < 0.1 and cy < -1.05 and cy > -1.4:
            return (80, 50, 25, 255)
        return (0, 0, 0, 0)
    if (cx / 0.85) ** 2 + (cy / 1.0) ** 2 <= 1:
        return mix((200, 140, 70), (150, 95, 45), (cx + 1) / 2) + (255,)
    return (0, 0, 0, 0)


def basket(x, y, w=96, h=48):
    t = y / h
    half = w / 2 * (0.75 + 0.25 * (1 - t))
    if abs(x - w / 2) > half or y < 6:
        if y < 6 and abs(x - w / 2) < w / 2 - 2:
            return (160, 100, 50, 255)
        return (0, 0, 0, 0)
    weave = ((x // 8) + (y // 8)) % 2
    return (190, 130, 70, 255) if weave else (150, 95, 50, 255)


def sky(x, y, w=320, h=200):
    top, bottom = (40, 60, 110), (250, 190, 120)
    c = mix(top, bottom, y / h)
    hill = h * 0.75 + math.sin(x / 37.0) * 10 + math.sin(x / 11.0) * 3
    if y > hill:
        c = mix((60, 120, 60), (30, 80, 40), (y - hill) / (h - hill + 1))
    return c + (255,)


def icon_at(u, v):
    # The game's icon in unit coordinates: the evening sky and its hill on a rounded square,
    # and a leaf across it. Gives straight (not premultiplied) RGBA floats.
    m, r = 0.06, 0.17
    dx = max(m + r - u, u - (1 - m - r), 0)
    dy = max(m + r - v, v - (1 - m - r), 0)
    if u < m or u > 1 - m or v < m or v > 1 - m or dx * dx + dy * dy > r * r:
        return (0.0, 0.0, 0.0, 0.0)
    t = (v - m) / (1 - 2 * m)
    c = mix((40, 60, 110), (250, 190, 120), t)
    hill = 0.78 + math.sin(u * 7.0) * 0.03
    if v > hill:
        c = mix((60, 120, 60), (30, 80, 40), (v - hill) / (1 - m - hill + 1e-9))
    cx, cy = (u - 0.5) / 0.4, (v - 0.47) / 0.4
    a = math.radians(-35)
    p = cx * math.cos(a) + cy * math.sin(a)
    q = -cx * math.sin(a) + cy * math.cos(a)
    half = 0.5 * (1 - p * p) * (1 - 0.2 * p) if abs(p) < 1 else 0  # pointed at both ends
    if abs(q) < half:
        d = abs(q) / half
        if abs(q) < 0.035 * (1 - p) and p > -0.9:
            c = (214, 240, 170)  # the midrib, thinning towards the tip
        elif abs(((p - 0.9 * abs(q)) / 0.3) % 1 - 0.5) > 0.44 and abs(q) < 0.8 * half and -0.8 < p < 0.7:
            c = (120, 200, 90)  # side veins, towards the tip
        else:
            c = mix((90, 190, 70), (30, 110, 40), d * d)
    elif abs(q) < 0.035 and -1.3 < p < -0.9:  # the stalk
        c = (90, 60, 30)
    return tuple(float(x) for x in c) + (255.0,)


def icon(size):
    # Each pixel is the mean of n x n samples, so that the edges stay smooth at every size.
    n = 4 if size <= 64 else 2
    def pixel(x, y):
        acc = [0.0, 0.0, 0.0, 0.0]
        for i in range(n):
            for j in range(n):
                r, g, b, a = icon_at((x + (i + 0.5) / n) / size, (y + (j + 0.5) / n) / size)
                acc[0] += r * a
                acc[1] += g * a
                acc[2] += b * a
                acc[3] += a
        if acc[3] == 0:
            return (0, 0, 0, 0)
        return (round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(acc[3] / (n * n)))
    return pixel


def chime(path, rate=22050):
    # Two short rising notes with a soft attack and an exponential decay.
    samples = []
    for freq, dur in ((660.0, 0.09), (990.0, 0.16)):
        n = int(rate * dur)
        for i in range(n):
            t = i / rate
            env = min(1, i / 200) * math.exp(-t * 18)
            s = math.sin(2 * math.pi * freq * t) + 0.3 * math.sin(4 * math.pi * freq * t)
            samples.append(int(max(-1, min(1, 0.45 * env * s)) * 32767))
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(struct.pack("<%dh" % len(samples), *samples))


if __name__ == "__main__":
    img = os.path.join(HERE, "game", "img")
    snd = os.path.join(HERE, "game", "snd")
    os.makedirs(img, exist_ok=True)
    os.makedirs(snd, exist_ok=True)
    png(os.path.join(img, "leaf.png"), 48, 48, leaf)
    png(os.path.join(img, "golden-leaf.png"), 48, 48, golden)
    png(os.path.join(img, "acorn.png"), 40, 48, acorn)
    png(os.path.join(img, "basket.png"), 96, 48, basket)
    png(os.path.join(img, "sky.png"), 320, 200, sky)
    chime(os.path.join(snd, "catch.wav"))
    icons = os.path.join(HERE, "icons")
    os.makedirs(icons, exist_ok=True)
    for size in (16, 24, 32, 48, 64, 128, 256, 512):
        png(os.path.join(icons, "%d.png" % size), size, size, icon(size))
    png(os.path.join(HERE, "icon.png"), 1024, 1024, icon(1024))
