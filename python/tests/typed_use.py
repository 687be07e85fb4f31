"""A typed use of kol, checked by `mypy --strict --warn-unused-ignores` against the installed type
stub (`make typecheck`), and runnable; not a test module. Each `type: ignore` marks a call the stub must refuse:
should the stub stop refusing it, the ignore goes unused and mypy fails; should it refuse it for another reason, the
ignore's code does not cover the error and mypy fails too."""

from __future__ import annotations  # kol.ArrayParams exists for type checkers only

import io
import typing

import numpy as np

import kol

a: kol.Array = kol.compact(np.arange(12.0).reshape(3, 4), params={"block_shape": (2, 2)})
b = (a * 2 + 1).sqrt()
c: kol.Array = kol.sum(b, dim=(0, 1), keepdim=True) + kol.argmin(b, dim=0, keepdim=False)
shape: tuple[int, ...] = b.shape
ndim: int = b.ndim + b.size
data: np.ndarray = b.numpy(out=np.empty((3, 4)))
region: np.ndarray = b[1, 1:3]
flag: bool = bool(kol.all(b > 0).item())
views = [a.T, kol.asarray(np.ones(3, np.complex64)).real, kol.roll(a, 1, dim=-1), a.squeeze(None), kol.permute_dims(a, [1, 0]), a.reshape((4, 3))]
joined = kol.concatenate([a, a], dim=0) == kol.concatenate(views[2:4], dim=0)
log2: kol.Array = kol.log(a, base=2) - a.log(10.0)
sink = io.BytesIO()
kol.write_array(a, sink, append=False)
back: kol.Array = kol.read_array(io.BytesIO(sink.getvalue()), validation="minimal")
version: str = kol.__version__
rows: list[np.ndarray] = list(a)
params: kol.ArrayParams = {"block_shape": [2, 2], "block_shape_fixed_dims": (True, np.bool_(False)), "block_size": None,
                           "read_size": (1024, 4096), "codec": "zstd", "compression_level": 5, "filters": ["bit-shuffle"]}
recoded: kol.Array = a.compact(params=params) + kol.asarray(np.ones(4), params={"read_size": 1 << 20})
from_arrays: kol.Array = kol.compact(np.ones((64, 64)), params={"block_shape": np.array([64, 64], np.uint8),
                                                                 "block_shape_fixed_dims": np.array([True, False])})
scaled: kol.Array = np.float64(2.0) * a
try:
    (kol.asarray(np.arange(3)) // 0).numpy()
except kol.InternalFailure as failure:
    failure_text: str = str(failure)

if typing.TYPE_CHECKING:  # refused by the stub (and by the module)
    kol.roll(a, "1")  # type: ignore[arg-type]
    kol.sum(a, keepdim=1.5)  # type: ignore[arg-type]
    kol.argmin(a, dim=(0, 1))  # type: ignore[arg-type]
    a.numpy(out=[1, 2])  # type: ignore[arg-type]
    kol.squeeze(a, axis=0)  # type: ignore[call-arg]
    kol.compact(a, None)  # type: ignore[call-arg]
    # A dict literal for `params` (ArrayParams | None) that fits no member is an arg-type error;
    # against ArrayParams alone mypy names the key.
    kol.compact(a, params={"blockshape": (2, 2)})  # type: ignore[arg-type]
    a.write_to(sink, params={"codec": "lz4"})  # type: ignore[arg-type]
    misspelt: kol.ArrayParams = {"blockshape": (2, 2)}  # type: ignore[typeddict-unknown-key]
    not_a_shape: kol.ArrayParams = {"block_shape": "2x2"}  # type: ignore[typeddict-item]
    float_shape: kol.ArrayParams = {"block_shape": np.zeros(2)}  # type: ignore[typeddict-item]
    not_a_list: kol.ArrayParams = {"filters": "bit-shuffle"}  # type: ignore[typeddict-item]
    three: kol.ArrayParams = {"read_size": (1, 2, 3)}  # type: ignore[typeddict-item]
    kol.read_array(sink, validation="Strict")  # type: ignore[arg-type]
    for row in a:  # rows are NumPy arrays, not Any
        row.nonexistent  # type: ignore[attr-defined]
