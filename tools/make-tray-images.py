#!/usr/bin/env python3
"""Draws the program's images into icons/: the program icon (a black rounded square with a white mark) as
icon.ico, nine PNG images of 16 to 256 pixels, and as the 256x256 icon.png; a 32x32 tray image per tone
(the same square with a coloured dot in its lower-right corner) and a 16x16 status dot per tone."""
import struct
import sys
import zlib
from pathlib import Path

TONES = {"online": (0x33, 0xCC, 0x66), "attention": (0xFF, 0xCC, 0x00), "offline": (0x99, 0x99, 0x99)}


def png(width, height, pixel):
    rows = b""
    for y in range(height):
        rows += b"\x00" + b"".join(bytes(pixel(x + 0.5, y + 0.5)) for x in range(width))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def coverage(inside, x, y, samples=4):
    """Fraction of a pixel's sub-samples inside a shape, for smooth edges."""
    hits = 0
    for i in range(samples):
        for j in range(samples):
            hits += inside(x - 0.5 + (i + 0.5) / samples, y - 0.5 + (j + 0.5) / samples)
    return hits / (samples * samples)


def rounded_square(x, y, size=32, radius=7):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def mark(x, y):
    # A white "T"-like tile mark: a bar across and a stem down the middle.
    return (8 <= x <= 24 and 8 <= y <= 12) or (14 <= x <= 18 and 8 <= y <= 24)


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def blend(under, over, alpha):
    return tuple(round(u * (1 - alpha) + o * alpha) for u, o in zip(under, over))


def tray_pixel(colour):
    dot = circle(26.5, 26.5, 4.5)
    ring = circle(26.5, 26.5, 6.0)
    def pixel(x, y):
        a = coverage(rounded_square, x, y)
        rgb = (0, 0, 0)
        m = coverage(mark, x, y)
        rgb = blend(rgb, (255, 255, 255), m)
        r = coverage(ring, x, y)
        rgb = blend(rgb, (0, 0, 0), r)
        d = coverage(dot, x, y)
        rgb = blend(rgb, colour, d)
        alpha = max(a, r)
        return (*rgb, round(255 * alpha))
    return pixel


def icon_pixel(size):
    scale = 32 / size  # the mark is drawn on the tray image's 32-unit grid
    def pixel(x, y):
        inside = lambda a, b: rounded_square(a * scale, b * scale)
        on_mark = lambda a, b: mark(a * scale, b * scale)
        rgb = blend((0, 0, 0), (255, 255, 255), coverage(on_mark, x, y))
        return (*rgb, round(255 * coverage(inside, x, y)))
    return pixel


ICON_SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)


def ico(images):
    """An icon file whose images are PNGs (32 bits per pixel), smallest first."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return header + entries + data


def dot_pixel(colour):
    dot = circle(8, 8, 4)
    return lambda x, y: (*colour, round(255 * coverage(dot, x, y)))


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons")
    for tone, colour in TONES.items():
        (out / f"tray-{tone}.png").write_bytes(png(32, 32, tray_pixel(colour)))
        (out / f"dot-{tone}.png").write_bytes(png(16, 16, dot_pixel(colour)))
    images = [(size, png(size, size, icon_pixel(size))) for size in ICON_SIZES]
    (out / "icon.ico").write_bytes(ico(images))
    (out / "icon.png").write_bytes(images[-1][1])


if __name__ == "__main__":
    main()
