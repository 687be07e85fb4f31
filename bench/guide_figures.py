"""The figures that docs/guide.md quotes, and a run of each of its code examples.

Run by hand, with kol installed (after `make install-venv`):

    .venv/bin/python bench/guide_figures.py [--only examples,blocks,floats,clim,files,dask,threads]

The dask/xarray section needs dask and xarray in the interpreter that runs it (install them in a
scratch environment beside the kol wheel); it is skipped where they are missing.

Times are CPU seconds of this process (time.process_time; kol starts no threads of its own and
NumPy runs on one), the best of a few repeats, except for the thread section, which needs the wall
clock (time.perf_counter) to show a speed-up. On a shared machine read the ratios, not the
absolute times.
"""
import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import io
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import kol

N = 4000  # the 2-D fields are N x N float32 (61 MiB)
MIB = 2**20


def best(clock, fn, reps):
    """The least time of `reps` calls of fn by `clock`, in seconds."""
    least = float("inf")
    for _ in range(reps):
        t0 = clock()
        fn()
        least = min(least, clock() - t0)
    return least


def cpu(fn, reps=3):
    """Best CPU time of `reps` calls of fn, in seconds."""
    return best(time.process_time, fn, reps)


def wall(fn, reps=3):
    return best(time.perf_counter, fn, reps)


def stored_bytes(a, params=None):
    """The size of the array's archive: what it takes compressed."""
    buf = io.BytesIO()
    kol.write_array(a, buf, params=params)
    return len(buf.getvalue())


def smooth_field(n=N, seed=0):
    """A smooth f32 field (a temperature-like map in degrees), no noise."""
    y = np.linspace(0.0, 1.0, n, dtype=np.float32)[:, None]
    x = np.linspace(0.0, 1.0, n, dtype=np.float32)[None, :]
    f = (15.0 + 10.0 * np.sin(2 * np.pi * (1.5 * x + 0.5 * y)) * np.cos(2 * np.pi * y)
         + 3.0 * np.exp(-((x - 0.3) ** 2 + (y - 0.6) ** 2) / 0.02))
    return f.astype(np.float32)


def noisy_field(n=N, seed=0):
    """The smooth field plus sensor noise of standard deviation 0.05."""
    rng = np.random.default_rng(seed)
    return (smooth_field(n) + rng.normal(0.0, 0.05, size=(n, n)).astype(np.float32)).astype(np.float32)


def header(title):
    print(f"\n== {title}")


# 1. Blocks for the reads you make -----------------------------------------------------------------

def blocks():
    header("1. blocks: 4000 x 4000 f32 noisy field, CPU ms per read")
    x = noisy_field()
    rng = np.random.default_rng(1)
    corners = [(int(i), int(j)) for i, j in rng.integers(0, N - 100, size=(200, 2))]
    rows = [int(i) for i in rng.integers(0, N, size=50)]
    cols = [int(j) for j in rng.integers(0, N, size=10)]
    layouts = {
        "default": None,
        "(1, 4000) strips": {"block_shape": (1, N)},
        "(64, 256)": {"block_shape": (64, 256)},
        "(256, 256) tiles": {"block_shape": (256, 256)},
    }
    print(f"{'blocks':18} {'ratio':>6} {'compact':>8} {'100x100':>8} {'row':>7} {'column':>8} {'whole':>7}")
    for name, params in layouts.items():
        t_compact = cpu(lambda: kol.compact(x, params=params), reps=2)
        a = kol.compact(x, params=params)
        assert np.array_equal(a[123:223, 456:556], x[123:223, 456:556])
        assert np.array_equal(a[:, 7], x[:, 7]) and np.array_equal(a[7], x[7])
        ratio = x.nbytes / stored_bytes(a)
        # Each window, row and column is at another place, so none reuses another's blocks.
        t_win = cpu(lambda: [a[i:i + 100, j:j + 100] for i, j in corners], reps=2) / len(corners)
        t_row = cpu(lambda: [a[i] for i in rows], reps=2) / len(rows)
        t_col = cpu(lambda: [a[:, j] for j in cols], reps=2) / len(cols)
        t_all = cpu(a.numpy, reps=2)
        print(f"{name:18} {ratio:6.2f} {t_compact * 1e3:8.0f} {t_win * 1e3:8.3f} {t_row * 1e3:7.3f} "
              f"{t_col * 1e3:8.2f} {t_all * 1e3:7.0f}")
    t_np = cpu(lambda: [x[i:i + 100, j:j + 100].copy() for i, j in corners]) / len(corners)
    print(f"NumPy in memory: 100x100 window copy {t_np * 1e3:.4f} ms")


# 2. Compressing floats ------------------------------------------------------------------------------

def floats():
    header("2. floats: 4000 x 4000 f32, ratio = raw bytes / archive bytes")
    fields = {"smooth": smooth_field(), "noisy": noisy_field()}
    rng = np.random.default_rng(2)
    fields["random normal"] = rng.normal(size=(N, N)).astype(np.float32)
    for name, x in fields.items():
        a = kol.compact(x)
        byte = stored_bytes(a)
        bit = stored_bytes(kol.compact(x, params={"filters": ["bit-shuffle"]}))
        print(f"{name:14} byte shuffle {x.nbytes / byte:5.2f}x   bit shuffle {x.nbytes / bit:5.2f}x")

    header("2b. quantising: kol.round(a * 64) / 64, then compact (noisy field)")
    x = fields["noisy"]
    a = kol.compact(x)
    for scale in (16, 64, 256, 1024):
        q = kol.compact(kol.round(a * scale) / scale)
        qb = kol.compact(kol.round(a * scale) / scale, params={"filters": ["bit-shuffle"]})
        err = float(np.abs(q.numpy() - x).max())
        print(f"step 1/{scale:<5} max error {err:.5f} (bound {0.5 / scale:.5f})   "
              f"byte shuffle {x.nbytes / stored_bytes(q):5.2f}x   bit shuffle {x.nbytes / stored_bytes(qb):5.2f}x")

    header("2c. shuffle filters and levels (noisy field, and quantised to 1/64): ratio, compact ms, numpy() ms")
    q64 = (np.round(x * 64) / 64).astype(np.float32)
    for name, data in (("noisy", x), ("quantised 1/64", q64)):
        for filt in ("byte-shuffle", "bit-shuffle"):
            for level in (1, 3, 9, 19):
                params = {"filters": [filt], "compression_level": level}
                t_c = cpu(lambda: kol.compact(data, params=params), reps=1 if level >= 19 else 2)
                c = kol.compact(data, params=params)
                t_r = cpu(c.numpy, reps=3)
                print(f"{name:15} {filt:13} level {level:2}: {data.nbytes / stored_bytes(c):5.2f}x  "
                      f"compact {t_c * 1e3:6.0f} ms  numpy() {t_r * 1e3:5.0f} ms")


# 3. Materialising a shared intermediate --------------------------------------------------------------

def clim():
    header("3. climatology: a of (100, 1000, 1000) f32, clim = a.mean(dim=0), ten slabs a[i:i+10] - clim")
    rng = np.random.default_rng(3)
    base = smooth_field(1000)
    stack = np.empty((100, 1000, 1000), dtype=np.float32)
    for t in range(100):
        stack[t] = base + np.float32(np.sin(t / 10)) + rng.normal(0, 0.05, (1000, 1000)).astype(np.float32)
    a = kol.compact(stack)
    del stack
    k = 10

    def slabs(c):
        return [(a[i:i + k] - c).numpy() for i in range(0, a.shape[0], k)]

    t_read = cpu(a.numpy, reps=2)
    t_lazy = cpu(lambda: slabs(a.mean(dim=0)), reps=1)
    t_plain = cpu(lambda: slabs(a.mean(dim=0).plain()), reps=2)
    t_compact = cpu(lambda: slabs(kol.compact(a.mean(dim=0))), reps=2)
    t_mean = cpu(lambda: a.mean(dim=0).plain(), reps=2)
    lazy, plain = slabs(a.mean(dim=0)), slabs(a.mean(dim=0).plain())
    assert all(np.array_equal(p, q) for p, q in zip(lazy, plain))
    print(f"one whole read a.numpy(): {t_read:.2f} s CPU; clim.plain() alone: {t_mean:.2f} s")
    print(f"ten slabs, clim lazy:            {t_lazy:.2f} s  ({t_lazy / t_read:.1f} whole reads)")
    print(f"ten slabs, clim = clim.plain():  {t_plain:.2f} s  ({t_plain / t_read:.1f} whole reads)")
    print(f"ten slabs, clim = kol.compact(): {t_compact:.2f} s  ({t_compact / t_read:.1f} whole reads)")


# 4. Several arrays in one file; memory maps ----------------------------------------------------------

def files():
    header("4. several arrays in one file, and memory-mapped reads")
    x = noisy_field()
    with tempfile.TemporaryDirectory(prefix="kol-guide-") as tmp:
        path = Path(tmp) / "fields.kol"
        arrays = {"temperature": kol.compact(x), "anomaly": kol.compact(x - x.mean()),
                  "mask": kol.asarray(x > 15.0)}
        index = {}
        for name, arr in arrays.items():
            start = path.stat().st_size if path.exists() else 0
            kol.write_array(arr, path, append=True)
            index[name] = (start, path.stat().st_size - start)
        print("index (offset, len):", index)
        for name, (offset, length) in index.items():
            back = kol.read_array(path, offset=offset, len=length)
            assert np.array_equal(back.numpy(), arrays[name].numpy()), name
            m = kol.read_array(path, offset=offset, len=length, mmap=True)
            assert np.array_equal(m.numpy(), arrays[name].numpy()), name
        off, ln = index["temperature"]
        t_open_read = cpu(lambda: kol.read_array(path, offset=off, len=ln), reps=5)
        t_open_map = cpu(lambda: kol.read_array(path, offset=off, len=ln, mmap=True), reps=20)
        mem = kol.read_array(path, offset=off, len=ln)
        rng = np.random.default_rng(4)
        corners = [(int(i), int(j)) for i, j in rng.integers(0, N - 100, size=(200, 2))]
        mapped = kol.read_array(path, offset=off, len=ln, mmap=True)
        first = cpu(lambda: [mapped[i:i + 100, j:j + 100] for i, j in corners], reps=1) / len(corners)
        t_win_map = cpu(lambda: [mapped[i:i + 100, j:j + 100] for i, j in corners]) / len(corners)
        t_win_mem = cpu(lambda: [mem[i:i + 100, j:j + 100] for i, j in corners]) / len(corners)
        print(f"open {ln / MIB:.1f} MiB archive: read into memory {t_open_read * 1e3:.1f} ms, "
              f"mmap {t_open_map * 1e3:.3f} ms")
        print(f"100x100 window: in memory {t_win_mem * 1e3:.3f} ms, mapped {t_win_map * 1e3:.3f} ms "
              f"(pages already cached by the system; first touch of the pages {first * 1e3:.3f} ms)")
        print(f"whole read: in memory {cpu(mem.numpy) * 1e3:.0f} ms, mapped {cpu(mapped.numpy) * 1e3:.0f} ms")
    mapped_file_rules()


_TRUNCATE_CHILD = r"""
import os, sys, numpy as np, kol
path = sys.argv[1]
m = kol.read_array(path, mmap=True)
m[0:10, 0:10]
os.truncate(path, 100)
m[2000:2010, 100:110]
print("read after truncation survived")
"""

_REWRITE_CHILD = r"""
import sys, numpy as np, kol
path, other = sys.argv[1], sys.argv[2]
m = kol.read_array(path, mmap=True)
before = m[0:4, 0:4].copy()
data = open(other, "rb").read()
with open(path, "r+b") as f:   # the same length, rewritten in place
    f.write(data)
after = m[0:4, 0:4]
print("changed" if not np.array_equal(before, after) else "unchanged")
"""


def mapped_file_rules():
    """A mapped file that is truncated kills the reader with SIGBUS; rewritten in place, its values
    change under the array without an error."""
    with tempfile.TemporaryDirectory(prefix="kol-guide-") as tmp:
        p, q = Path(tmp) / "a.kol", Path(tmp) / "b.kol"
        rng = np.random.default_rng(5)
        # Random 32-bit integers do not compress: both archives have the same layout and length.
        kol.write_array(kol.compact(noisy_field()), p)
        r = subprocess.run([sys.executable, "-c", _TRUNCATE_CHILD, str(p)], capture_output=True, text=True)
        print(f"truncated while mapped: exit code {r.returncode} (-7 is SIGBUS) {r.stdout.strip()}")
        p.unlink()
        kol.write_array(kol.compact(rng.integers(0, 2**31, (512, 512), dtype=np.int32)), q)
        kol.write_array(kol.compact(rng.integers(0, 2**31, (512, 512), dtype=np.int32)), p)
        same = p.stat().st_size == q.stat().st_size
        r = subprocess.run([sys.executable, "-c", _REWRITE_CHILD, str(p), str(q)], capture_output=True, text=True)
        print(f"rewritten in place while mapped (same length: {same}): exit code {r.returncode}, values "
              f"{r.stdout.strip()} {r.stderr.strip()[-200:]}")


# 5. dask and xarray ---------------------------------------------------------------------------------

def dask_xarray():
    header("5. dask and xarray (single-threaded scheduler unless said)")
    try:
        import dask
        import dask.array as da
        import xarray as xr
    except ImportError as e:
        print(f"skipped: {e}")
        return
    print(f"dask {dask.__version__}, xarray {xr.__version__}")
    x = noisy_field()
    a = kol.compact(x, params={"block_shape": (256, 256)})

    d = da.from_array(a, chunks=(1024, 1024))          # chunks: whole numbers of blocks
    t_mean = cpu(lambda: d.mean(axis=0).compute(scheduler="synchronous"))
    t_kol = cpu(lambda: a.mean(dim=0).numpy())
    t_np = cpu(lambda: x.mean(axis=0))
    assert np.allclose(d.mean(axis=0).compute(scheduler="synchronous"), x.mean(axis=0), rtol=1e-5)
    print(f"column means: dask over kol {t_mean * 1e3:.0f} ms, kol alone {t_kol * 1e3:.0f} ms, "
          f"NumPy in memory {t_np * 1e3:.0f} ms")
    t_threads = wall(lambda: d.mean(axis=0).compute(scheduler="threads", num_workers=4))
    t_sync = wall(lambda: d.mean(axis=0).compute(scheduler="synchronous"))
    print(f"wall clock, column means: synchronous {t_sync * 1e3:.0f} ms, threads(4) {t_threads * 1e3:.0f} ms")

    off = da.from_array(a, chunks=(1000, 1000))          # chunks that cut blocks
    t_off = cpu(lambda: off.mean(axis=0).compute(scheduler="synchronous"))
    print(f"chunks (1000, 1000) across (256, 256) blocks: {t_off * 1e3:.0f} ms")

    xa = xr.DataArray(d, dims=("y", "x"))
    assert xa.chunks is not None                       # lazy: backed by dask
    w = xa.isel(y=slice(1000, 1100), x=slice(2000, 2100))
    t_win = cpu(lambda: w.values, reps=5)
    t_xmean = cpu(lambda: xa.mean("y").compute(scheduler="synchronous"))
    print(f"xarray over dask: 100x100 window .values {t_win * 1e3:.2f} ms, mean over y {t_xmean * 1e3:.0f} ms")
    t_direct = cpu(lambda: xr.DataArray(a, dims=("y", "x")), reps=3)
    direct = xr.DataArray(a, dims=("y", "x"))
    print(f"xarray.DataArray(a) directly: {t_direct * 1e3:.0f} ms to build, "
          f"holds a {type(direct.data).__name__} of {direct.data.nbytes / MIB:.0f} MiB")


# 6. Threads -----------------------------------------------------------------------------------------

def threads():
    header("6. threads: 800 windows of 100x100 from one array, wall clock")
    x = noisy_field()
    rng = np.random.default_rng(6)
    corners = [(int(i), int(j)) for i, j in rng.integers(0, N - 100, size=(800, 2))]
    for name, params in (("default blocks", None), ("(256, 256) tiles", {"block_shape": (256, 256)})):
        a = kol.compact(x, params=params)
        local = threading.local()

        def read_shared(c):
            i, j = c
            return a[i:i + 100, j:j + 100]

        def read_own_view(c):
            # Each thread reads through its own view of `a` (a copy of nothing), which keeps its
            # own read context.
            view = getattr(local, "view", None)
            if view is None:
                view = local.view = kol.slice(a, (Ellipsis,))
            i, j = c
            return view[i:i + 100, j:j + 100]

        for how, read in (("one array", read_shared), ("a view per thread", read_own_view)):
            base = None
            out = []
            for workers in (1, 2, 4, 8):
                with ThreadPoolExecutor(max_workers=workers) as pool:
                    list(pool.map(read, corners[:100]))   # start the threads and their views
                    t = wall(lambda: list(pool.map(read, corners)), reps=5)
                    c0, w0 = time.process_time(), time.perf_counter()
                    list(pool.map(read, corners))
                    busy = (time.process_time() - c0) / (time.perf_counter() - w0)
                base = base or t
                out.append(f"{workers}: {t * 1e3:4.0f} ms ({base / t:.1f}x, {busy:.1f} cores)")
            print(f"{name:17} {how:18}", "   ".join(out))
            with ThreadPoolExecutor(max_workers=4) as pool:
                got = list(pool.map(read, corners))
            assert all(np.array_equal(g, x[i:i + 100, j:j + 100]) for g, (i, j) in zip(got, corners))


# The guide's own code -------------------------------------------------------------------------------

def examples():
    """Runs every ```python block of docs/guide.md, in order, in one namespace (the dask block only
    where dask and xarray are installed)."""
    header("examples: the code blocks of docs/guide.md")
    import re
    guide = Path(__file__).resolve().parent.parent / "docs" / "guide.md"
    blocks_ = re.findall(r"```python\n(.*?)```", guide.read_text(), flags=re.S)
    ns = {}
    for n, code in enumerate(blocks_, 1):
        if "import dask" in code:
            try:
                import dask  # noqa: F401
                import xarray  # noqa: F401
            except ImportError:
                print(f"block {n}: skipped (no dask/xarray here)")
                continue
        t0 = time.perf_counter()
        exec(compile(code, f"{guide.name} block {n}", "exec"), ns)
        print(f"block {n}: ran in {time.perf_counter() - t0:.2f} s")
    assert ns["err"] <= 1 / 128 and len(ns["anomalies"]) == 10 and len(ns["windows"]) == 64
    assert np.array_equal(ns["tiles"].numpy(), ns["mapped"].numpy())
    print(f"all {len(blocks_)} blocks ran")


SECTIONS = {"examples": examples, "blocks": blocks, "floats": floats, "clim": clim, "files": files, "dask": dask_xarray,
            "threads": threads}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--only", default=",".join(SECTIONS), help="comma-separated sections")
    args = p.parse_args()
    print(f"kol {kol.__version__}, NumPy {np.__version__}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}")
    for name in args.only.split(","):
        SECTIONS[name]()
    print(f"\nload average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
