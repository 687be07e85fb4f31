"""kol in one minute: compress a 64 MiB field, read a small window, compute on it lazily, store it,
map it back.

Run with `make demo` (or `python examples/quickstart.py` with kol installed).
"""
import os
import tempfile
import time

import numpy as np

import kol


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - t0


def best_time(fn, reps=5):
    return min(timed(fn)[1] for _ in range(reps))


def ms(seconds):
    return f"{seconds * 1e3:8.2f} ms"


def compare(label, what, kol_fn, numpy_fn):
    """Prints both times and their ratio; timings vary from machine to machine, so never fails."""
    t_kol, t_np = best_time(kol_fn, reps=3), best_time(numpy_fn, reps=3)
    print(f"{label:10} {ms(t_kol)}  {what}; NumPy from memory {ms(t_np).strip()}, "
          f"kol / NumPy = {t_kol / t_np:.2f}")


def main():
    print(f"kol {kol.__version__} ({kol._build_profile} build)\n")

    # A realistic field: 4096 x 2048 float64 (64 MiB), a smooth temperature map in degrees C with
    # measurement noise, recorded by a sensor with a resolution of 1/256 degree.
    rows, cols = 4096, 2048
    rng = np.random.default_rng(7)
    y = np.linspace(0.0, 1.0, rows)[:, None]
    x = np.linspace(0.0, 1.0, cols)[None, :]
    field = (15.0 + 10.0 * np.sin(2 * np.pi * (1.5 * x + 0.5 * y)) * np.cos(2 * np.pi * y)
             + 3.0 * np.exp(-((x - 0.3) ** 2 + (y - 0.6) ** 2) / 0.02))
    data = np.round((field + rng.normal(0.0, 0.05, size=(rows, cols))) * 256.0) / 256.0
    print(f"data       {data.shape[0]} x {data.shape[1]} {data.dtype}, {data.nbytes / 2**20:.0f} MiB")

    # Compress: the array becomes a grid of blocks, each byte-shuffled and zstd-compressed.
    a, t_compact = timed(lambda: kol.compact(data))
    print(f"compact    {ms(t_compact)}  ->  {a!r}")

    # Reading: a full read decodes every block; a 10 x 10 window decodes only the blocks it touches.
    full = a.numpy()
    assert np.array_equal(full, data)
    window = (slice(1000, 1010), slice(500, 510))
    assert np.array_equal(a[window], data[window])
    t_full = best_time(a.numpy, reps=3)
    t_window = best_time(lambda: a[window], reps=50)
    print(f"read all   {ms(t_full)}")
    print(f"read 10x10 {ms(t_window)}  ({t_full / t_window:.0f}x faster: only the touched blocks are decoded)")

    # Lazy chains: operations only record what to compute. A read runs the whole chain over the
    # compressed blocks in one pass, block by block, with no full-size intermediate; NumPy works on
    # the uncompressed 64 MiB in memory and makes a temporary per operation.
    fahrenheit = a * 1.8 + 32.0
    assert np.array_equal(fahrenheit[window], data[window] * 1.8 + 32.0)
    assert np.array_equal(fahrenheit.numpy(), data * 1.8 + 32.0)
    compare("chain", "(a * 1.8 + 32.0).numpy() from the compressed field", fahrenheit.numpy,
            lambda: data * 1.8 + 32.0)

    # A reduction over a chain folds it tile by tile: degree-cells above 20 C, summed.
    excess = kol.where(a > 20.0, a - 20.0, 0.0).sum()
    want = np.where(data > 20.0, data - 20.0, 0.0).sum()
    assert np.isclose(excess.item(), want, rtol=1e-9)
    compare("reduction", f"where(a > 20, a - 20, 0).sum() = {excess.item():.3f}", excess.numpy,
            lambda: np.where(data > 20.0, data - 20.0, 0.0).sum())

    with tempfile.TemporaryDirectory(prefix="kol-demo-") as tmp:
        path = os.path.join(tmp, "field.kol")
        # Writing copies the compressed blocks as they are: nothing is decoded or re-encoded.
        _, t_write = timed(lambda: kol.write_array(a, path))
        size = os.path.getsize(path)
        print(f"write      {ms(t_write)}  ->  {size / 2**20:.1f} MiB on disk, "
              f"compression ratio {data.nbytes / size:.2f}x")

        # Memory-mapping opens the archive without reading its blocks; reads page them in on demand.
        m, t_open = timed(lambda: kol.read_array(path, mmap=True))
        print(f"mmap open  {ms(t_open)}")
        assert np.array_equal(m[window], data[window])
        same = np.array_equal(m.numpy(), data)
        print(f"verify     memory-mapped array equals the original: {same}")
        del m  # the mapping lives as long as the array
        if not same:
            raise SystemExit("verification failed")


if __name__ == "__main__":
    main()
