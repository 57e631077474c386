#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: small BMPs of every header kind and every refusal."""
import struct
import sys
from pathlib import Path


def bmp(width, height, *, type_=b"BM", bits=24, compression=0, info=40, stored_height=None, truncate=None):
    row = (width * 3 + 3) // 4 * 4
    stored_height = height if stored_height is None else stored_height
    offset = 14 + info
    pixels = bytes((x * 7 + y * 3) & 255 for y in range(height) for x in range(row))
    data = struct.pack("<2sIHHI", type_, offset + len(pixels), 0, 0, offset)
    data += struct.pack("<IiiHHIIiiII", info, width, stored_height, 1, bits, compression, len(pixels), 0, 0, 0, 0)
    data += b"\xa5" * (info - 40) + pixels
    return data[:truncate] if truncate is not None else data


SEEDS = {
    "plain-80x80": bmp(80, 80),
    "pad1-81x80": bmp(81, 80),
    "pad2-82x81": bmp(82, 81),
    "pad3-83x90": bmp(83, 90),
    "crop-100x100": bmp(100, 100),
    "narrow-79x100": bmp(79, 100),
    "v4-header": bmp(90, 85, info=108),
    "v5-header": bmp(90, 85, info=124),
    "top-down": bmp(83, 170, stored_height=-170),
    "wrong-type": bmp(80, 80, type_=b"MB"),
    "depth-32": bmp(80, 80, bits=32),
    "compressed": bmp(80, 80, compression=1),
    "zero-height": bmp(80, 0),
    "negative-width": bmp(80, 80)[:18] + struct.pack("<i", -80) + bmp(80, 80)[22:],
    "truncated": bmp(100, 90, truncate=54 + 300 * 89 + 239),
    "ends-at-last-byte": bmp(100, 90, truncate=54 + 300 * 89 + 240),
    "huge-claim": bmp(80, 80)[:18] + struct.pack("<ii", 100000, 100000) + bmp(80, 80)[26:30],
    "header-only": bmp(80, 80, truncate=40),
}


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (out / f"{name}.bmp").write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/fuzz/seeds")
