"""Helpers shared by the benchmark scripts: the default build directory, best-of timing, the
peers' common settings (one thread everywhere, the block layout and codec every contender uses),
the smooth test field, and peak-memory readings of the current process."""
import os
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Configured and built by `make bench` (Release, -DKOL_BUILD_BENCH=ON).
DEFAULT_BUILD = os.path.join(HERE, "..", "build", "bench")

# Every contender stores blocks of BLOCK elements, each byte-shuffled in one zstd frame at LEVEL.
BLOCK = (64, 256)
LEVEL = 3
KOL_PARAMS = {"block_shape": BLOCK, "compression_level": LEVEL, "filters": ["byte-shuffle"]}


def single_thread_env():
    """Pins every threaded library to one thread; call before NumPy, numexpr or blosc2 load."""
    for name in ("BLOSC_NTHREADS", "NUMEXPR_NUM_THREADS", "NUMEXPR_MAX_THREADS", "OMP_NUM_THREADS",
                 "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        os.environ.setdefault(name, "1")


def best_seconds(fn, reps):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def blosc2_params(blosc2, typesize):
    """(cparams, dparams) of python-blosc2 matching KOL_PARAMS, one thread. blosc2 gives zstd the
    level 2 * clevel - 1 for clevel 1..8, so clevel 2 is zstd level 3; NEVER_SPLIT keeps one frame
    per block (otherwise a frame may hold one byte plane of a block)."""
    blosc2.set_nthreads(1)
    cparams = blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=(LEVEL + 1) // 2, filters=[blosc2.Filter.SHUFFLE],
                             filters_meta=[0], nthreads=1, splitmode=blosc2.SplitMode.NEVER_SPLIT,
                             typesize=typesize)
    return cparams, blosc2.DParams(nthreads=1)


def blosc2_chunks(shape):
    """blosc2's chunk shape over BLOCK blocks: 4 x 4 blocks, at most the array."""
    return tuple(min(e, 4 * b) for e, b in zip(shape, BLOCK))


def smooth_field(shape, phase=0.0):
    """A smooth f64 field rounded to 3 decimals (so it compresses as measured data does)."""
    import numpy as np

    y, x = np.meshgrid(np.linspace(0, 12, shape[0]), np.linspace(0, 9, shape[1]), indexing="ij")
    f = np.sin(y + phase) * np.cos(x - 0.5 * phase) + 0.25 * np.sin(3.1 * x + 0.7 * y + phase)
    return np.round(f, 3).astype(np.float64)


def status_kib(field):
    """A field of /proc/self/status in KiB (VmRSS: resident now, VmHWM: the peak)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    """Resets this process's resident high-water mark to its current resident size."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
