#!/usr/bin/env python3
"""kol against its peers: compression ratio and speeds of block-compressed 2-d arrays.

Same data, blocks of B = (64, 256) elements, each block byte-shuffled and compressed into one zstd
frame at zstd level 3, one thread everywhere. Contenders:
  kol      kol.compact(x, params={'block_shape': B, 'compression_level': 3, 'filters': ['byte-shuffle']})
  blosc2   python-blosc2 NDArray: blocks = B, chunks = 4 x 4 blocks, Codec.ZSTD with clevel 2,
           Filter.SHUFFLE, SplitMode.NEVER_SPLIT, nthreads = 1. blosc2 gives zstd the level
           2 * clevel - 1 for clevel 1..8 (clevel 9: level 22), so clevel 2 is zstd level 3; without
           NEVER_SPLIT its frames would hold one byte plane of a block each
  zarr     zarr 3 array in a memory store: chunks = B, codecs Shuffle + ZstdCodec(level=3) (numcodecs'
           zstd, which takes the level unchanged), one worker; zarr stores no chunk that holds only
           the fill value (0), as it does by default
  limit    the `zstandard` module alone, no un-shuffle: numpy() decompresses each pre-shuffled frame
           into its slot of one new buffer (frame k at bytes k * S .. (k + 1) * S, S the bytes of a
           block, blocks one after another rather than in rows; a stream reader's readinto over the
           whole frame, which zstd decodes in one pass); compact() compresses the pre-shuffled
           blocks; window decompresses the window's frame. The least work that lands every block's
           bytes in one buffer: a bound for every library's numpy()
  libzstd  the same as limit with the libzstd that kol links (through ctypes, one reused context):
           numpy() decompresses each frame into its slot of one new buffer; compact() compresses
           each pre-shuffled block into one preallocated buffer
  zstd+np  the whole job done with `zstandard` and NumPy, un-shuffle included: numpy() decompresses
           each frame into one reused scratch block, un-shuffles it there with NumPy (a byte
           transpose into a second scratch) and copies its rows into their place in a new array of
           the source's shape; compact() copies each block out byte-shuffled by NumPy and
           compresses it; window decompresses the frame and un-shuffles the 10x10 window's elements.
           NumPy's un-shuffle is a generic strided copy, not a tuned one: a reference, not a bound

Before timing, every contender's frames are checked and printed: each zstd frame is cut from the
contender's compressed bytes (kol: its archive; blosc2: its chunks; zarr: its chunk values), must
hold one whole block byte-shuffled, in block order, and must equal, byte for byte, the frame that a
zstd of the contender's own version makes at level 3 (kol: the libzstd loaded in this process;
blosc2: `zstandard`, when its zstd version is blosc2's; zarr: numcodecs.Zstd). The levels of 1..22
that give the first two frames' bytes are printed too.

Data (64 MiB each; --quick: 4 MiB): a smooth f64 field, a noisy int32 field, a mostly-zero f32 field.
With --table, three f64 sets that zstd decodes fast to slow instead: a sine of the element index
plus a little noise, np.sin(np.arange(n) * 1e-4) + 1e-6 * standard_normal(n), shape (2048, 4096);
the smooth field sin(y) cos(x) + 0.25 sin(3.1 x + 0.7 y), shape (2048, 4096); and a smooth field
plus noise (0.003 sd) rounded to 3 decimals, shape (4000, 4000) (--quick: 4 MiB each).
Figures per data set, each printed for every contender, with kol's ratio against the best peer,
zarr, the limit and zstd+np (above 1: kol is better/faster):
  ratio        uncompressed bytes / compressed bytes (kol: the archive's size; blosc2: cbytes; zarr: the
               bytes of its store; limit, zstd+np: the frames alone)
  compact      MB/s of uncompressed data compressed from a NumPy array
  numpy        MB/s of a full decode into a new NumPy array (limit: into a new buffer, still shuffled)
  window       µs for a 10x10 window of a fresh (never read) compressed array, median over windows in
               different blocks; each contender makes its fresh array (from the file or a frame),
               then sweeps a 64 MiB buffer, so all start from the same cold caches; untimed
  write        MB/s (uncompressed) writing the compressed array to a new file (compressed blocks
               copied; the previous file is removed untimed)
  read         MB/s (uncompressed) reading that file back into memory
  read-mmap    µs to open that file memory-mapped (zarr: opening its directory store lazily)

Timing: the contenders take turns. For each figure, each of --reps rounds times every contender
once, in an order rotated by one place per round (window: per window, rotated again per window),
so outside load falls on all of them alike (KOL_BENCH_CPU=1: each call's thread CPU time, not
the wall clock). Printed: the best round and the median round; for
window a round's value is its median over the windows. A feature that a contender (or this kol
build) lacks prints "n/a".

Usage: python3 bench/peers.py [--quick] [--table] [--reps N] [--only NAME[,NAME]] [--figures F[,F]] [--libs L[,L]]
`make bench-peers` builds the wheel and runs this in .venv-bench (bench/requirements.txt).
"""
import argparse
import ctypes
import io
import mmap as mmap_module
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import traceback
import warnings

from bench_common import BLOCK, KOL_PARAMS, LEVEL, blosc2_params, single_thread_env, smooth_field

single_thread_env()

import numpy as np

MiB = 1 << 20
FIGURES = ("ratio", "compact", "numpy", "window", "write", "read", "read-mmap")
LIBS = ("kol", "blosc2", "zarr", "limit", "libzstd", "zstd+np")
PEERS = ("blosc2", "zarr")
SEARCH_LEVELS = range(1, 23)


def describe(exc):
    text = str(exc)
    return f"{type(exc).__name__}: {text.splitlines()[0][:120] if text else ''}"


def _import(name):
    try:
        return __import__(name)
    except Exception as exc:  # a missing peer is reported, not fatal
        print(f"# {name}: not available ({type(exc).__name__}: {exc})")
        return None


# ---------------------------------------------------------------------------------------------
# Data


def make_data(quick):
    rows, cols = (512, 1024) if quick else (4096, 2048)
    rng = np.random.default_rng(12345)
    y = np.linspace(0.0, 6.0 * np.pi, rows)[:, None]
    x = np.linspace(0.0, 4.0 * np.pi, cols)[None, :]
    smooth = (np.sin(y) * np.cos(x) + 0.25 * np.sin(3.1 * x + 0.7 * y)).astype(np.float64)

    r4, c4 = (1024, 1024) if quick else (4096, 4096)
    yy = np.linspace(0.0, 4.0 * np.pi, r4)[:, None]
    xx = np.linspace(0.0, 4.0 * np.pi, c4)[None, :]
    trend = 20000.0 * np.sin(yy) * np.cos(xx)
    noisy = (trend + rng.normal(0.0, 300.0, size=(r4, c4))).astype(np.int32)

    sparse = np.zeros((r4, c4), dtype=np.float32)
    n = sparse.size // 100
    sparse.flat[rng.choice(sparse.size, size=n, replace=False)] = rng.standard_normal(n).astype(np.float32)
    return [("smooth-f64", smooth), ("noisy-i32", noisy), ("sparse-f32", sparse)]


def make_table_data(quick):
    """Three f64 sets that zstd decodes at very different speeds (see the module's docstring)."""
    rng = np.random.default_rng(35)
    rows, cols = (512, 1024) if quick else (2048, 4096)
    n = rows * cols
    sine = (np.sin(np.arange(n) * 1e-4) + 1e-6 * rng.standard_normal(n)).reshape(rows, cols)
    y = np.linspace(0.0, 6.0 * np.pi, rows)[:, None]
    x = np.linspace(0.0, 4.0 * np.pi, cols)[None, :]
    smooth = np.sin(y) * np.cos(x) + 0.25 * np.sin(3.1 * x + 0.7 * y)
    side = 724 if quick else 4000
    rounded = np.round(smooth_field((side, side)) + 0.003 * rng.standard_normal((side, side)), 3)
    return [("sine-noise-f64", sine), ("smooth-2d-f64", smooth), ("rounded-f64", rounded)]


def windows(shape, count, seed):
    """10x10 windows, each inside a different block (so a fresh array decodes exactly one block)."""
    rng = np.random.default_rng(seed)
    nbr, nbc = shape[0] // BLOCK[0], shape[1] // BLOCK[1]
    picks = rng.choice(nbr * nbc, size=min(count, nbr * nbc), replace=False)
    out = []
    for p in picks:
        br, bc = divmod(int(p), nbc)
        i = br * BLOCK[0] + int(rng.integers(0, BLOCK[0] - 10))
        j = bc * BLOCK[1] + int(rng.integers(0, BLOCK[1] - 10))
        out.append((i, j))
    return out


def shuffled(block):
    """The byte shuffle of one block: byte 0 of every element, then byte 1, ..."""
    block = np.ascontiguousarray(block)
    return block.view(np.uint8).reshape(-1, block.dtype.itemsize).T.tobytes()


class Data:
    """One data set and what every contender shares: its blocks (row-major), their byte shuffles."""

    def __init__(self, name, x, tmp, wins):
        self.name, self.x, self.tmp, self.wins = name, x, tmp, wins
        # Edge blocks are whole blocks whose elements past the array are zero, as kol stores them.
        self.grid = (-(-x.shape[0] // BLOCK[0]), -(-x.shape[1] // BLOCK[1]))
        self.origins = [(bi * BLOCK[0], bj * BLOCK[1]) for bi in range(self.grid[0]) for bj in range(self.grid[1])]
        padded = np.zeros((self.grid[0] * BLOCK[0], self.grid[1] * BLOCK[1]), dtype=x.dtype)
        padded[:x.shape[0], :x.shape[1]] = x
        self.raw = [shuffled(padded[i:i + BLOCK[0], j:j + BLOCK[1]]) for i, j in self.origins]
        self.block_bytes = BLOCK[0] * BLOCK[1] * x.dtype.itemsize

    def block_index(self, i, j):
        return (i // BLOCK[0]) * self.grid[1] + j // BLOCK[1]


_EVICT = None


def evict_caches():
    """Writes and reads a 64 MiB buffer, so that what a timed call touches next comes from memory."""
    global _EVICT
    if _EVICT is None:
        _EVICT = np.zeros(64 * MiB // 8, dtype=np.int64)
    _EVICT += 1
    return int(_EVICT[::4096].sum())


# ---------------------------------------------------------------------------------------------
# zstd frames: where they are in a contender's bytes, and which zstd made them


def _zstd_version(number):
    return f"{number // 10000}.{number // 100 % 100}.{number % 100}"


def frame_size(buf, off):
    """Length of the zstd frame at `off` (format of RFC 8878), or None if none is there."""
    n = len(buf)
    if n - off < 6 or buf[off:off + 4] != b"\x28\xb5\x2f\xfd":
        return None
    fhd = buf[off + 4]
    fcs_flag, single, has_checksum, dict_flag = fhd >> 6, (fhd >> 5) & 1, (fhd >> 2) & 1, fhd & 3
    if fhd & 0x08:  # reserved bit
        return None
    pos = off + 5 + (0 if single else 1) + (0, 1, 2, 4)[dict_flag]
    pos += (1 if single else 0, 2, 4, 8)[fcs_flag]
    while True:
        if n - pos < 3:
            return None
        header = int.from_bytes(buf[pos:pos + 3], "little")
        kind, size = (header >> 1) & 3, header >> 3
        if kind == 3:
            return None
        body = 1 if kind == 1 else size
        if n - pos - 3 < body:
            return None
        pos += 3 + body
        if header & 1:
            break
    if has_checksum:
        if n - pos < 4:
            return None
        pos += 4
    return pos - off


def frames_in(buf, dctx):
    """Every zstd frame in `buf` that decompresses, in order: [(frame bytes, content)]."""
    buf = bytes(buf)
    out, off = [], 0
    while True:
        k = buf.find(b"\x28\xb5\x2f\xfd", off)
        if k < 0:
            return out
        size = frame_size(buf, k)
        if size is None:
            off = k + 1
            continue
        frame = buf[k:k + size]
        try:
            content = dctx.decompress(frame)
        except Exception:
            off = k + 1
            continue
        out.append((frame, content))
        off = k + size


class Reference:
    """A zstd build that compresses one frame per call: frames with the content size, no checksum."""

    def __init__(self, label, compress):
        self.label, self.compress = label, compress


def libzstd_path():
    """The path of the libzstd that this process has loaded (kol's), or None."""
    with open("/proc/self/maps") as f:
        for line in f:
            if "libzstd" in line:
                return line.split()[-1]
    return None


def system_libzstd_reference():
    """The libzstd that this process has loaded (kol's), with its version and Debian package."""
    path = libzstd_path()
    if path is None:
        return None, "no shared libzstd loaded (kol links zstd statically)"
    lib = ctypes.CDLL(path)
    lib.ZSTD_versionString.restype = ctypes.c_char_p
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
    version = lib.ZSTD_versionString().decode()
    package = ""
    try:
        owner = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)], capture_output=True, text=True, check=True)
        name = owner.stdout.split(":")[0]
        pkg_version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True, text=True,
                                     check=True).stdout
        package = f", Debian {name} {pkg_version}"
    except Exception:
        pass

    def compress(data, level):
        cap = lib.ZSTD_compressBound(len(data))
        dst = ctypes.create_string_buffer(cap)
        n = lib.ZSTD_compress(dst, cap, data, len(data), level)
        if lib.ZSTD_isError(n):
            raise RuntimeError("ZSTD_compress failed")
        return dst.raw[:n]

    return Reference(f"libzstd {version}", compress), f"libzstd {version} ({os.path.realpath(path)}{package})"


def check_frames(data, found, ref, dctx):
    """One line on a contender's frames. `found`: per block, its frame or None (no frame stored)."""
    missing = sum(f is None for f in found)
    present = [(k, f) for k, f in enumerate(found) if f is not None]
    for k, f in present:
        if dctx.decompress(f) != data.raw[k]:
            return f"frame of block {k} is not that block byte-shuffled"
    text = f"one frame per block ({len(present)}/{len(found)}), each its block byte-shuffled"
    if missing:
        text += f", {missing} blocks store none"
    if present:
        text += f"; {_frame_flags(present[0][1])}"
    if ref is None:
        return text + "; no zstd of its version here to compare its bytes with"
    same = sum(ref.compress(data.raw[k], LEVEL) == f for k, f in present)
    levels = None
    for k, f in present[:2]:
        hits = {lv for lv in SEARCH_LEVELS if ref.compress(data.raw[k], lv) == f}
        levels = hits if levels is None else levels & hits
    shown = ", ".join(map(str, sorted(levels or ()))) or "none"
    return (text + f"; bytes equal to {ref.label} level {LEVEL}: {same}/{len(present)}; levels of "
            f"{SEARCH_LEVELS.start}..{SEARCH_LEVELS.stop - 1} that give the first two frames: {shown}")


def _frame_flags(frame):
    fhd = frame[4]
    return ("content size" if (fhd >> 6 or fhd & 0x20) else "no content size") + (
        ", checksum" if fhd & 0x04 else ", no checksum")


# ---------------------------------------------------------------------------------------------
# Contenders. Each prepares its compressed array once (checked against the source), then hands out
# timed calls: op(figure) -> (setup, fn), setup untimed before each timed fn, or None (n/a);
# window_op(i, j) likewise, fn returning the window.


class Contender:
    name = "?"

    def __init__(self, data):
        self.data, self.x = data, data.x
        self.ratio = None

    def check(self, got, what):
        if not np.array_equal(got, self.x):
            raise AssertionError(f"{what} differs from the source")

    def check_window(self, got, i, j):
        if not np.array_equal(got, self.x[i:i + 10, j:j + 10]):
            raise AssertionError("window differs from the source")

    def op(self, figure):
        return None

    def window_op(self, i, j):
        return None

    def frames(self, dctx):
        """Per block (row-major), its zstd frame or None, cut from this contender's compressed bytes."""
        return None

    def reference(self):
        return None


def cold_window(make_fresh, i, j):
    """Untimed: a fresh array from `make_fresh`, then the cache sweep; timed: its 10x10 window."""
    box = {}

    def setup():
        box["a"] = make_fresh()
        evict_caches()

    return setup, lambda: box["a"][i:i + 10, j:j + 10]


def _remover(path):
    def remove():
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.unlink(path)
    return remove


class KolContender(Contender):
    name = "kol"

    def __init__(self, kol, data, refs):
        super().__init__(data)
        self.kol, self.refs = kol, refs
        self.params = KOL_PARAMS
        self.path = os.path.join(data.tmp, "kol.kol")
        self.a = self.compact()
        self.check(self.a.numpy(), "kol numpy()")
        kol.write_array(self.a, self.path)
        self.check(kol.read_array(self.path).numpy(), "kol read_array")
        self.check(kol.read_array(self.path, mmap=True).numpy(), "kol read_array(mmap=True)")
        self.ratio = self.x.nbytes / os.path.getsize(self.path)

    def compact(self):
        return self.kol.compact(self.x, params=self.params)

    def op(self, figure):
        kol, a, path = self.kol, self.a, self.path
        return {
            "compact": (None, self.compact),
            "numpy": (None, a.numpy),
            "write": (_remover(path), lambda: kol.write_array(a, path)),
            "read": (None, lambda: kol.read_array(path)),
            "read-mmap": (None, lambda: kol.read_array(path, mmap=True)),
        }.get(figure)

    def window_op(self, i, j):
        return cold_window(lambda: self.kol.read_array(self.path), i, j)

    def frames(self, dctx):
        buf = io.BytesIO()
        self.kol.write_array(self.a, buf)
        found = [f for f, _ in frames_in(buf.getvalue(), dctx)]
        if len(found) != len(self.data.raw):
            raise AssertionError(f"{len(found)} frames in the archive for {len(self.data.raw)} blocks")
        return found

    def reference(self):
        return self.refs.get("kol")


class Blosc2Contender(Contender):
    name = "blosc2"

    def __init__(self, blosc2, data, refs):
        super().__init__(data)
        self.b, self.refs = blosc2, refs
        self.cparams, self.dparams = blosc2_params(blosc2, self.x.dtype.itemsize)
        self.chunks = (min(self.x.shape[0], 4 * BLOCK[0]), min(self.x.shape[1], 4 * BLOCK[1]))
        if self.x.shape[0] % self.chunks[0] or self.x.shape[1] % self.chunks[1]:
            raise ValueError("the data's shape must be a multiple of the chunk shape")
        self.path = os.path.join(data.tmp, "b2.b2nd")
        self.a = self.compact()
        self.check(self.a[...], "blosc2 [...]")
        self.ratio = self.x.nbytes / self.a.schunk.cbytes
        blosc2.save(self.a, self.path, contiguous=True)
        self.check(self.load()[...], "blosc2 read")
        self.check(self.open_mmap()[...], "blosc2 mmap read")
        self.cframe = self.a.to_cframe()

    def compact(self):
        return self.b.asarray(self.x, chunks=self.chunks, blocks=BLOCK, cparams=self.cparams, dparams=self.dparams)

    def load(self):
        with open(self.path, "rb") as f:
            return self.b.ndarray_from_cframe(f.read(), copy=True)

    def open_mmap(self):
        return self.b.open(self.path, mode="r", mmap_mode="r")

    def op(self, figure):
        b, a, path = self.b, self.a, self.path
        return {
            "compact": (None, self.compact),
            "numpy": (None, lambda: a[...]),
            "write": (_remover(path), lambda: b.save(a, path, contiguous=True)),
            "read": (None, self.load),
            "read-mmap": (None, self.open_mmap),
        }.get(figure)

    def window_op(self, i, j):
        return cold_window(lambda: self.b.ndarray_from_cframe(self.cframe, copy=True), i, j)

    def frames(self, dctx):
        """Chunks are row-major over the chunk grid, blocks row-major inside a chunk."""
        data, per = self.data, (self.chunks[0] // BLOCK[0], self.chunks[1] // BLOCK[1])
        found = [None] * len(data.raw)
        nchunk_cols = self.x.shape[1] // self.chunks[1]
        for c in range(self.a.schunk.nchunks):
            cr, cc = divmod(c, nchunk_cols)
            expected = [(cr * per[0] + i) * data.grid[1] + cc * per[1] + j
                        for i in range(per[0]) for j in range(per[1])]
            pos = 0
            for frame, content in frames_in(self.a.schunk.get_chunk(c), dctx):
                # A block that blosc2 stores another way has no frame: skip to the block that matches.
                while pos < len(expected) and data.raw[expected[pos]] != content:
                    pos += 1
                if pos == len(expected):
                    raise AssertionError(f"chunk {c}: a frame that holds none of its blocks, or out of order")
                found[expected[pos]] = frame
                pos += 1
        return found

    def reference(self):
        return self.refs.get("blosc2")


class ZarrContender(Contender):
    name = "zarr"

    def __init__(self, zarr, data, refs):
        super().__init__(data)
        self.z, self.refs = zarr, refs
        zarr.config.set({"threading.max_workers": 1, "async.concurrency": 1})
        warnings.filterwarnings("ignore", message="Numcodecs codecs are not in the Zarr")
        self.dir = os.path.join(data.tmp, "zarr")
        self.store, self.arr = self.compact()
        self.check(self.arr[...], "zarr [...]")
        self.d = dict(self.store._store_dict)
        self.ratio = self.x.nbytes / sum(len(v) for v in self.d.values())
        self.write_dir()
        self.check(self.load()[...], "zarr read")
        self.check(self.open_lazy()[...], "zarr local read")

    def compact(self):
        z = self.z
        store = z.storage.MemoryStore()
        arr = z.create_array(store=store, shape=self.x.shape, chunks=BLOCK, dtype=self.x.dtype, filters=None,
                             compressors=[z.codecs.Shuffle(elementsize=self.x.dtype.itemsize),
                                          z.codecs.ZstdCodec(level=LEVEL)],
                             fill_value=0)
        arr[...] = self.x
        return store, arr

    def from_dict(self, d):
        store = self.z.storage.MemoryStore(store_dict=dict(d))
        return self.z.open_array(store=store, mode="r")

    def write_dir(self):
        """The directory layout of a local store, written from the encoded chunks (no re-encoding)."""
        for k, v in self.d.items():
            p = os.path.join(self.dir, k)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(v.to_bytes())

    def load(self):
        from zarr.core.buffer import default_buffer_prototype
        proto = default_buffer_prototype()
        loaded = {}
        for root, _, files in os.walk(self.dir):
            for fn in files:
                p = os.path.join(root, fn)
                with open(p, "rb") as f:
                    loaded[os.path.relpath(p, self.dir)] = proto.buffer.from_bytes(f.read())
        return self.from_dict(loaded)

    def open_lazy(self):
        return self.z.open_array(store=self.z.storage.LocalStore(self.dir, read_only=True), mode="r")

    def op(self, figure):
        arr = self.arr
        return {
            "compact": (None, self.compact),
            "numpy": (None, lambda: arr[...]),
            "write": (_remover(self.dir), self.write_dir),
            "read": (None, self.load),
            "read-mmap": (None, self.open_lazy),
        }.get(figure)

    def window_op(self, i, j):
        return cold_window(lambda: self.from_dict(self.d), i, j)

    def frames(self, dctx):
        found = []
        for bi, bj in ((k // self.data.grid[1], k % self.data.grid[1]) for k in range(len(self.data.raw))):
            v = self.d.get(f"c/{bi}/{bj}")
            if v is None:
                found.append(None)
                continue
            v = v.to_bytes()
            if frame_size(v, 0) != len(v):
                raise AssertionError(f"chunk c/{bi}/{bj} is not one zstd frame")
            found.append(v)
        return found

    def reference(self):
        return self.refs.get("zarr")


class LimitContender(Contender):
    """zstandard alone over the pre-shuffled blocks: no un-shuffle, no placement in rows, no container."""
    name = "limit"
    file_name = "frames.bin"

    def __init__(self, zstd, data, refs):
        super().__init__(data)
        self.refs = refs
        self.path = os.path.join(data.tmp, self.file_name)
        self.cctx = zstd.ZstdCompressor(level=LEVEL, threads=0, write_content_size=True)
        self.dctx = zstd.ZstdDecompressor()
        self.frames_ = self.compact()
        self.ratio = self.x.nbytes / sum(len(f) for f in self.frames_)
        self.blob = b"".join(self.frames_)
        if self.land().tobytes() != b"".join(data.raw):
            raise AssertionError("limit numpy() differs from the shuffled blocks")
        self.write()

    def compact(self):
        return [self.cctx.compress(b) for b in self.data.raw]

    def land(self):
        size = self.data.block_bytes
        out = np.empty(len(self.frames_) * size, dtype=np.uint8)
        view = memoryview(out)
        for k, f in enumerate(self.frames_):
            # The whole frame as one input chunk: zstd decodes it in one pass into the slot.
            with self.dctx.stream_reader(f, read_size=len(f)) as r:
                if r.readinto(view[k * size:(k + 1) * size]) != size:
                    raise AssertionError("limit frame decoded to the wrong size")
        return out

    def write(self):
        with open(self.path, "wb") as f:
            f.write(self.blob)

    def read(self):
        with open(self.path, "rb") as f:
            return f.read()

    def open_mmap(self):
        with open(self.path, "rb") as f:
            return mmap_module.mmap(f.fileno(), 0, access=mmap_module.ACCESS_READ)

    def op(self, figure):
        return {
            "compact": (None, self.compact),
            "numpy": (None, self.land),
            "write": (_remover(self.path), self.write),
            "read": (None, self.read),
            "read-mmap": (None, self.open_mmap),
        }.get(figure)

    def window_op(self, i, j):
        f = self.frames_[self.data.block_index(i, j)]
        return evict_caches, lambda: self.dctx.decompress(f)

    def check_window(self, got, i, j):
        if got != self.data.raw[self.data.block_index(i, j)]:
            raise AssertionError("limit window frame differs from the shuffled block")

    def frames(self, dctx):
        return list(self.frames_)

    def reference(self):
        return self.refs.get("zstandard")


class LibzstdContender(Contender):
    """The limit with kol's own libzstd: the same frames, decompressed into the slots of one buffer."""
    name = "libzstd"

    def __init__(self, kol, data, refs):
        super().__init__(data)
        self.refs = refs
        lib = ctypes.CDLL(libzstd_path())
        lib.ZSTD_createDCtx.restype = ctypes.c_void_p
        lib.ZSTD_createCCtx.restype = ctypes.c_void_p
        lib.ZSTD_decompressDCtx.restype = ctypes.c_size_t
        lib.ZSTD_decompressDCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                            ctypes.c_size_t]
        lib.ZSTD_compressCCtx.restype = ctypes.c_size_t
        lib.ZSTD_compressCCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                          ctypes.c_size_t, ctypes.c_int]
        lib.ZSTD_compressBound.restype = ctypes.c_size_t
        lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        self.lib, self.dctx, self.cctx = lib, lib.ZSTD_createDCtx(), lib.ZSTD_createCCtx()
        self.bound = lib.ZSTD_compressBound(data.block_bytes)
        self.frames_ = self.compact_frames()
        self.ratio = self.x.nbytes / sum(len(f) for f in self.frames_)
        if self.land().tobytes() != b"".join(data.raw):
            raise AssertionError("libzstd numpy() differs from the shuffled blocks")

    def compact_into(self):
        """Every block compressed into one preallocated buffer; returns it and the frame sizes."""
        out = np.empty(len(self.data.raw) * self.bound, dtype=np.uint8)
        base, sizes = out.ctypes.data, []
        off = 0
        for b in self.data.raw:
            n = self.lib.ZSTD_compressCCtx(self.cctx, base + off, self.bound, b, len(b), LEVEL)
            if self.lib.ZSTD_isError(n):
                raise RuntimeError("ZSTD_compressCCtx failed")
            sizes.append(n)
            off += n
        return out, sizes

    def compact_frames(self):
        out, sizes = self.compact_into()
        raw, frames, off = out.tobytes(), [], 0
        for n in sizes:
            frames.append(raw[off:off + n])
            off += n
        return frames

    def land(self):
        size = self.data.block_bytes
        out = np.empty(len(self.frames_) * size, dtype=np.uint8)
        base = out.ctypes.data
        for k, f in enumerate(self.frames_):
            if self.lib.ZSTD_decompressDCtx(self.dctx, base + k * size, size, f, len(f)) != size:
                raise AssertionError("libzstd frame decoded to the wrong size")
        return out

    def op(self, figure):
        return {"compact": (None, self.compact_into), "numpy": (None, self.land)}.get(figure)

    def window_op(self, i, j):
        return None

    def frames(self, dctx):
        return list(self.frames_)

    def reference(self):
        return self.refs.get("kol")


class ZstdNumpyContender(LimitContender):
    """zstandard plus NumPy's un-shuffle: the whole job of compact() and numpy() with standard tools."""
    name = "zstd+np"
    file_name = "frames-np.bin"

    def __init__(self, zstd, data, refs):
        isz = data.x.dtype.itemsize
        n = BLOCK[0] * BLOCK[1]
        self.scratch = np.empty(n * isz, dtype=np.uint8)          # a block as zstd holds it: shuffled
        self.planes = self.scratch.reshape(isz, n)                   # byte plane b of every element
        self.elements = np.empty((n, isz), dtype=np.uint8)           # the block un-shuffled
        self.rows = self.elements.reshape(BLOCK[0], BLOCK[1] * isz)
        super().__init__(zstd, data, refs)
        self.check(self.numpy(), "zstd+np numpy()")
        if self.compact() != self.frames_:
            raise AssertionError("zstd+np compact() differs from the limit's frames")

    def compact(self):
        cctx, planes, x = self.cctx, self.planes.reshape(-1, BLOCK[0], BLOCK[1]), self.x
        isz = x.dtype.itemsize
        out = []
        for i, j in self.data.origins:
            block = x[i:i + BLOCK[0], j:j + BLOCK[1]].view(np.uint8).reshape(BLOCK[0], BLOCK[1], isz)
            np.copyto(planes, block.transpose(2, 0, 1))
            out.append(cctx.compress(self.scratch))
        return out

    def numpy(self):
        x = self.x
        isz = x.dtype.itemsize
        out = np.empty_like(x)
        out_bytes = out.view(np.uint8).reshape(x.shape[0], x.shape[1] * isz)
        view = memoryview(self.scratch)
        for f, (i, j) in zip(self.frames_, self.data.origins):
            with self.dctx.stream_reader(f, read_size=len(f)) as r:
                if r.readinto(view) != len(view):
                    raise AssertionError("zstd+np frame decoded to the wrong size")
            np.copyto(self.elements, self.planes.T)
            out_bytes[i:i + BLOCK[0], j * isz:(j + BLOCK[1]) * isz] = self.rows
        return out

    def op(self, figure):
        return {"compact": (None, self.compact), "numpy": (None, self.numpy)}.get(figure)

    def window_op(self, i, j):
        f = self.frames_[self.data.block_index(i, j)]
        x = self.x
        isz = x.dtype.itemsize
        bi, bj = i % BLOCK[0], j % BLOCK[1]

        def window():
            planes = np.frombuffer(self.dctx.decompress(f), dtype=np.uint8).reshape(isz, BLOCK[0], BLOCK[1])
            return np.ascontiguousarray(planes[:, bi:bi + 10, bj:bj + 10].transpose(1, 2, 0)).view(x.dtype)[..., 0]

        return evict_caches, window

    def check_window(self, got, i, j):
        Contender.check_window(self, got, i, j)


# ---------------------------------------------------------------------------------------------
# Timing


# With KOL_BENCH_CPU set, the calling thread's CPU time, which outside load on a shared machine
# disturbs far less than the wall clock (every contender runs on this thread alone).
CLOCK = time.thread_time if os.environ.get("KOL_BENCH_CPU") else time.perf_counter


def rotated(items, by):
    if not items:
        return items
    by %= len(items)
    return items[by:] + items[:by]


def time_figure(figure, contenders, reps, notes):
    """{name: [seconds per round]}: every round times each contender once, in rotated order."""
    if not contenders:
        return {}
    data = contenders[0].data
    samples = {c.name: [] for c in contenders}
    if figure == "window":
        active = [c for c in contenders if c.window_op(*data.wins[0]) is not None]
    else:
        active = [c for c in contenders if c.op(figure) is not None]

    def timed(c, setup, fn, check):
        try:
            if setup is not None:
                setup()
            t0 = CLOCK()
            got = fn()
            t = CLOCK() - t0
            if check is not None:
                check(got)
            return t
        except Exception as exc:
            notes.append(f"{data.name}: {c.name} {figure}: {describe(exc)}")
            if os.environ.get("KOL_PEERS_TRACE"):
                traceback.print_exc()
            active.remove(c)
            samples[c.name] = []
            return None

    for rep in range(reps):
        order = rotated(list(active), rep)
        if figure == "window":
            per = {c.name: [] for c in order}
            for w, (i, j) in enumerate(data.wins):
                for c in rotated(order, w):
                    if c not in active:
                        continue
                    setup, fn = c.window_op(i, j)
                    t = timed(c, setup, fn, lambda got, c=c: c.check_window(got, i, j))
                    if t is not None:
                        per[c.name].append(t)
            for c in active:
                samples[c.name].append(statistics.median(per[c.name]))
        else:
            for c in order:
                setup, fn = c.op(figure)
                t = timed(c, setup, fn, None)
                if t is not None:
                    samples[c.name].append(t)
    return {name: s for name, s in samples.items() if s}


# ---------------------------------------------------------------------------------------------
# Report

UNIT = {"ratio": ("x", None), "compact": ("MB/s", "rate"), "numpy": ("MB/s", "rate"), "window": ("µs", "us"),
        "write": ("MB/s", "rate"), "read": ("MB/s", "rate"), "read-mmap": ("µs", "us")}
VERSUS = (("vs peer", PEERS), ("vs zarr", ("zarr",)), ("vs limit", ("limit",)), ("vs libzstd", ("libzstd",)),
          ("vs zstd+np", ("zstd+np",)))


def show(value, kind, nbytes):
    if value is None:
        return "n/a"
    if kind is None:
        return f"{value:.2f}"
    if kind == "rate":
        return f"{nbytes / value / 1e6:.0f}"
    return f"{value * 1e6:.0f}"


def kol_vs(kol_v, others, kind):
    """Above 1: kol better (higher ratio, less time), against the best of `others`."""
    others = [o for o in others if o is not None and o != 0]
    if kol_v is None or kol_v == 0 or not others:
        return "n/a"
    other = max(others) if kind is None else min(others)
    return f"{(kol_v / other) if kind is None else (other / kol_v):.2f}"


def report(data, libs, ratios, timings, figures, reps):
    x = data.x
    print(f"\n{data.name}: shape {x.shape}, {x.dtype}, {x.nbytes / MiB:.0f} MiB, block {BLOCK}; "
          f"best and median of {reps} interleaved rounds")
    head = (f"{'figure':<10} {'unit':>4} {'':>4}" + "".join(f" {lib:>8}" for lib in libs)
            + "".join(f" {v:>10}" for v, _ in VERSUS))
    print(head)
    for fig in figures:
        unit, kind = UNIT[fig]
        if fig == "ratio":
            rows = [("", {lib: ratios.get(lib) for lib in libs})]
        else:
            t = timings.get(fig, {})
            rows = [("best", {lib: min(t[lib]) if lib in t else None for lib in libs}),
                    ("med", {lib: statistics.median(t[lib]) if lib in t else None for lib in libs})]
        for k, (stat, vals) in enumerate(rows):
            row = f"{fig if k == 0 else '':<10} {unit:>4} {stat:>4}"
            row += "".join(f" {show(vals[lib], kind, x.nbytes):>8}" for lib in libs)
            row += "".join(f" {kol_vs(vals.get('kol'), [vals.get(o) for o in who], kind):>10}" for _, who in VERSUS)
            print(row)


CLASSES = {"kol": KolContender, "blosc2": Blosc2Contender, "zarr": ZarrContender, "limit": LimitContender,
           "libzstd": LibzstdContender, "zstd+np": ZstdNumpyContender}
MODULES = {"kol": "kol", "blosc2": "blosc2", "zarr": "zarr", "limit": "zstandard", "libzstd": "kol",
           "zstd+np": "zstandard"}


def references(mods):
    """A zstd of each contender's own version, to compare its frames with; and the version lines."""
    refs, lines = {}, []
    zstd = mods.get("zstandard")
    zstd_version = ".".join(map(str, zstd.ZSTD_VERSION)) if zstd is not None else None
    if zstd is not None:
        def zstandard_compress(data, level):
            return zstd.ZstdCompressor(level=level, write_content_size=True).compress(data)
        refs["zstandard"] = Reference(f"zstandard's zstd {zstd_version}", zstandard_compress)
        lines.append(f"zstandard {zstd.__version__}: bundled zstd {zstd_version}")
    if mods.get("kol") is not None:
        try:
            ref, line = system_libzstd_reference()
            refs["kol"] = ref
            lines.append(f"kol {mods['kol'].__version__}: links {line}")
        except Exception as exc:
            lines.append(f"kol {mods['kol'].__version__}: its zstd not found ({type(exc).__name__}: {exc})")
    b = mods.get("blosc2")
    if b is not None:
        version = b.clib_info(b.Codec.ZSTD)[1].decode()
        lines.append(f"blosc2 {b.__version__} (C-Blosc2 {b.blosclib_version.split()[0]}): bundled zstd {version}")
        if version == zstd_version:
            refs["blosc2"] = refs["zstandard"]
    if mods.get("zarr") is not None:
        try:
            import numcodecs
            import numcodecs.zstd
            version = _zstd_version(numcodecs.zstd.VERSION_NUMBER)
            lines.append(f"zarr {mods['zarr'].__version__}, numcodecs {numcodecs.__version__}: bundled zstd {version}")

            def numcodecs_compress(data, level):
                return bytes(numcodecs.Zstd(level=level).encode(data))
            refs["zarr"] = Reference(f"numcodecs.Zstd (zstd {version})", numcodecs_compress)
        except Exception as exc:
            lines.append(f"zarr {mods['zarr'].__version__}: numcodecs' zstd not found ({type(exc).__name__})")
    return refs, lines


def load_average():
    return f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())} on {os.cpu_count()} cores"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="4 MiB data sets, 3 rounds")
    ap.add_argument("--table", action="store_true", help="the three f64 sets from fast to slow decoding")
    ap.add_argument("--reps", type=int, default=None, help="rounds per figure (default 7; --quick: 3)")
    ap.add_argument("--only", default="", help="comma-separated data sets: smooth-f64, noisy-i32, sparse-f32")
    ap.add_argument("--figures", default="", help="comma-separated figures: " + ", ".join(FIGURES))
    ap.add_argument("--libs", default="", help="comma-separated contenders: " + ", ".join(LIBS))
    args = ap.parse_args()
    reps = args.reps or (3 if args.quick else 7)
    figures = [f for f in FIGURES if not args.figures or f in args.figures.split(",")]
    wanted = [lib for lib in LIBS if not args.libs or lib in args.libs.split(",")]

    mods = {name: _import(name) for name in ("kol", "blosc2", "zarr", "zstandard")}
    libs = [lib for lib in wanted if mods[MODULES[lib]] is not None]
    refs, version_lines = references(mods)
    print(f"# numpy {np.__version__}; one thread; zstd level {LEVEL}; {reps} interleaved rounds per figure; "
          f"{load_average()}")
    for line in version_lines:
        print(f"# {line}")
    notes = []
    dctx = mods["zstandard"].ZstdDecompressor() if mods["zstandard"] is not None else None
    for name, x in (make_table_data if args.table else make_data)(args.quick):
        if args.only and name not in args.only.split(","):
            continue
        wins = windows(x.shape, 9 if args.quick else 25, seed=len(name))
        with tempfile.TemporaryDirectory(prefix="kol-peers-") as tmp:
            data = Data(name, x, tmp, wins)
            contenders = []
            for lib in libs:
                try:
                    contenders.append(CLASSES[lib](mods[MODULES[lib]], data, refs))
                except Exception as exc:
                    notes.append(f"{name}: {lib}: {describe(exc)}")
                    if os.environ.get("KOL_PEERS_TRACE"):
                        traceback.print_exc()
            print(f"\n{name}: zstd frames")
            for c in contenders:
                if dctx is None:
                    break
                try:
                    found = c.frames(dctx)
                    line = check_frames(data, found, c.reference(), dctx) if found is not None else "n/a"
                except Exception as exc:
                    line = f"frame check failed ({describe(exc)})"
                print(f"  {c.name:<8} {line}")
            timings = {fig: time_figure(fig, contenders, reps, notes) for fig in figures if fig != "ratio"}
            report(data, libs, {c.name: c.ratio for c in contenders}, timings, figures, reps)
    print(f"\n# at the end: {load_average()}")
    if notes:
        print("\nnot measured:")
        for n in notes:
            print(f"  {n}")


if __name__ == "__main__":
    main()
