#!/usr/bin/python3
"""Draws the holvik shield icon and writes the raw 32x32 RGBA window icon and
the PNG icons used when installing. Run once when the artwork changes; the
outputs are committed."""
import struct
import sys
import zlib
from pathlib import Path


def shield(size):
    px = bytearray()
    for y in range(size):
        for x in range(size):
            u = (x + 0.5) / size * 2 - 1   # -1..1
            v = (y + 0.5) / size           # 0..1 top to bottom
            half = 0.82 if v < 0.55 else 0.82 * max(0.0, 1 - (v - 0.55) / 0.40) ** 0.8
            inside = 0.08 < v < 0.95 and abs(u) < half
            if not inside:
                px += bytes((0, 0, 0, 0))
                continue
            rim = abs(u) > half - 0.14 or v < 0.16
            stripe = abs(u) < 0.12 and 0.25 < v < 0.8
            if rim:
                px += bytes((18, 52, 86, 255))
            elif stripe:
                px += bytes((236, 240, 245, 255))
            else:
                px += bytes((47, 111, 171, 255))
    return bytes(px)


def png(size, rgba):
    rows = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


out = Path(sys.argv[1] if len(sys.argv) > 1 else "assets/icons")
out.mkdir(parents=True, exist_ok=True)
(out / "holvik-32.rgba").write_bytes(shield(32))
(out / "holvik-32.png").write_bytes(png(32, shield(32)))
(out / "holvik-128.png").write_bytes(png(128, shield(128)))
