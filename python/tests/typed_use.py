"""A typed use of kol, checked by `mypy --strict --warn-unused-ignores` against the installed type
stub (`make typecheck`), and runnable; not a test module. Each `type: ignore` marks a call the stub must refuse:
should the stub stop refusing it, the ignore goes unused and mypy fails."""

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

if typing.TYPE_CHECKING:  # refused by the stub (and by the module)
    kol.roll(a, "1")  # type: ignore[arg-type]
    kol.sum(a, keepdim=1.5)  # type: ignore[arg-type]
    kol.argmin(a, dim=(0, 1))  # type: ignore[arg-type]
    a.numpy(out=[1, 2])  # type: ignore[arg-type]
    kol.squeeze(a, axis=0)  # type: ignore[call-arg]
    kol.compact(a, None)  # type: ignore[call-arg]
