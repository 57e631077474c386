import os
import shutil
import subprocess
import sys

import numpy as np
import pytest


def env(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set (run through ctest)")
    return value


def run(*args, check=None):
    """A built program's exit status, standard output and standard error (bytes)."""
    p = subprocess.run([os.fsencode(a) for a in args], stdin=subprocess.DEVNULL, capture_output=True)
    if check is not None:
        assert p.returncode == check, (args, p.returncode, p.stderr)
    return p


def bmp_bytes(rgb):
    """A bottom-up 24-bit BMP of an H x W x 3 RGB array."""
    h, w, _ = rgb.shape
    row = (w * 3 + 3) // 4 * 4
    pixels = np.zeros((h, row), np.uint8)
    pixels[:, :w * 3] = rgb[::-1, :, ::-1].reshape(h, w * 3)
    size = 54 + pixels.nbytes
    header = b"BM" + size.to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little")
    info = (40).to_bytes(4, "little") + w.to_bytes(4, "little") + h.to_bytes(4, "little") + \
        (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(4) + \
        pixels.nbytes.to_bytes(4, "little") + bytes(16)
    return header + info + pixels.tobytes()


def scene(h, w, seed):
    """Something like a photo: gradients, bands and noise."""
    y, x = np.mgrid[0:h, 0:w]
    rng = np.random.default_rng(seed)
    noise = rng.integers(0, 24, (h, w))
    r = (x * (3 + seed) + y + noise) % 256
    g = (y * 5 + ((x // 23 + y // 13) % 4) * 60) % 256
    b = (128 + 100 * np.sin(x / (9.0 + seed)) + noise).clip(0, 255)
    return np.stack([r, g, b], axis=2).astype(np.uint8)


@pytest.fixture(scope="session")
def programs():
    return {"cedd": env("CEDD_PROGRAM"), "search": env("CEDD_SEARCH_PROGRAM")}


@pytest.fixture(scope="session")
def collection(tmp_path_factory):
    """The made JPEG/PNG/BMP collection and the index `cedd-search index` made of it."""
    root = tmp_path_factory.mktemp("collection")
    pictures = root / "pictures"
    run(env("CEDD_MAKE_PICTURES"), pictures, check=0)
    index = root / "command.idx"
    p = run(env("CEDD_SEARCH_PROGRAM"), "index", index, pictures, check=1)
    return {"dir": pictures, "index": index, "stderr": p.stderr}


@pytest.fixture(scope="session")
def samples():
    return env("CEDD_SAMPLES")


@pytest.fixture(scope="session")
def regression():
    lines = {}
    with open(env("CEDD_REGRESSION")) as f:
        for line in f:
            levels, name = line.rstrip("\n").split(" -> ")
            lines[name] = levels
    return lines


def pytest_configure(config):
    config.addinivalue_line("markers", "heavy: installs the package with pip into a fresh environment")
