"""`pip install .` into a fresh virtual environment, and the package imported from there."""
import os
import subprocess

import pytest

from conftest import env


@pytest.mark.heavy
def test_pip_install_builds_a_package_that_imports_from_anywhere(tmp_path, regression, samples):
    source = env("CEDD_SOURCE")
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True)
    python = venv / "bin" / "python"
    # The build runs no code of ours: without the sanitizers' preload, which the compilers
    # would not survive.
    build = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONPATH")}
    build["CMAKE_BUILD_PARALLEL_LEVEL"] = os.environ.get("JOBS", "2")
    p = subprocess.run([python, "-m", "pip", "install", "--no-cache-dir", "-q", source], env=build,
                       capture_output=True, text=True, cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert p.returncode == 0, p.stdout + p.stderr
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    script = ("import cedd, sys; print(cedd.__file__); print(cedd.__version__); "
              "print(''.join(map(str, cedd.describe(sys.argv[1]))))")
    clean = {k: v for k, v in build.items() if k != "CMAKE_BUILD_PARALLEL_LEVEL"}
    p = subprocess.run([python, "-c", script, os.path.join(samples, "chelsea.bmp")], capture_output=True,
                       text=True, cwd=elsewhere, env=clean, stdin=subprocess.DEVNULL)
    assert p.returncode == 0, p.stderr
    where, version, levels = p.stdout.splitlines()
    assert where.startswith(str(venv)) and version == env("CEDD_VERSION")
    assert levels == regression["chelsea.bmp"]
