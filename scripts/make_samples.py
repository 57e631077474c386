#!/usr/bin/python3
"""Writes samples/*.bmp from scikit-image's bundled photographs (Debian's python3-skimage).

The BMP files are written here, row by row, as plain bottom-up 24-bit files with a 40-byte
information header. Run with Debian's python3 after `scripts/deps.sh samples`.
"""
import struct
import sys
from pathlib import Path

import numpy as np
import skimage.data
from PIL import Image

# The photographs ship inside the package, wherever it is installed.
DATA = Path(skimage.data.__file__).parent
PHOTOS = {"astronaut.png": "astronaut.bmp", "chelsea.png": "chelsea.bmp", "coffee.png": "coffee.bmp"}


def write_bmp(path, rgb):
    height, width, _ = rgb.shape
    row = width * 3
    pad = (4 - row % 4) % 4
    size = 54 + (row + pad) * height
    header = struct.pack("<2sIHHI", b"BM", size, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, (row + pad) * height, 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info)
        for y in range(height - 1, -1, -1):
            f.write(rgb[y, :, ::-1].tobytes() + b"\0" * pad)


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(exist_ok=True)
    for source, target in PHOTOS.items():
        rgb = np.asarray(Image.open(DATA / source).convert("RGB"), dtype=np.uint8)
        write_bmp(out / target, rgb)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "samples")
