"""The CEDD descriptor engine of cedd and cedd-search, from Python.

A descriptor is 144 levels (0..7, one uint8 each) describing a picture's colours and
textures; two descriptors are compared by their Tanimoto score (1 for equal ones). This
module runs the very engine and index code the programs run, so its results are theirs:

    describe(picture)             the levels of one picture (path, file bytes or RGB array)
    describe_many(pictures)       the same for many, on every core
    Index(path)                   an index made by `cedd-search index`, mapped read-only:
                                  levels, paths, sizes, ..., query, duplicates, verify
    index(index_path, paths)      brings an index up to date, as `cedd-search index` does

Every call releases the GIL while the engine works, may be made from several threads at
once, and stops within a second at Ctrl-C (KeyboardInterrupt). Failures raise subclasses
of cedd.Error carrying the programs' own reasons.
"""

import collections.abc
import fractions
import json
import os

import numpy as np

from . import _cedd

__version__ = _cedd.__version__
#: The version of the descriptor chain; an index records the one that made its levels.
ENGINE_VERSION = _cedd.ENGINE_VERSION
#: What `--max-pixels` defaults to: a picture whose header claims more is refused.
DEFAULT_MAX_PIXELS = 400_000_000

__all__ = [
    "describe", "describe_many", "Index", "index", "Error", "PictureError", "TooSmallError",
    "TooLargeError", "ResourceError", "EngineError", "IndexFileError", "RunError",
    "ENGINE_VERSION", "DEFAULT_MAX_PIXELS", "__version__",
]


class Error(Exception):
    """A failure of the engine or of an index; ``reason`` is the programs' text for it and
    ``path`` what it concerns (None when nothing has a name)."""

    def __init__(self, reason, path=None):
        super().__init__(reason, path)
        self.reason = reason
        self.path = path

    def __str__(self):
        return self.reason if self.path is None else f"{os.fspath(self.path)}: {self.reason}"


class PictureError(Error):
    """A picture that cannot be read: not a picture, cut short, unreadable."""


class TooSmallError(PictureError):
    """A picture narrower or lower than 80 pixels, which has no descriptor."""


class TooLargeError(PictureError):
    """A picture over max_pixels, over the memory budget, or more than a descriptor can sum."""


class ResourceError(Error):
    """The machine ran short (memory, file descriptors); a smaller call may succeed."""


class EngineError(Error):
    """The descriptor engine itself failed."""


class IndexFileError(Error):
    """An index that cannot be opened or is damaged."""


class RunError(Error):
    """An index run that changed nothing (what `cedd-search index` ends with status 2)."""


_ERRORS = {c.__name__: c for c in (PictureError, TooSmallError, TooLargeError, ResourceError,
                                    EngineError, IndexFileError, RunError)}


def _item(picture):
    """The engine's form of one picture, or a TypeError/ValueError naming what was given."""
    if isinstance(picture, (str, os.PathLike)):
        return (0, os.fsencode(picture))
    if isinstance(picture, (bytes, bytearray)):
        return (1, picture)
    if isinstance(picture, memoryview):
        if not picture.c_contiguous:
            raise ValueError("a memoryview of a picture file must be contiguous")
        return (1, picture.cast("B"))
    if isinstance(picture, np.ndarray):
        if picture.dtype != np.uint8 or picture.ndim != 3 or picture.shape[2] not in (3, 4):
            raise ValueError(
                "a picture array must be H x W x 3 (or x 4) of uint8 in RGB order, not one of shape "
                f"{picture.shape} and dtype {picture.dtype}")
        if picture.shape[0] >= 2**32 or picture.shape[1] >= 2**32:
            raise ValueError(f"a picture array of shape {picture.shape} is too large")
        return (2, picture[:, :, :3])
    raise TypeError("a picture is a path, the bytes of a picture file or a NumPy array, not "
                    f"{type(picture).__name__}")


def _label(picture, i):
    if isinstance(picture, (str, os.PathLike)):
        return os.fspath(picture)
    return None


def _workers(workers):
    if workers is None:
        return 0
    if not isinstance(workers, int) or isinstance(workers, bool) or workers < 1:
        raise ValueError(f"workers must be a whole number of at least 1, not {workers!r}")
    return workers


def _max_pixels(max_pixels):
    if not isinstance(max_pixels, int) or isinstance(max_pixels, bool) or not 0 < max_pixels < 2**64:
        raise ValueError(f"max_pixels must be a whole number above 0, not {max_pixels!r}")
    return max_pixels


def describe(picture, *, max_pixels=DEFAULT_MAX_PIXELS):
    """The 144 levels (a uint8 array) of one picture.

    picture: a path (JPEG, PNG or BMP, as `cedd-search index` reads them, EXIF orientation
    applied), the bytes of such a file, or a NumPy array H x W x 3 of uint8 in RGB order (any
    strides; H x W x 4 uses the first three channels). A picture of H x W pixels has the
    descriptor `cedd-search` gives its file, and `cedd` gives a 24-bit BMP of it.

    Raises TooSmallError (narrower or lower than 80 pixels), TooLargeError (over max_pixels,
    or more than the memory budget), PictureError (cannot be read), with the programs'
    reasons; ValueError or TypeError for something that is not a picture.
    """
    item = _item(picture)
    levels, errors = _cedd.describe_many([item], 1, _max_pixels(max_pixels))
    if errors[0] is not None:
        kind, reason = errors[0]
        raise _ERRORS[kind](reason, _label(picture, 0))
    return levels[0].copy()


def describe_many(pictures, workers=None, *, max_pixels=DEFAULT_MAX_PIXELS):
    """describe() over a sequence of pictures, on every core (or `workers` threads).

    Returns (levels, errors): levels an N x 144 uint8 array (zeros where a picture failed),
    errors a list of N entries, None where the picture was described and otherwise the
    cedd.Error that describe() would have raised for it.
    """
    pictures = list(pictures)
    items = [_item(p) for p in pictures]
    levels, errors = _cedd.describe_many(items, _workers(workers), _max_pixels(max_pixels))
    return levels, [None if e is None else _ERRORS[e[0]](e[1], _label(p, i))
                    for i, (p, e) in enumerate(zip(pictures, errors))]


def _threshold(value, name="min"):
    """An exact decimal text for a threshold: a float by its shortest repr, a Fraction only
    when it is a finite decimal."""
    if isinstance(value, bool) or not isinstance(value, (str, int, float, fractions.Fraction)) and \
            type(value).__name__ != "Decimal":
        raise ValueError(f"{name} must be a number above 0 and at most 1, not {value!r}")
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, fractions.Fraction):
        d, twos, fives = value.denominator, 0, 0
        while d % 2 == 0:
            d, twos = d // 2, twos + 1
        while d % 5 == 0:
            d, fives = d // 5, fives + 1
        if d != 1:
            raise ValueError(f"{name} must be an exact decimal, not {value}")
        digits = max(twos, fives)
        text = str(value.numerator * 10**digits // value.denominator).rjust(digits + 1, "0")
        return f"{text[:-digits]}.{text[-digits:]}" if digits else text
    return str(value)


def _record(line):
    record = json.loads(line)
    for r in [record] + record.get("members", []):
        if "fraction" in r:
            r["fraction"] = fractions.Fraction(r["fraction"])
    return record


class _Paths(collections.abc.Sequence):
    """The paths of an index, in its (byte) order, read from the mapping when asked for."""

    def __init__(self, ix, decode):
        self._ix = ix
        self._decode = decode

    def __len__(self):
        return len(self._ix)

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self[j] for j in range(*i.indices(len(self)))]
        p = self._ix.path(i.__index__())
        return os.fsdecode(p) if self._decode else p

    def __contains__(self, path):
        if not isinstance(path, (str, bytes)):
            return False
        return self._ix.find(os.fsencode(path)) >= 0

    def index(self, path, start=0, stop=None):
        i = self._ix.find(os.fsencode(path)) if isinstance(path, (str, bytes)) else -1
        if i < 0 or i < start or (stop is not None and i >= stop):
            raise ValueError(f"{path!r} is not in the index")
        return i

    def count(self, path):
        return 1 if path in self else 0

    def __repr__(self):
        return f"<{len(self)} paths of an index>"


class Index:
    """An index made by `cedd-search index`, opened read-only through a memory map.

    Opening reads only the header, whatever the index's size. ``levels`` is an N x 144 uint8
    view of the mapped levels (no copy) and ``sizes``, ``mtimes`` (ns since the epoch),
    ``widths``, ``heights`` strided views of the mapped entries (0 for imported entries);
    each view keeps the mapping alive after the Index is gone, and stays what it was when the
    index is replaced by a run (which renames a new file over it). A file cut short in place
    under a live view ends the process with SIGBUS when the lost part is read: only the
    programs' own writes (which never do that) should touch an index.
    ``paths`` and ``paths_bytes`` are sequences decoded on access, str by os.fsdecode's rules
    (bytes that are not UTF-8 become surrogate escapes; os.fsencode gives them back).
    """

    def __init__(self, path):
        self.path = os.fspath(path)
        try:
            self._ix = _cedd.Index(os.fsencode(path))
        except Error as e:
            raise type(e)(e.reason, self.path) from None

    def __len__(self):
        return len(self._ix)

    def __repr__(self):
        return f"cedd.Index({self.path!r}, {len(self)} entries)"

    @property
    def levels(self):
        """N x 144 uint8, read-only, the mapped levels themselves."""
        return self._ix.levels

    @property
    def paths(self):
        """The entries' paths as str (os.fsdecode), decoded when asked for."""
        return _Paths(self._ix, True)

    @property
    def paths_bytes(self):
        """The entries' paths as the bytes the index holds."""
        return _Paths(self._ix, False)

    @property
    def sizes(self):
        """File sizes in bytes (uint64 view)."""
        return self._ix.field("size")

    @property
    def mtimes(self):
        """Modification times, nanoseconds since the epoch (int64 view)."""
        return self._ix.field("mtime")

    @property
    def widths(self):
        """Widths of the pictures as shown (uint32 view)."""
        return self._ix.field("width")

    @property
    def heights(self):
        """Heights of the pictures as shown (uint32 view)."""
        return self._ix.field("height")

    @property
    def engine_version(self):
        """The version of the descriptor chain that made the levels."""
        return self._ix.engine_version

    def _records(self, call, *args):
        """The call run now; its JSON lines read as dicts when iterated, each fraction a
        fractions.Fraction."""
        try:
            out = call(*args)
        except Error as e:
            raise type(e)(e.reason, self.path) from None
        return (_record(line) for line in out.splitlines())

    def query(self, q, k=10, min=None, *, turned=False, workers=None, max_pixels=DEFAULT_MAX_PIXELS):
        """The entries most like q, best first: the hits of `cedd-search query INDEX Q -k K
        [--min T] [--turned]`, in its order, each the dict of its `--format jsonl` line: query,
        rank (from 1), score (a float equal to the six printed decimals), fraction (the exact
        score, a fractions.Fraction), exchange, and the entry's path, paths, width, height, size,
        mtime (ns), device, inode, hash, root (None where the entry lacks one).

        q: 144 levels (an array or sequence of whole numbers 0..7), or a picture as describe()
        takes it (described here, with max_pixels, by the engine that made the index; its
        "query" is the path given, or the levels' 144 digits for an array or bytes).
        k: at most this many hits (None: no limit, with min); min: only hits scoring at least
        this exact decimal (a str such as "0.95", or a float read as its shortest repr).
        """
        if isinstance(q, np.ndarray) and q.shape == (144,) or isinstance(q, (list, tuple)):
            levels = np.asarray(q)
            if levels.shape != (144,) or not np.issubdtype(levels.dtype, np.integer) or \
                    levels.size and (levels.min() < 0 or levels.max() > 7):
                raise ValueError("query levels must be 144 whole numbers 0..7")
            label = None
        else:
            # A picture described now has this engine's levels, which another engine's cannot be
            # compared with (the query command refuses such an index the same way).
            other = self._ix.other_engine
            if other:
                raise IndexFileError(f"{other}: a picture cannot be compared with them; index the pictures again "
                                     "into a new index", self.path)
            levels, label = describe(q, max_pixels=max_pixels), _label(q, 0)
        digits = "".join(str(int(v)) for v in levels)
        if k is None:
            if min is None:
                raise ValueError("k=None needs a min")
        elif not isinstance(k, int) or isinstance(k, bool) or k < 1:
            raise ValueError(f"k must be a whole number of at least 1, not {k!r}")
        threshold = None if min is None else _threshold(min)
        hits = list(self._records(self._ix.query, digits, k, threshold, bool(turned), _workers(workers)))
        if label is not None:
            for hit in hits:
                hit["query"] = label
        return hits

    def duplicates(self, min=0.95, groups=False, *, turned=False, memory=None, keep=None, confirm=None,
                   across=False, references=(), workers=None):
        """Every pair of entries scoring at least min, as `cedd-search duplicates INDEX --min T`
        finds them, as an iterator of the dicts of its `--format jsonl` lines: pairs {score,
        fraction, class, exchange, a, b} (a and b members: path, paths, width, height, size,
        mtime, device, inode, hash, root), best first; with groups=True the groups {group,
        members}, each member with its score, class, exchange and keep (the keeper first).
        fraction is a fractions.Fraction.

        The command's options as keywords: turned (--turned), memory (--memory: bytes the
        search may hold, a number or a str such as "512M"; pairs beyond it go to scratch
        files), keep (--keep RULE[,RULE...]), confirm (--confirm / --no-confirm; None: the
        command's default), across (--across), references (--reference PATH...). The whole
        index is verified first (IndexFileError when damaged); errors are raised at the call,
        the records come as iterated.
        """
        return self._records(self._ix.duplicates, _threshold(min), bool(groups), bool(turned),
                             None if memory is None else str(memory), keep, confirm, bool(across),
                             [os.fsdecode(r) for r in references], _workers(workers))

    def verify(self):
        """Reads and checks the whole index (every section's CRC, the tables, levels 0..7,
        norms, path order); raises IndexFileError saying what is wrong."""
        try:
            self._ix.verify()
        except Error as e:
            raise type(e)(e.reason, self.path) from None


def _amount(value, name):
    """Bytes as the programs take them: a whole number, or a str such as "512M"."""
    if value is None:
        return None
    if isinstance(value, int) and not isinstance(value, bool) and value > 0:
        return value
    if isinstance(value, str):
        digits = value.rstrip("KMGTkmgt")
        scale = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}.get(value[len(digits):].upper())
        if digits.isdigit() and scale and int(digits) > 0:
            return int(digits) * scale
    raise ValueError(f"{name} takes a positive number of bytes (or a str with K, M, G or T), not {value!r}")


def index(index_path, paths, *, exclude=(), workers=None, memory=None, max_pixels=DEFAULT_MAX_PIXELS,
          progress=None):
    """Brings the index at index_path up to date with the pictures under paths, as
    `cedd-search index INDEX PATH... [--exclude GLOB]...` does: incremental (unchanged files
    keep their entries), locked against other runs, and written atomically.

    Returns a dict of the summary's counts (new, updated, unchanged, removed, skipped,
    failed, other: files that are not pictures) with "failures": (path, reason) pairs for
    each file skipped or not described.
    progress, if given, is called as progress(done, total) while pictures are described, at
    most ten times a second. A run that changes nothing (the command's exit status 2: locked,
    a damaged index, a bad path) raises RunError with its reason; Ctrl-C stops the run as it
    stops the command (the index unchanged, the pictures described so far kept in its journal
    for the next run) and raises KeyboardInterrupt. Nothing is printed: the run's reasons
    come back in the result or the exception.
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable as progress(done, total)")
    status, counts, failures, lines = _cedd.index(
        os.fsencode(index_path), [os.fsencode(p) for p in paths], [os.fsencode(e) for e in exclude],
        _workers(workers), _amount(memory, "memory"), _max_pixels(max_pixels), progress)
    if status not in (0, 1):
        reason = lines[-1] if lines else "the run changed nothing"
        reason = reason[len("cedd-search: "):] if reason.startswith("cedd-search: ") else reason
        raise RunError(reason)
    counts["failures"] = [(os.fsdecode(p), r) for p, r in failures]
    return counts
