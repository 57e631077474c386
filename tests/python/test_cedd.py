"""The cedd module against the programs: the same levels, hits, pairs and refusals."""
import fractions
import gc
import json
import os
import re
import shutil
import signal
import threading
import time

import numpy as np
import pytest

import cedd
from conftest import bmp_bytes, env, run, scene


def text(levels):
    return "".join(str(int(v)) for v in levels)


def command_lines(out):
    return out.decode("utf-8", "surrogateescape").splitlines()


def sigint_after(seconds):
    """Ctrl-C to this process after seconds, from another thread; the list gets the moment."""
    sent = []

    def interrupt():
        time.sleep(seconds)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt).start()
    return sent


# --- describe ----------------------------------------------------------------------------------

def test_samples_give_the_regression_lines_from_paths_bytes_and_many(samples, regression):
    names = sorted(regression)
    paths = [os.path.join(samples, n) for n in names]
    for name, path in zip(names, paths):
        assert text(cedd.describe(path)) == regression[name], name
        with open(path, "rb") as f:
            assert text(cedd.describe(f.read())) == regression[name], name
    levels, errors = cedd.describe_many(paths)
    assert errors == [None] * len(names)
    assert [text(row) for row in levels] == [regression[n] for n in names]


def test_an_array_is_described_as_its_bmp_by_cedd_and_cedd_search(tmp_path, programs):
    rgb = scene(333, 250, 1)
    (tmp_path / "p.bmp").write_bytes(bmp_bytes(rgb))
    work = tmp_path / "work"
    work.mkdir()
    p = run(programs["cedd"], tmp_path)
    assert p.returncode == 0, p.stderr
    line = (tmp_path / "ReviDIZI.txt").read_text() if (tmp_path / "ReviDIZI.txt").exists() else None
    cwd_file = os.path.join(os.getcwd(), "ReviDIZI.txt")
    if line is None and os.path.exists(cwd_file):
        line = open(cwd_file).read()
        os.remove(cwd_file)
    expected = line.splitlines()[0].split(" -> ")[0]
    assert text(cedd.describe(rgb)) == expected
    assert text(cedd.describe(tmp_path / "p.bmp")) == expected
    # Any layout of the same pixels: Fortran order, a fourth channel, a strided view.
    assert text(cedd.describe(np.asfortranarray(rgb))) == expected
    rgba = np.concatenate([rgb, np.full(rgb.shape[:2] + (1,), 7, np.uint8)], axis=2)
    assert text(cedd.describe(rgba)) == expected
    wide = np.zeros((333 * 2, 250 * 3, 3), np.uint8)
    wide[::2, ::3] = rgb
    assert text(cedd.describe(wide[::2, ::3])) == expected
    flipped = np.ascontiguousarray(rgb[::-1])
    assert text(cedd.describe(flipped[::-1])) == expected


@pytest.mark.parametrize("given, named", [
    (np.zeros((100, 100), np.uint8), r"shape \(100, 100\) and dtype uint8"),
    (np.zeros((100, 100, 2), np.uint8), r"shape \(100, 100, 2\) and dtype uint8"),
    (np.zeros((100, 100, 3), np.float64), r"shape \(100, 100, 3\) and dtype float64"),
    (np.zeros((100, 100, 3), np.int16), r"shape \(100, 100, 3\) and dtype int16"),
])
def test_other_arrays_are_refused_naming_what_was_given(given, named):
    with pytest.raises(ValueError, match=named):
        cedd.describe(given)
    with pytest.raises(ValueError, match=named):
        cedd.describe_many([np.zeros((100, 100, 3), np.uint8), given])


def test_what_is_not_a_picture_is_a_type_error():
    for given in (12, None, [[1, 2, 3]]):
        with pytest.raises(TypeError, match=type(given).__name__):
            cedd.describe(given)


def test_refusals_carry_the_index_commands_reasons(collection, tmp_path):
    d = collection["dir"]
    reported = dict(line.split(": ", 1) for line in command_lines(collection["stderr"])
                    if not line.startswith("Images:"))
    with pytest.raises(cedd.TooSmallError) as e:
        cedd.describe(d / "tiny.png")
    assert e.value.reason == reported[str(d / "tiny.png")] == "narrower or lower than 80 pixels"
    assert str(e.value) == f"{d / 'tiny.png'}: narrower or lower than 80 pixels"
    with pytest.raises(cedd.PictureError) as e:
        cedd.describe(d / "cut.jpg")
    assert e.value.reason == reported[str(d / "cut.jpg")]
    with pytest.raises(cedd.TooSmallError, match="^narrower or lower than 80 pixels$"):
        cedd.describe(np.zeros((79, 500, 3), np.uint8))
    with pytest.raises(cedd.PictureError, match="cannot open: no such file or directory"):
        cedd.describe(tmp_path / "missing.jpg")
    with pytest.raises(cedd.PictureError, match="^not a picture this program reads: "):
        cedd.describe(b"hello, world")
    assert issubclass(cedd.TooSmallError, cedd.Error) and issubclass(cedd.TooLargeError, cedd.Error)


def test_max_pixels_refuses_as_the_command_does(collection, tmp_path, programs):
    d = collection["dir"]
    p = run(programs["search"], "index", tmp_path / "small.idx", d / "b.jpg", "--max-pixels", "1000")
    reason = command_lines(p.stderr)[0].split(": ", 1)[1]
    assert reason == "320 x 240 pixels, over --max-pixels 1000"
    with pytest.raises(cedd.TooLargeError) as e:
        cedd.describe(d / "b.jpg", max_pixels=1000)
    assert e.value.reason == reason
    with pytest.raises(cedd.TooLargeError, match=r"^320 x 240 pixels, over --max-pixels 1000$"):
        cedd.describe(scene(240, 320, 2), max_pixels=1000)
    assert cedd.describe(d / "b.jpg", max_pixels=320 * 240).shape == (144,)
    for bad in (0, -1, 1.5, True):
        with pytest.raises(ValueError, match="max_pixels"):
            cedd.describe(d / "b.jpg", max_pixels=bad)


def test_describe_many_gives_each_items_result_or_error(collection):
    d = collection["dir"]
    pictures = [d / "a.jpg", d / "tiny.png", scene(200, 180, 3), d / "cut.jpg", (d / "c.png").read_bytes()]
    levels, errors = cedd.describe_many(pictures)
    assert levels.shape == (5, 144) and levels.dtype == np.uint8
    assert [type(e) for e in errors] == [type(None), cedd.TooSmallError, type(None), cedd.PictureError, type(None)]
    for i in (0, 2, 4):
        assert np.array_equal(levels[i], cedd.describe(pictures[i]))
    assert not levels[1].any() and not levels[3].any()
    one, _ = cedd.describe_many(pictures, workers=1)
    assert np.array_equal(one, levels)
    empty, none = cedd.describe_many([])
    assert empty.shape == (0, 144) and none == []
    with pytest.raises(ValueError, match="workers"):
        cedd.describe_many(pictures, workers=0)


def test_threads_describing_at_once_agree_with_one_thread():
    arrays = [scene(160 + 8 * i, 240, i) for i in range(8)]
    expected = [cedd.describe(a) for a in arrays]
    results, failures = {}, []

    def work(t):
        try:
            for r in range(15):
                i = (t + r) % len(arrays)
                got = cedd.describe(arrays[i]) if r % 3 else cedd.describe_many([arrays[i]], workers=2)[0][0]
                results[(t, r)] = np.array_equal(got, expected[i])
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert len(results) == 8 * 15 and all(results.values())


def test_ctrl_c_stops_describe_many_within_a_second():
    big = scene(1200, 1600, 4)
    pictures = [big] * 20000   # many seconds of work on any machine
    sent = sigint_after(0.5)
    with pytest.raises(KeyboardInterrupt):
        cedd.describe_many(pictures)
    assert sent and time.monotonic() - sent[0] < 1.0
    # The engines are free again.
    assert cedd.describe(scene(200, 200, 1)).shape == (144,)


# --- Index -------------------------------------------------------------------------------------

def test_index_holds_what_the_command_wrote(collection):
    d = collection["dir"]
    ix = cedd.Index(collection["index"])
    names = sorted(os.listdir(os.fsencode(d)) + [b"nested/alpha.png"])
    names = [n for n in names if n not in (b"nested", b"tiny.png", b"cut.jpg", b"notes.txt")]
    expected = sorted(os.fsencode(d) + b"/" + n for n in names)
    assert len(ix) == len(expected) == 8
    assert list(ix.paths_bytes) == expected
    assert list(ix.paths) == [os.fsdecode(p) for p in expected]
    assert [os.fsencode(p) for p in ix.paths] == expected
    assert ix.paths[-1] == os.fsdecode(expected[-1]) and ix.paths[1:3] == [os.fsdecode(p) for p in expected[1:3]]
    assert os.fsdecode(expected[0]) in ix.paths and ix.paths.index(os.fsdecode(expected[2])) == 2
    assert "/nowhere" not in ix.paths
    levels, errors = cedd.describe_many([os.fsdecode(p) for p in expected])   # bytes are a file's contents
    assert errors == [None] * 8
    assert np.array_equal(ix.levels, levels)
    for i, p in enumerate(expected):
        st = os.stat(p)
        assert (int(ix.sizes[i]), int(ix.mtimes[i])) == (st.st_size, st.st_mtime_ns)
    hit = ix.query(ix.levels[0], k=1)[0]
    st = os.stat(expected[0])
    assert hit["path"] == ix.paths[0] and (hit["device"], hit["inode"]) == (st.st_dev, st.st_ino)
    assert hit["root"] == str(d)
    copy = ix.query(ix.levels[0], k=2)[1]
    assert copy["path"] == str(d / "copy of a.jpg") and copy["inode"] != hit["inode"]
    assert re.fullmatch("[0-9a-f]{32}", hit["hash"]) and copy["hash"] == hit["hash"]   # the same bytes
    assert ix.query(d / "b.jpg", k=1)[0]["hash"] != hit["hash"]
    turned = expected.index(os.fsencode(d / "turned.jpg"))
    assert (ix.widths[turned], ix.heights[turned]) == (160, 200)   # shown turned
    assert ix.engine_version == cedd.ENGINE_VERSION


def test_levels_is_a_read_only_view_of_the_mapping_that_outlives_the_index(collection, tmp_path):
    path = tmp_path / "own.idx"
    shutil.copy(collection["index"], path)
    ix = cedd.Index(path)
    levels = ix.levels
    expected = levels.copy()
    assert not levels.flags.owndata and levels.base is not None
    assert np.shares_memory(levels, ix.levels)
    start = levels.ctypes.data
    maps = [line.split() for line in open("/proc/self/maps") if line.rstrip().endswith(str(path))]
    assert any(int(m[0].split("-")[0], 16) <= start < int(m[0].split("-")[1], 16) for m in maps)
    with pytest.raises(ValueError):
        levels[0, 0] = 1
    sizes = ix.sizes
    del ix
    gc.collect()
    assert np.array_equal(levels, expected) and sizes.shape == (8,)
    # Replaced by rename, as every run replaces an index: the view still shows the old file.
    shutil.copy(collection["index"], tmp_path / "new.idx")
    replacement = cedd.Index(tmp_path / "new.idx")
    os.replace(tmp_path / "new.idx", path)
    assert np.array_equal(levels, expected) and len(replacement) == 8


def test_levels_of_a_large_index_cost_no_memory(tmp_path):
    path = tmp_path / "large.idx"
    run(env("CEDD_MAKE_SEARCH_INDEX"), path, "1000000", "7", check=0)

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    before = resident()
    ix = cedd.Index(path)
    levels, widths = ix.levels, ix.widths
    assert levels.shape == (1000000, 144) and widths.shape == (1000000,)
    assert resident() - before < 16 << 20   # the levels alone are 144 MB
    assert levels[999999].max() <= 7


def jsonl(out):
    """The command's JSON lines as the module gives them: each fraction a Fraction."""
    records = [json.loads(line) for line in out.decode().splitlines()]
    for record in records:
        for r in [record] + record.get("members", []):
            if "fraction" in r:
                r["fraction"] = fractions.Fraction(r["fraction"])
    return records


def test_query_gives_the_commands_hits(collection):
    d, index = collection["dir"], collection["index"]
    ix = cedd.Index(index)
    cases = [(str(d / "a.jpg"), ["-k", "4"], {"k": 4}), (str(d / "nested" / "alpha.png"), [], {}),
             (str(d / "b.jpg"), ["-k", "1"], {"k": 1}), (str(d / "a.jpg"), ["--min", "0.9"], {"k": None, "min": "0.9"}),
             (str(d / "c.png"), ["-k", "3", "--min", "0.8"], {"k": 3, "min": 0.8}),
             (str(d / "turned.jpg"), ["--turned", "-k", "5"], {"k": 5, "turned": True})]
    for query, words, keywords in cases:
        p = run(env("CEDD_SEARCH_PROGRAM"), "query", index, query, *words, "--format", "jsonl", check=0)
        expected = jsonl(p.stdout)
        hits = ix.query(query, **keywords)
        assert hits == expected, (query, words)
        assert [h["rank"] for h in hits] == list(range(1, len(hits) + 1))
        for h in hits:
            assert f"{h['score']:.6f}" == f"{float(h['fraction']):.6f}"
    # By levels, as the command takes a descriptor line; an array as its levels.
    row = ix.levels[2]
    digits = text(row)
    p = run(env("CEDD_SEARCH_PROGRAM"), "query", index, digits, "-k", "3", "--format", "jsonl", check=0)
    assert ix.query(row, k=3) == jsonl(p.stdout) and ix.query(list(row), k=3) == jsonl(p.stdout)
    picture = scene(200, 240, 9)
    p = run(env("CEDD_SEARCH_PROGRAM"), "query", index, text(cedd.describe(picture)), "--format", "jsonl", check=0)
    assert ix.query(picture) == jsonl(p.stdout)
    # The text output's order and scores, the same.
    p = run(env("CEDD_SEARCH_PROGRAM"), "query", index, d / "a.jpg", "-k", "4", check=0)
    assert [tuple(line.split("\t")[:2]) for line in command_lines(p.stdout)[1:]] == \
        [(f"{h['score']:.6f}", h["path"]) for h in ix.query(str(d / "a.jpg"), k=4)]


@pytest.mark.parametrize("call, error", [
    (lambda ix: ix.query([8] * 144), "144 whole numbers 0..7"),
    (lambda ix: ix.query([1] * 143), "144 whole numbers 0..7"),
    (lambda ix: ix.query([1] * 144, k=0), "k must be"),
    (lambda ix: ix.query([1] * 144, k=None), "k=None needs a min"),
    (lambda ix: ix.query([1] * 144, min="1.5"), "min takes a decimal number above 0 and at most 1"),
    (lambda ix: ix.query([1] * 144, min=fractions.Fraction(1, 3)), "exact decimal"),
    (lambda ix: list(ix.duplicates(min="0")), "min takes a decimal number above 0 and at most 1"),
])
def test_query_and_duplicates_refuse_bad_arguments(collection, call, error):
    with pytest.raises(ValueError, match=re.escape(error)):
        call(cedd.Index(collection["index"]))


def test_duplicates_give_the_commands_pairs_and_groups(collection):
    index = collection["index"]
    ix = cedd.Index(index)
    for words, keywords in ((["--min", "0.95"], {}), (["--min", "0.9"], {"min": "0.9"}),
                            (["--min", "0.5"], {"min": 0.5}), (["--min", "0.5", "--groups"], {"min": "0.5", "groups": True}),
                            (["--min", "0.9", "--groups"], {"min": "0.9", "groups": True}),
                            (["--min", "0.8", "--turned"], {"min": "0.8", "turned": True}),
                            (["--min", "0.5", "--groups", "--keep", "newest,path"],
                             {"min": "0.5", "groups": True, "keep": "newest,path"}),
                            (["--min", "0.5", "--groups", "--no-confirm"], {"min": "0.5", "groups": True, "confirm": False})):
        p = run(env("CEDD_SEARCH_PROGRAM"), "duplicates", index, *words, "--format", "jsonl", check=0)
        expected = jsonl(p.stdout)
        got = list(ix.duplicates(**keywords))
        assert got == expected, words
        assert got, words
    pairs = list(ix.duplicates())   # the byte copy, at the default 0.95
    assert pairs[0]["class"] == "same-bytes" and pairs[0]["fraction"] == 1
    assert pairs[0]["a"]["hash"] == pairs[0]["b"]["hash"]
    assert list(ix.duplicates(min="0.5", memory="64M")) == list(ix.duplicates(min="0.5"))
    p = run(env("CEDD_SEARCH_PROGRAM"), "duplicates", index, "--memory", "1000", check=2)
    with pytest.raises(cedd.ResourceError) as e:
        ix.duplicates(memory=1000)
    assert str(e.value) == command_lines(p.stderr)[-1].split(": ", 1)[1]
    with pytest.raises(ValueError, match="memory takes a positive number of bytes"):
        ix.duplicates(memory="lots")


def test_a_damaged_index_is_reported_as_verify_reports_it(collection, tmp_path):
    path = tmp_path / "damaged.idx"
    data = bytearray(collection["index"].read_bytes())
    data[-3] ^= 0xFF   # in the roots' table, which opening does not read
    path.write_bytes(bytes(data))
    p = run(env("CEDD_SEARCH_PROGRAM"), "verify", path, check=2)
    reason = command_lines(p.stderr)[-1].split(": ", 2)[-1]
    ix = cedd.Index(path)
    with pytest.raises(cedd.IndexFileError) as e:
        ix.verify()
    assert e.value.reason == reason and e.value.path == str(path)
    with pytest.raises(cedd.IndexFileError) as e:
        list(ix.duplicates())
    assert e.value.reason == reason and e.value.path == str(path)
    cedd.Index(collection["index"]).verify()


def test_what_is_not_an_index_is_refused(tmp_path, samples):
    for path, reason in ((tmp_path / "missing.idx", "No such file or directory"),
                         (os.path.join(samples, "chelsea.bmp"), "not a cedd-search index")):
        with pytest.raises(cedd.IndexFileError) as e:
            cedd.Index(path)
        assert (e.value.path, e.value.reason) == (str(path), reason)
        assert str(e.value) == f"{path}: {reason}"


def test_the_module_says_what_it_is():
    assert re.fullmatch(r"\d+\.\d+\.\d+", cedd.__version__)
    assert isinstance(cedd.ENGINE_VERSION, int) and cedd.ENGINE_VERSION >= 1
    for name in ("describe", "describe_many", "Index"):
        assert getattr(cedd, name).__doc__
    assert "describe_many" in cedd.__doc__


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def test_an_index_of_another_engine_answers_levels_but_refuses_pictures(collection, tmp_path):
    path = tmp_path / "other.idx"
    data = bytearray(collection["index"].read_bytes())
    data[12:16] = (cedd.ENGINE_VERSION + 1).to_bytes(4, "little")
    crc_at = 32 + 24 * (5 if int.from_bytes(data[8:12], "little") == 1 else 9)   # after the section table
    data[crc_at:crc_at + 4] = crc32c(bytes(data[:crc_at])).to_bytes(4, "little")
    path.write_bytes(bytes(data))
    picture = collection["dir"] / "a.jpg"
    p = run(env("CEDD_SEARCH_PROGRAM"), "query", path, picture, check=2)
    reason = command_lines(p.stderr)[-1].split(": ", 2)[-1]
    ix = cedd.Index(path)
    assert ix.engine_version == cedd.ENGINE_VERSION + 1
    with pytest.raises(cedd.IndexFileError) as e:
        ix.query(picture)
    assert e.value.reason == reason
    assert ix.query(ix.levels[0], k=1)[0]["path"] == ix.paths[0]


# --- cedd.index --------------------------------------------------------------------------------

def test_index_call_writes_the_commands_index_and_counts(collection, tmp_path):
    d = collection["dir"]
    path = tmp_path / "module.idx"
    calls = []
    result = cedd.index(path, [d], progress=lambda done, total: calls.append((done, total)))
    reported = [line.split(": ", 1) for line in command_lines(collection["stderr"]) if not line.startswith("Images:")]
    assert result == {"new": 8, "updated": 0, "unchanged": 0, "removed": 0, "skipped": 1, "failed": 1,
                      "other": 1, "failures": [tuple(r) for r in reported]}
    assert path.read_bytes() == collection["index"].read_bytes()
    assert calls and calls[-1] == (10, 10) and calls == sorted(calls)
    again = cedd.index(path, d)
    assert (again["new"], again["unchanged"], again["skipped"], again["failed"]) == (0, 8, 1, 1)
    for bad in (0, "lots", -5):
        with pytest.raises(ValueError, match="memory"):
            cedd.index(path, d, memory=bad)


def test_index_call_refuses_as_the_command_does(collection, tmp_path):
    picture = collection["dir"] / "a.jpg"
    before = picture.read_bytes()
    p = run(env("CEDD_SEARCH_PROGRAM"), "index", picture, collection["dir"], check=2)
    with pytest.raises(cedd.RunError) as e:
        cedd.index(picture, collection["dir"])
    # The run's own words and the command's differ in their ends (the operands' order).
    said = f"{picture}: exists and is not an index, which no index replaces"
    assert command_lines(p.stderr)[-1].removeprefix("cedd-search: ").startswith(said)
    assert str(e.value).startswith(said)
    assert picture.read_bytes() == before


def test_ctrl_c_stops_an_index_run_leaving_the_index_as_it_was(tmp_path):
    pictures = tmp_path / "many"
    pictures.mkdir()
    (pictures / "0.bmp").write_bytes(bmp_bytes(scene(1200, 1600, 5)))
    for i in range(1, 3000):
        os.link(pictures / "0.bmp", pictures / f"{i}.bmp")
    path = tmp_path / "many.idx"
    cedd.index(path, [pictures / "0.bmp"])
    before = path.read_bytes()
    sent = sigint_after(0.3)
    with pytest.raises(KeyboardInterrupt):
        cedd.index(path, [pictures], workers=2)   # seconds of work, whatever the machine
    assert sent and time.monotonic() - sent[0] < 1.0
    assert path.read_bytes() == before
    done = cedd.index(path, [pictures])
    assert done["new"] + done["updated"] + done["unchanged"] == 3000 and len(cedd.Index(path)) == 3000
