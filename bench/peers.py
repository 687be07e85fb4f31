#!/usr/bin/env python3
"""kol against its peers: compression ratio and speeds of block-compressed 2-d arrays.

Same data, same block shape, zstd level 3 with byte shuffle, one thread everywhere:
  kol      kol.compact(x, params={'block_shape': B, 'compression_level': 3, 'filters': ['byte-shuffle']})
  blosc2   python-blosc2 NDArray: blocks = B, chunks = 4 x 4 blocks, Codec.ZSTD clevel 2, Filter.SHUFFLE,
           SplitMode.NEVER_SPLIT (one zstd frame per shuffled block, as kol), nthreads = 1; blosc2 hands
           zstd the level 2 * clevel - 1, so clevel 2 is zstd level 3 (its frames then match the limit's
           to within their header; clevel 3 would be zstd level 5)
  zarr     zarr 3 array in a memory store: chunks = B, codecs Shuffle + ZstdCodec(level=3), one worker;
           zarr skips chunks that hold only the fill value (0), as it does by default
  limit    the `zstandard` module alone on blocks byte-shuffled beforehand (no shuffle, no copies, no
           container): what any of them could reach at best. Its numpy() decompresses every frame
           straight into its own slot of one fresh output array (frame k at bytes k * B .. (k + 1) * B,
           blocks one after another rather than rows, through a stream reader's readinto over the
           whole frame, which zstd decodes in one pass): the least work that still lands every
           block's bytes in one array, as every library's numpy() must; its window decompresses the
           window's one frame.

Data (64 MiB each; --quick: 4 MiB): a smooth f64 field, a noisy int32 field, a mostly-zero f32 field.
Figures per data set, each printed for every library, with kol's ratio against the best peer,
against zarr and against the limit (above 1: kol is better/faster):
  ratio        uncompressed bytes / compressed bytes (kol: the archive's size; blosc2: cbytes; zarr: the
               bytes of its store; limit: the frames alone)
  compact      MB/s of uncompressed data compressed from a NumPy array
  numpy()      MB/s of a full decode into a new NumPy array
  window       µs for a 10x10 window of a fresh (never read) compressed array, median over windows in
               different blocks; before each timed window every library (the limit too) sweeps a
               64 MiB buffer, so all start from the same cold caches (making a fresh array from
               the file or a frame evicts them for some peers and not for others)
  write        MB/s (uncompressed) writing the compressed array to a file (compressed blocks copied)
  read         MB/s (uncompressed) reading that file back into memory
  read-mmap    µs to open that file memory-mapped (zarr: opening its directory store lazily)

Times are the best of --reps runs (window: the median); on a shared machine read the ratios. A feature
that a library (or this kol build) lacks prints "n/a".

Usage: python3 bench/peers.py [--quick] [--reps N] [--only NAME[,NAME]] [--figures F[,F]]
`make bench-peers` builds the wheel and runs this in .venv-bench (bench/requirements.txt).
"""
import argparse
import io
import mmap as mmap_module
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time
import traceback
import warnings

os.environ.setdefault("BLOSC_NTHREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np

from bench_common import best_seconds

MiB = 1 << 20
BLOCK = (64, 256)
FIGURES = ("ratio", "compact", "numpy", "window", "write", "read", "read-mmap")
LIBS = ("kol", "blosc2", "zarr", "limit")
NA = None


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


_EVICT = None


def evict_caches():
    """Writes and reads a 64 MiB buffer, so that what a timed call touches next comes from memory."""
    global _EVICT
    if _EVICT is None:
        _EVICT = np.zeros(64 * MiB // 8, dtype=np.int64)
    _EVICT += 1
    return int(_EVICT[::4096].sum())


best = best_seconds


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return time.perf_counter() - t0, r


# ---------------------------------------------------------------------------------------------
# Libraries. Each runner returns {figure: value}; a figure it cannot measure is absent (n/a).
# Times are seconds; "ratio" is a plain number.


class Runner:
    name = "?"

    def __init__(self, x, tmp, reps, wins, figures):
        self.x, self.tmp, self.reps, self.wins, self.figures = x, tmp, reps, wins, figures
        self.notes = []

    def measure(self, figure, fn):
        if figure not in self.figures:
            return NA
        try:
            return fn()
        except Exception as exc:
            self.notes.append(f"{self.name} {figure}: {type(exc).__name__}: {str(exc).splitlines()[0][:100]}")
            return NA

    def check(self, got, what):
        if not np.array_equal(got, self.x):
            raise AssertionError(f"{what} differs from the source")


class KolRunner(Runner):
    name = "kol"

    def __init__(self, kol, *a):
        super().__init__(*a)
        self.kol = kol
        self.params = {"block_shape": BLOCK, "compression_level": 3, "filters": ["byte-shuffle"]}
        self.path = os.path.join(self.tmp, "kol.kol")

    def compact(self):
        return self.kol.compact(self.x, params=self.params)

    def window(self, a, i, j):
        idx = (slice(i, i + 10), slice(j, j + 10))
        try:
            return a.numpy(idx)
        except TypeError:
            r = a[idx]
            return r.numpy() if hasattr(r, "numpy") else np.asarray(r)

    def run(self):
        kol, x, reps = self.kol, self.x, self.reps
        res = {}
        a = self.compact()
        self.check(a.numpy(), "kol numpy()")
        res["compact"] = self.measure("compact", lambda: best(self.compact, reps))
        res["numpy"] = self.measure("numpy", lambda: best(a.numpy, reps))

        def write():
            def once():
                if os.path.exists(self.path):
                    os.unlink(self.path)
                kol.write_array(a, self.path)
            return best(once, reps)

        res["write"] = self.measure("write", write)
        if not os.path.exists(self.path):
            try:
                kol.write_array(a, self.path)
            except Exception as exc:
                self.notes.append(f"kol write_array: {type(exc).__name__}: {exc}")
        have_file = os.path.exists(self.path)

        def ratio():
            size = compressed_size_of(a)
            if size is None:
                size = os.path.getsize(self.path)
            return x.nbytes / size

        res["ratio"] = self.measure("ratio", ratio)

        def read():
            t = best(lambda: kol.read_array(self.path), reps)
            self.check(kol.read_array(self.path).numpy(), "kol read_array")
            return t

        def read_mmap():
            t = best(lambda: kol.read_array(self.path, mmap=True), reps)
            self.check(kol.read_array(self.path, mmap=True).numpy(), "kol read_array(mmap=True)")
            return t

        if have_file:
            res["read"] = self.measure("read", read)
            res["read-mmap"] = self.measure("read-mmap", read_mmap)

        def window():
            ts = []
            for i, j in self.wins:
                fresh = kol.read_array(self.path) if have_file else self.compact()
                evict_caches()
                t, got = timed(lambda: self.window(fresh, i, j))
                if not np.array_equal(got, x[i:i + 10, j:j + 10]):
                    raise AssertionError("window differs")
                ts.append(t)
            return statistics.median(ts)

        res["window"] = self.measure("window", window)
        return res


def compressed_size_of(a):
    """The compressed bytes if the Array says; None makes the caller use the archive's size."""
    for attr in ("compressed_nbytes", "nbytes_compressed", "cbytes"):
        v = getattr(a, attr, None)
        if isinstance(v, int):
            return v
    return None


class Blosc2Runner(Runner):
    name = "blosc2"

    def __init__(self, blosc2, *a):
        super().__init__(*a)
        self.b = blosc2
        blosc2.set_nthreads(1)
        # clevel 2: blosc2 gives zstd the level 2 * clevel - 1 = 3.
        self.cparams = blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=2, filters=[blosc2.Filter.SHUFFLE],
                                      filters_meta=[0], nthreads=1, splitmode=blosc2.SplitMode.NEVER_SPLIT,
                                      typesize=self.x.dtype.itemsize)
        self.dparams = blosc2.DParams(nthreads=1)
        self.chunks = (min(self.x.shape[0], 4 * BLOCK[0]), min(self.x.shape[1], 4 * BLOCK[1]))
        self.path = os.path.join(self.tmp, "b2.b2nd")

    def compact(self):
        return self.b.asarray(self.x, chunks=self.chunks, blocks=BLOCK, cparams=self.cparams, dparams=self.dparams)

    def run(self):
        b, x, reps = self.b, self.x, self.reps
        res = {}
        a = self.compact()
        self.check(a[...], "blosc2 [...]")
        res["ratio"] = self.measure("ratio", lambda: x.nbytes / a.schunk.cbytes)
        res["compact"] = self.measure("compact", lambda: best(self.compact, reps))
        res["numpy"] = self.measure("numpy", lambda: best(lambda: a[...], reps))

        def write():
            def once():
                if os.path.exists(self.path):
                    os.unlink(self.path)
                b.save(a, self.path, contiguous=True)
            return best(once, reps)

        res["write"] = self.measure("write", write)
        if not os.path.exists(self.path):
            b.save(a, self.path, contiguous=True)

        def load():
            with open(self.path, "rb") as f:
                return b.ndarray_from_cframe(f.read(), copy=True)

        def read():
            t = best(load, reps)
            self.check(load()[...], "blosc2 read")
            return t

        def read_mmap():
            t = best(lambda: b.open(self.path, mode="r", mmap_mode="r"), reps)
            self.check(b.open(self.path, mode="r", mmap_mode="r")[...], "blosc2 mmap read")
            return t

        res["read"] = self.measure("read", read)
        res["read-mmap"] = self.measure("read-mmap", read_mmap)
        cframe = a.to_cframe()

        def window():
            ts = []
            for i, j in self.wins:
                fresh = b.ndarray_from_cframe(cframe, copy=True)
                evict_caches()
                t, got = timed(lambda: fresh[i:i + 10, j:j + 10])
                if not np.array_equal(got, x[i:i + 10, j:j + 10]):
                    raise AssertionError("window differs")
                ts.append(t)
            return statistics.median(ts)

        res["window"] = self.measure("window", window)
        return res


class ZarrRunner(Runner):
    name = "zarr"

    def __init__(self, zarr, *a):
        super().__init__(*a)
        self.z = zarr
        zarr.config.set({"threading.max_workers": 1, "async.concurrency": 1})
        warnings.filterwarnings("ignore", message="Numcodecs codecs are not in the Zarr")
        self.dir = os.path.join(self.tmp, "zarr")

    def compact(self):
        z = self.z
        store = z.storage.MemoryStore()
        arr = z.create_array(store=store, shape=self.x.shape, chunks=BLOCK, dtype=self.x.dtype, filters=None,
                             compressors=[z.codecs.Shuffle(elementsize=self.x.dtype.itemsize),
                                          z.codecs.ZstdCodec(level=3)],
                             fill_value=0)
        arr[...] = self.x
        return store, arr

    def store_dict(self, store):
        return store._store_dict

    def from_dict(self, d):
        store = self.z.storage.MemoryStore(store_dict=dict(d))
        return self.z.open_array(store=store, mode="r")

    def run(self):
        z, x, reps = self.z, self.x, self.reps
        res = {}
        store, arr = self.compact()
        self.check(arr[...], "zarr [...]")
        d = self.store_dict(store)
        res["ratio"] = self.measure("ratio", lambda: x.nbytes / sum(len(v) for v in d.values()))
        res["compact"] = self.measure("compact", lambda: best(self.compact, reps))
        res["numpy"] = self.measure("numpy", lambda: best(lambda: arr[...], reps))

        # The directory layout of a local store, written from the encoded chunks (no re-encoding).
        def write_dir():
            shutil.rmtree(self.dir, ignore_errors=True)
            for k, v in d.items():
                p = os.path.join(self.dir, k)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "wb") as f:
                    f.write(v.to_bytes())

        res["write"] = self.measure("write", lambda: best(write_dir, reps))
        if not os.path.isdir(self.dir):
            write_dir()

        def load():
            from zarr.core.buffer import default_buffer_prototype
            proto = default_buffer_prototype()
            loaded = {}
            for root, _, files in os.walk(self.dir):
                for fn in files:
                    p = os.path.join(root, fn)
                    with open(p, "rb") as f:
                        loaded[os.path.relpath(p, self.dir)] = proto.buffer.from_bytes(f.read())
            return self.from_dict(loaded)

        def read():
            t = best(load, reps)
            self.check(load()[...], "zarr read")
            return t

        def read_lazy():
            t = best(lambda: z.open_array(store=z.storage.LocalStore(self.dir, read_only=True), mode="r"), reps)
            self.check(z.open_array(store=z.storage.LocalStore(self.dir, read_only=True), mode="r")[...],
                       "zarr local read")
            return t

        res["read"] = self.measure("read", read)
        res["read-mmap"] = self.measure("read-mmap", read_lazy)

        def window():
            ts = []
            for i, j in self.wins:
                fresh = self.from_dict(d)
                evict_caches()
                t, got = timed(lambda: fresh[i:i + 10, j:j + 10])
                if not np.array_equal(got, x[i:i + 10, j:j + 10]):
                    raise AssertionError("window differs")
                ts.append(t)
            return statistics.median(ts)

        res["window"] = self.measure("window", window)
        return res


class LimitRunner(Runner):
    """zstd alone over the byte-shuffled blocks: no shuffle, no gather of blocks, no container."""
    name = "limit"

    def __init__(self, zstd, *a):
        super().__init__(*a)
        self.zstd = zstd
        self.path = os.path.join(self.tmp, "frames.bin")
        x = self.x
        isz = x.dtype.itemsize
        self.blocks = {}
        for bi in range(0, x.shape[0], BLOCK[0]):
            for bj in range(0, x.shape[1], BLOCK[1]):
                blk = np.ascontiguousarray(x[bi:bi + BLOCK[0], bj:bj + BLOCK[1]])
                self.blocks[(bi // BLOCK[0], bj // BLOCK[1])] = blk.view(np.uint8).reshape(-1, isz).T.tobytes()
        self.cctx = zstd.ZstdCompressor(level=3, threads=0, write_content_size=True)
        self.dctx = zstd.ZstdDecompressor()

    def run(self):
        x, reps = self.x, self.reps
        res = {}
        raw = list(self.blocks.values())
        frames = [self.cctx.compress(b) for b in raw]
        res["ratio"] = self.measure("ratio", lambda: x.nbytes / sum(len(f) for f in frames))
        res["compact"] = self.measure("compact", lambda: best(lambda: [self.cctx.compress(b) for b in raw], reps))
        block_bytes = BLOCK[0] * BLOCK[1] * x.dtype.itemsize

        def land():
            out = np.empty(len(frames) * block_bytes, dtype=np.uint8)
            view = memoryview(out)
            for k, f in enumerate(frames):
                # The whole frame as one input chunk: zstd decodes it in one pass into the slot.
                with self.dctx.stream_reader(f, read_size=len(f)) as r:
                    if r.readinto(view[k * block_bytes:(k + 1) * block_bytes]) != block_bytes:
                        raise AssertionError("limit frame decoded to the wrong size")
            return out

        def numpy_limit():
            got = land()
            if got.tobytes() != b"".join(raw):
                raise AssertionError("limit numpy() differs from the shuffled blocks")
            return best(land, reps)

        res["numpy"] = self.measure("numpy", numpy_limit)
        blob = b"".join(frames)

        def write():
            def once():
                with open(self.path, "wb") as f:
                    f.write(blob)
            return best(once, reps)

        def read():
            def once():
                with open(self.path, "rb") as f:
                    return f.read()
            return best(once, reps)

        def read_mmap():
            def once():
                with open(self.path, "rb") as f:
                    return mmap_module.mmap(f.fileno(), 0, access=mmap_module.ACCESS_READ)
            return best(once, reps)

        res["write"] = self.measure("write", write)
        res["read"] = self.measure("read", read)
        res["read-mmap"] = self.measure("read-mmap", read_mmap)
        keys = list(self.blocks)
        by_key = dict(zip(keys, frames))
        isz = x.dtype.itemsize

        def window():
            ts = []
            for i, j in self.wins:
                f = by_key[(i // BLOCK[0], j // BLOCK[1])]
                evict_caches()
                t, got = timed(lambda: self.dctx.decompress(f))
                if len(got) != BLOCK[0] * BLOCK[1] * isz:
                    raise AssertionError("limit window frame of the wrong size")
                ts.append(t)
            return statistics.median(ts)

        res["window"] = self.measure("window", window)
        return res


# ---------------------------------------------------------------------------------------------
# Report

UNIT = {"ratio": ("x", None), "compact": ("MB/s", "rate"), "numpy": ("MB/s", "rate"), "window": ("µs", "us"),
        "write": ("MB/s", "rate"), "read": ("MB/s", "rate"), "read-mmap": ("µs", "us")}


def show(value, kind, nbytes):
    if value is None:
        return "n/a"
    if kind is None:
        return f"{value:.2f}"
    if kind == "rate":
        return f"{nbytes / value / 1e6:.0f}"
    return f"{value * 1e6:.0f}"


def kol_vs(kol_v, other, kind):
    """Above 1: kol better (higher ratio, less time)."""
    if kol_v is None or other is None or other == 0 or kol_v == 0:
        return "n/a"
    return f"{(kol_v / other) if kind is None else (other / kol_v):.2f}"


def report(name, x, results, figures):
    print(f"\n{name}: shape {x.shape}, {x.dtype}, {x.nbytes / MiB:.0f} MiB, block {BLOCK}")
    head = (f"{'figure':<10} {'unit':>5}" + "".join(f" {lib:>9}" for lib in LIBS)
            + f" {'vs peer':>8} {'vs zarr':>8} {'vs limit':>8}")
    print(head)
    for fig in figures:
        unit, kind = UNIT[fig]
        vals = {lib: results.get(lib, {}).get(fig) for lib in LIBS}
        peers = [vals[p] for p in ("blosc2", "zarr") if vals[p] is not None]
        bestp = (max(peers) if kind is None else min(peers)) if peers else None
        row = f"{fig:<10} {unit:>5}" + "".join(f" {show(vals[lib], kind, x.nbytes):>9}" for lib in LIBS)
        row += (f" {kol_vs(vals['kol'], bestp, kind):>8} {kol_vs(vals['kol'], vals['zarr'], kind):>8}"
                f" {kol_vs(vals['kol'], vals['limit'], kind):>8}")
        print(row)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="4 MiB data sets, one repetition")
    ap.add_argument("--reps", type=int, default=None, help="repetitions per timing (best of)")
    ap.add_argument("--only", default="", help="comma-separated data sets: smooth-f64, noisy-i32, sparse-f32")
    ap.add_argument("--figures", default="", help="comma-separated figures: " + ", ".join(FIGURES))
    ap.add_argument("--libs", default="", help="comma-separated libraries: " + ", ".join(LIBS))
    args = ap.parse_args()
    reps = args.reps or (1 if args.quick else 3)
    figures = [f for f in FIGURES if not args.figures or f in args.figures.split(",")]
    libs = [l for l in LIBS if not args.libs or l in args.libs.split(",")]

    mods = {"kol": _import("kol"), "blosc2": _import("blosc2"), "zarr": _import("zarr"), "limit": _import("zstandard")}
    versions = ", ".join(f"{k if k != 'limit' else 'zstandard'} {getattr(m, '__version__', '?')}"
                         for k, m in mods.items() if m is not None)
    print(f"# numpy {np.__version__}, {versions}; one thread; best of {reps}")
    classes = {"kol": KolRunner, "blosc2": Blosc2Runner, "zarr": ZarrRunner, "limit": LimitRunner}
    notes = []
    for name, x in make_data(args.quick):
        if args.only and name not in args.only.split(","):
            continue
        wins = windows(x.shape, 9 if args.quick else 25, seed=len(name))
        results = {}
        with tempfile.TemporaryDirectory(prefix="kol-peers-") as tmp:
            for lib in libs:
                if mods[lib] is None:
                    continue
                try:
                    runner = classes[lib](mods[lib], x, tmp, reps, wins, figures)
                    results[lib] = runner.run()
                    notes += [f"{name}: {n}" for n in runner.notes]
                except Exception as exc:
                    notes.append(f"{name}: {lib}: {type(exc).__name__}: {str(exc).splitlines()[0][:120] if str(exc) else ''}")
                    if os.environ.get("KOL_PEERS_TRACE"):
                        traceback.print_exc()
        report(name, x, results, figures)
    if notes:
        print("\nnot measured:")
        for n in notes:
            print(f"  {n}")


if __name__ == "__main__":
    main()
