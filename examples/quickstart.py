"""kol in one minute: a 64 MiB field kept compressed, small windows read from it, a chain of
operations computed over it with almost no memory beyond its input, an archive mapped back.

Run with `make demo` (or `python examples/quickstart.py` with kol installed). Every figure printed
is measured on this run; timings vary from machine to machine, so nothing here checks a time.
"""
import io
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import kol

MiB = 2**20
BLOCK = (64, 256)  # the blocks the field is cut into; each is compressed on its own
WINDOW = (slice(1000, 1100), slice(500, 600))  # a 100 x 100 window


def best_time(fn, reps):
    """The shortest of `reps` calls, in seconds."""
    def once():
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    return max(min(once() for _ in range(reps)), 1e-9)


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms"


def compressed_size(a):
    """The bytes kol stores for `a`: its blocks as written to an archive."""
    buf = io.BytesIO()
    kol.write_array(a, buf)
    return len(buf.getvalue())


def temperature_field(rows=4096, cols=2048, quantised=True):
    """A smooth temperature map in degrees C (float64) with measurement noise. A sensor reports it
    to 1/256 degree, its resolution: such quantised floats keep few significant bits and compress
    well, while the same field at full precision has noise down to its last bits, which no lossless
    codec can squeeze much (both sizes are printed)."""
    rng = np.random.default_rng(7)
    y = np.linspace(0.0, 1.0, rows)[:, None]
    x = np.linspace(0.0, 1.0, cols)[None, :]
    field = (15.0 + 10.0 * np.sin(2 * np.pi * (1.5 * x + 0.5 * y)) * np.cos(2 * np.pi * y)
             + 3.0 * np.exp(-((x - 0.3) ** 2 + (y - 0.6) ** 2) / 0.02))
    noisy = field + rng.normal(0.0, 0.05, size=(rows, cols))
    return np.round(noisy * 256.0) / 256.0 if quantised else noisy


def rms_anomaly(a, lib):
    """Each row's root-mean-square anomaly (departure from the column means), in the same steps in
    kol and NumPy. The column means (16 KiB) are taken first, in a pass of their own; then kol
    records the chain and computes it only when read, tile by tile, where NumPy makes a full-size
    array per step."""
    if lib is kol:
        means = a.mean(dim=0, keepdim=True).numpy()
        return kol.sqrt(kol.square(a - means).mean(dim=1)).numpy()
    means = a.mean(axis=0, keepdims=True)
    return np.sqrt(np.square(a - means).mean(axis=1))


def peak_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def peak_child(lib, path):
    """Run as `quickstart.py --peak LIB PATH` in a fresh process: loads the input (NumPy: the
    uncompressed .npy; kol: the compressed archive, read into memory), resets the peak resident
    size to the current one, computes the chain once and prints the KiB the peak rose by."""
    x = kol.read_array(path) if lib == "kol" else np.load(path)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the high-water mark VmHWM becomes the current resident size
    before = peak_kib()
    assert rms_anomaly(x, kol if lib == "kol" else np).shape == (x.shape[0],)
    print(peak_kib() - before)


def peak_added_mib(lib, path):
    out = subprocess.run([sys.executable, __file__, "--peak", lib, path], check=True,
                         capture_output=True, text=True).stdout
    return int(out.split()[-1]) / 1024


def main(tmp):
    print(f"kol {kol.__version__} ({kol._build_profile} build)\n")
    data = temperature_field()
    a = kol.compact(data, params={"block_shape": BLOCK})
    assert np.array_equal(a.numpy(), data)
    size = compressed_size(a)
    noisy = compressed_size(kol.compact(temperature_field(quantised=False), params={"block_shape": BLOCK}))
    print(f"data          {data.shape[0]} x {data.shape[1]} {data.dtype}, {data.nbytes / MiB:.0f} MiB, "
          "quantised to 1/256 degree")
    print(f"compressed    {size / MiB:.1f} MiB, ratio {data.nbytes / size:.2f}x (the same field at full "
          f"precision: {noisy / MiB:.1f} MiB, {data.nbytes / noisy:.2f}x)")

    # Reads: a window decodes only the blocks it touches; a full read decodes every block.
    touched = np.prod([(s.stop - 1) // b - s.start // b + 1 for s, b in zip(WINDOW, BLOCK)])
    blocks = np.prod([-(-n // b) for n, b in zip(data.shape, BLOCK)])
    assert np.array_equal(a[WINDOW], data[WINDOW])
    t_window, t_full = best_time(lambda: a[WINDOW], 50), best_time(a.numpy, 3)
    print(f"read 100x100  {ms(t_window):>10}  ({touched} of {blocks} blocks decoded)")
    print(f"read all      {ms(t_full):>10}  ({t_full / t_window:.0f}x the window's time)")

    # A chain: kol evaluates it tile by tile over the compressed blocks, with no full-size
    # intermediate; NumPy makes one 64 MiB array per step. Each side's memory is measured in a
    # fresh process, as the peak it adds above its own loaded input.
    assert np.allclose(rms_anomaly(a, kol), rms_anomaly(data, np), rtol=1e-9, atol=0.0)
    t_kol, t_np = best_time(lambda: rms_anomaly(a, kol), 3), best_time(lambda: rms_anomaly(data, np), 3)
    npy, arc = os.path.join(tmp, "input.npy"), os.path.join(tmp, "input.kol")
    np.save(npy, data)
    kol.write_array(a, arc)
    peak_np, peak_kol = peak_added_mib("numpy", npy), peak_added_mib("kol", arc)
    print("\nchain         m = a.mean(dim=0, keepdim=True).numpy(); sqrt(square(a - m).mean(dim=1))")
    print(f"  NumPy       input {data.nbytes / MiB:5.1f} MiB in memory, peak +{peak_np:6.1f} MiB, "
          f"{ms(t_np):>10} (eager, uncompressed)")
    print(f"  kol         input {size / MiB:5.1f} MiB compressed, peak +{peak_kol:6.1f} MiB, "
          f"{ms(t_kol):>10} (lazy, from compressed blocks)")
    total_np, total_kol = data.nbytes / MiB + peak_np, size / MiB + peak_kol
    print(f"  input and peak together: NumPy {total_np:.1f} MiB, kol {total_kol:.1f} MiB "
          f"({total_np / total_kol:.1f}x less)")
    if t_kol > t_np:
        print(f"  kol takes {t_kol / t_np:.1f}x NumPy's time here: its two passes over the whole field\n"
              "  decompress every block, while NumPy reads plain memory")
    else:
        print(f"  kol is also {t_np / t_kol:.1f}x faster here")

    # Writing copies the compressed blocks as they are: nothing is decoded or re-encoded.
    path = os.path.join(tmp, "field.kol")
    t_write = best_time(lambda: kol.write_array(a, path), 1)
    print(f"\nwrite         {ms(t_write):>10}  ->  {os.path.getsize(path) / MiB:.1f} MiB on disk")
    # Mapping opens the archive without reading its blocks; reads page in what they touch.
    t0 = time.perf_counter()
    m = kol.read_array(path, mmap=True)
    t_open = time.perf_counter() - t0
    assert np.array_equal(m[WINDOW], data[WINDOW])
    print(f"mmap open     {ms(t_open):>10}, then read 100x100 {ms(best_time(lambda: m[WINDOW], 50))}")
    assert np.array_equal(m.numpy(), data)
    print("verify        the mapped array equals the original")
    del m  # the mapping lives as long as the array: drop it before its file


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peak"]:
        peak_child(sys.argv[2], sys.argv[3])
    else:
        with tempfile.TemporaryDirectory(prefix="kol-demo-") as tmp:
            main(tmp)
