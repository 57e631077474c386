"""bench/python.sh's measurements: describe_many on arrays beside cedd on files, Index.levels."""
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import cedd

cedd_program, corpus, index_path, repeat, work = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]


def read_bmp(path):
    """The pixels of a plain bottom-up 24-bit BMP as H x W x 3 RGB (what make_corpus writes)."""
    data = np.fromfile(path, np.uint8)
    offset = int.from_bytes(data[10:14].tobytes(), "little")
    w = int.from_bytes(data[18:22].tobytes(), "little")
    h = int.from_bytes(data[22:26].tobytes(), "little")
    row = (w * 3 + 3) // 4 * 4
    pixels = data[offset:offset + row * h].reshape(h, row)[::-1, :w * 3].reshape(h, w, 3)
    return np.ascontiguousarray(pixels[:, :, ::-1])


names = sorted(n for n in os.listdir(corpus) if n.endswith(".bmp"))
arrays = [read_bmp(os.path.join(corpus, n)) for n in names]

program_s, module_s = [], []
for _ in range(repeat):
    t0 = time.perf_counter()
    subprocess.run([cedd_program, corpus], cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    program_s.append(time.perf_counter() - t0)
    t0 = time.perf_counter()
    levels, errors = cedd.describe_many(arrays)
    module_s.append(time.perf_counter() - t0)
    assert errors == [None] * len(arrays)

# The module's levels are cedd's, line for line.
lines = {}
with open(os.path.join(work, "ReviDIZI.txt")) as f:
    for line in f:
        if " -> " in line:
            text, name = line.rstrip("\n").split(" -> ")
            lines[os.path.basename(name)] = text
assert all(lines[n] == "".join(map(str, row)) for n, row in zip(names, levels)), "levels differ from cedd's"

p, m = statistics.median(program_s), statistics.median(module_s)
print(f"web set: {len(arrays)} pictures of 384 x 256, {os.cpu_count()} cores, median of {repeat}")
print(f"  cedd on the BMP files       {p:8.3f} s")
print(f"  describe_many on arrays     {m:8.3f} s   ratio {m / p:.2f} (goal <= 1.2)")

ix = cedd.Index(index_path)
times = []
for _ in range(101):
    t0 = time.perf_counter()
    view = ix.levels
    times.append(time.perf_counter() - t0)
assert view.shape == (len(ix), 144)
print(f"Index.levels of {len(ix):,} entries: {statistics.median(times) * 1e3:.4f} ms "
      f"(median of 101, goal < 1 ms; {view.nbytes / 1e9:.2f} GB viewed)")
