"""Archive functions: read_array, write_array and Array.write_to over paths and file objects.

Oracles: NumPy for the data, the container layout decoded here by hand (struct) and `zstandard`
for the frames, so the bytes are checked independently of the reader.
"""
import gc
import io
import os
import pickle
import re
import struct

import numpy as np
import pytest
import zstandard

import kol

BLOCK = (64, 64)


def compact(x, block=BLOCK, **params):
    return kol.compact(x, params={"block_shape": block, **params})


def archive_bytes(a, **kw):
    buf = io.BytesIO()
    kol.write_array(a, buf, **kw)
    return buf.getvalue()


def data(dtype, shape):
    n = int(np.prod(shape, dtype=np.int64))
    return (np.arange(n) % 251).astype(dtype).reshape(shape)


def parse(blob, start=0):
    """The container of the archive at `start`: (messages end, section record, locations, data)."""
    assert blob[start:start + 4] == b"kol1"
    pos = start + 4
    for _ in range(3):  # FileMetadata, ArrayHeader, BlockTableHeader: one-byte length prefixes here
        assert blob[pos] < 0x80
        pos += 1 + blob[pos]
    record = struct.unpack_from("<4Q", blob, pos)
    table_off, table_len, data_off, data_len = record
    locs = []
    for k in range(table_len // 24):
        o0, o1, l0, l1 = struct.unpack_from("<QQII", blob, start + table_off + 24 * k)
        locs += [(o0, l0), (o1, l1)]
    return pos, record, locs, blob[start + data_off:start + data_off + data_len]


# ---- round trips ----

@pytest.mark.parametrize("dtype,shape,block", [
    ("f4", (100, 200), (64, 64)),
    ("i8", (7, 5, 3), (2, 5, 2)),
    ("u1", (1000,), (100,)),
    ("c16", (9, 4), (4, 4)),
    ("bool", (33, 17), (8, 8)),
    ("f8", (0, 5), (1, 5)),
    ("i2", (), ()),
])
def test_round_trip_path_memory_mmap_and_file_object(tmp_path, dtype, shape, block):
    x = data(dtype, shape)
    a = kol.compact(x, params={"block_shape": block})
    path = tmp_path / "a.kol"
    kol.write_array(a, str(path))
    for b in (kol.read_array(str(path)), kol.read_array(path), kol.read_array(path, mmap=True)):
        got = b.numpy()
        assert got.dtype == x.dtype and got.shape == x.shape
        np.testing.assert_array_equal(got, x)
    # A file object gets the same bytes, and reads back from its start.
    blob = archive_bytes(a)
    assert blob == path.read_bytes()
    np.testing.assert_array_equal(kol.read_array(io.BytesIO(blob)).numpy(), x)
    # Real files opened by Python.
    with open(tmp_path / "f.kol", "wb") as f:
        kol.write_array(a, f)
    assert (tmp_path / "f.kol").read_bytes() == blob
    with open(tmp_path / "f.kol", "rb") as f:
        np.testing.assert_array_equal(kol.read_array(f).numpy(), x)


def test_write_to_method_equals_write_array(tmp_path):
    x = data("f8", (50, 70))
    a = compact(x, block=(16, 32))
    buf = io.BytesIO()
    assert a.write_to(buf) is None
    assert buf.getvalue() == archive_bytes(a)
    a.write_to(tmp_path / "m.kol")
    assert (tmp_path / "m.kol").read_bytes() == buf.getvalue()
    with pytest.raises(FileExistsError):
        a.write_to(str(tmp_path / "m.kol"))
    a.write_to(str(tmp_path / "m.kol"), append=True)
    n = len(buf.getvalue())
    np.testing.assert_array_equal(kol.read_array(tmp_path / "m.kol", offset=n).numpy(), x)


def test_uncompressed_source_is_compacted_with_params_and_compressed_one_copied():
    x = data("f4", (100, 200))
    a = compact(x)
    # NumPy and asarray sources take params; a compressed source ignores them.
    assert archive_bytes(x, params={"block_shape": BLOCK}) == archive_bytes(a)
    assert archive_bytes(kol.asarray(x), params={"block_shape": BLOCK}) == archive_bytes(a)
    assert archive_bytes(a, params={"block_shape": (10, 10), "compression_level": 9}) == archive_bytes(a)
    b = kol.read_array(io.BytesIO(archive_bytes(x.tolist(), params={"block_shape": (32, 32)})))
    np.testing.assert_array_equal(b.numpy(), x)
    # Params that do not fit the source fail while it is wrapped, before anything is written.
    buf = io.BytesIO()
    with pytest.raises(RuntimeError):
        kol.write_array(x, buf, params={"block_shape": (2, 2, 2)})
    assert buf.getvalue() == b""


def test_archive_header_bytes_of_zeros_f4():
    blob = archive_bytes(compact(np.zeros((100, 200), "f4")))
    expected_prefix = bytes.fromhex(
        "6b6f6c31"                                  # "kol1"
        "06 08 02 10 80 80 18"                      # FileMetadata {ArrayV1, 393216}
        "09 0a 03 64 c8 01 12 02 40 40"             # ArrayHeader {(100, 200), (64, 64)}
        "1d 0a 0a 0a 04 08 0a 10 01 20 04 28 04"    # BlockTableHeader: dtype f32
        "10 80 80 02 18 80 20"                      # nitems 8 x 4096, block_size 4096
        "22 02 0a 00 2a 02 0a 00 3a 00")            # zstd, byte shuffle, blocks
    assert blob[:len(expected_prefix)] == expected_prefix
    end, (table_off, table_len, data_off, data_len), locs, frames = parse(blob)
    assert end == len(expected_prefix) == 51
    # The record, then zero padding to the table at 88; 8 blocks in 4 records; data to the end.
    assert blob[83:88] == bytes(5)
    assert (table_off, table_len, data_off) == (88, 96, 184)
    assert data_off + data_len == len(blob)
    assert sum(n for _, n in locs) == data_len
    for off, n in locs:
        assert zstandard.ZstdDecompressor().decompress(frames[off:off + n]) == bytes(4096 * 4)


def test_archive_in_stream_starts_at_its_position_and_pads_to_absolute_alignment():
    x = data("i4", (40, 40))
    a = compact(x, block=(16, 16))
    buf = io.BytesIO()
    buf.write(b"abc")
    kol.write_array(a, buf)
    first_end = buf.tell()
    kol.write_array(a, buf)
    blob = buf.getvalue()
    assert buf.tell() == len(blob) and blob[:3] == b"abc"
    _, (table_off, _, _, _), _, _ = parse(blob, 3)
    assert (3 + table_off) % 8 == 0 and table_off % 8 != 0
    for start in (3, first_end):
        buf.seek(start)
        np.testing.assert_array_equal(kol.read_array(buf).numpy(), x)


# ---- paths: create, append, offsets ----

def test_path_create_exclusive_append_and_sections(tmp_path):
    x, y = data("f4", (100, 200)), data("u2", (30, 3))
    path = tmp_path / "two.kol"
    kol.write_array(compact(x), str(path))
    first = path.stat().st_size
    with pytest.raises(FileExistsError):
        kol.write_array(compact(y, block=(8, 3)), str(path))
    assert path.stat().st_size == first
    umask = os.umask(0)
    os.umask(umask)
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask
    kol.write_array(compact(y, block=(8, 3)), str(path), append=True)
    second = path.stat().st_size - first
    for mmap in (False, True):
        np.testing.assert_array_equal(kol.read_array(path, len=first, mmap=mmap).numpy(), x)
        np.testing.assert_array_equal(kol.read_array(path, offset=first, len=second, mmap=mmap).numpy(), y)
        np.testing.assert_array_equal(kol.read_array(path, offset=first, mmap=mmap).numpy(), y)
    # append=True creates a missing file.
    kol.write_array(compact(y, block=(8, 3)), str(tmp_path / "new.kol"), append=True)
    np.testing.assert_array_equal(kol.read_array(tmp_path / "new.kol").numpy(), y)


def test_path_offsets_and_os_errors(tmp_path):
    path = tmp_path / "a.kol"
    kol.write_array(compact(data("f4", (10, 10)), block=(5, 5)), str(path))
    size = path.stat().st_size
    with pytest.raises(RuntimeError, match=re.escape("kol file too short: length=0")):
        kol.read_array(str(path), offset=size)
    with pytest.raises(ValueError, match=re.escape("offset is out of bounds")):
        kol.read_array(str(path), offset=size + 1)
    with pytest.raises(RuntimeError, match=re.escape("kol file too short: length=3")):
        kol.read_array(str(path), len=3)
    with pytest.raises(FileNotFoundError):
        kol.read_array(str(tmp_path / "missing.kol"))
    with pytest.raises(FileNotFoundError):
        kol.write_array(np.zeros(3), str(tmp_path / "no" / "dir.kol"))
    with pytest.raises(IsADirectoryError):
        kol.write_array(np.zeros(3), str(tmp_path), append=True)
    with pytest.raises(ValueError, match="embedded null byte"):
        kol.read_array("a\0b")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_path_write_failure_is_an_io_error():
    with pytest.raises(RuntimeError, match=re.escape("IO error: No space left on device")):
        kol.write_array(np.zeros((100, 100)), "/dev/full", append=True)


# ---- validation ----

def damaged_archive():
    """An archive whose first block location points one byte past the data section."""
    blob = bytearray(archive_bytes(compact(data("f4", (100, 200)))))
    _, (table_off, _, _, data_len), locs, _ = parse(bytes(blob))
    struct.pack_into("<Q", blob, table_off, data_len - locs[0][1] + 1)
    return bytes(blob)


def test_validation_minimal_skips_the_location_check(tmp_path):
    blob = damaged_archive()
    path = tmp_path / "bad.kol"
    path.write_bytes(blob)
    msg = "invalid block location: an (offset, len) pair is out of bounds"
    for validation in (None, "strict"):
        with pytest.raises(RuntimeError, match=re.escape(msg)):
            kol.read_array(str(path), validation=validation)
        with pytest.raises(RuntimeError, match=re.escape(msg)):
            kol.read_array(io.BytesIO(blob), validation=validation)
    for b in (kol.read_array(str(path), validation="minimal"), kol.read_array(path, mmap=True, validation="minimal"),
              kol.read_array(io.BytesIO(blob), validation="minimal")):
        np.testing.assert_array_equal(b.numpy((slice(64, 100), slice(0, 64))), data("f4", (100, 200))[64:, :64])
        with pytest.raises(RuntimeError):
            b.numpy()  # block 0 is the damaged one
        # Copying the damaged table into a new archive is refused, not trusted.
        with pytest.raises(RuntimeError):
            archive_bytes(b)


@pytest.mark.parametrize("value", ["Strict", "MINIMAL", "", "none"])
def test_validation_strings_are_exact(value):
    with pytest.raises(ValueError, match=re.escape(f"invalid validation value: '{value}'")):
        kol.read_array(io.BytesIO(), validation=value)


def test_argument_types():
    with pytest.raises(TypeError):
        kol.read_array(io.BytesIO(), validation=1)
    with pytest.raises(TypeError, match="params"):
        kol.read_array(io.BytesIO(), params=[1])
    # Conversions come first, in signature order; the params' contents are judged after them.
    with pytest.raises(ValueError, match="invalid validation value"):
        kol.read_array(io.BytesIO(), params={"no_such_key": 1}, validation="x")
    with pytest.raises(TypeError, match="params"):
        kol.write_array(np.zeros(3), io.BytesIO(), params=(1,))
    with pytest.raises(TypeError):
        kol.read_array(io.BytesIO(), mmap=1)
    with pytest.raises(TypeError):
        kol.write_array(np.zeros(3), io.BytesIO(), append="yes")
    with pytest.raises(OverflowError):
        kol.read_array("x", offset=-1)
    with pytest.raises(TypeError):
        kol.read_array()
    with pytest.raises(TypeError):
        kol.read_array("x", 0)  # offset is keyword-only


# ---- damaged sections: one outcome whatever the source ----

def with_sections(blob, table=None, data=None):
    """The archive with its section record's (offset, length) pairs replaced where given."""
    end, (table_off, table_len, data_off, data_len), _, _ = parse(blob)
    table_off, table_len = table or (table_off, table_len)
    data_off, data_len = data or (data_off, data_len)
    return blob[:end] + struct.pack("<4Q", table_off, table_len, data_off, data_len) + blob[end + 32:]


def read_every_way(blob, tmp_path, offset=0):
    """The outcome of reading the archive at `offset` of a file holding `blob`, per source."""
    path = tmp_path / "damaged.kol"
    path.write_bytes(blob)
    n = len(blob) - offset

    def file_object(**kw):
        f = io.BytesIO(blob)
        f.seek(offset)
        return kol.read_array(f, **kw)

    ways = {
        "path": lambda: kol.read_array(path, offset=offset),
        "path, len": lambda: kol.read_array(path, offset=offset, len=n),
        "mmap": lambda: kol.read_array(path, offset=offset, mmap=True),
        "file object": file_object,
        "file object, len": lambda: file_object(len=n),
    }
    outcomes = {}
    for name, read in ways.items():
        try:
            outcomes[name] = read().shape
        except RuntimeError as e:
            outcomes[name] = str(e)
    return outcomes


EMPTY_BLOB = archive_bytes(compact(np.zeros((0, 5), "f4"), block=(1, 5)))
BLOCKS_BLOB = archive_bytes(compact(data("f4", (100, 200))))
_, (BLOCKS_TABLE_OFF, BLOCKS_TABLE_LEN, BLOCKS_DATA_OFF, BLOCKS_DATA_LEN), _, _ = parse(BLOCKS_BLOB)


@pytest.mark.parametrize("blob, msg", [
    # Nothing of an empty section is read, yet it lies past the end.
    (with_sections(EMPTY_BLOB, data=(1 << 40, 0)), "section is out of archive bounds"),
    (with_sections(EMPTY_BLOB, table=(1 << 40, 0)), "section is out of archive bounds"),
    (with_sections(BLOCKS_BLOB, data=(BLOCKS_DATA_OFF, BLOCKS_DATA_LEN + 1)), "section is out of archive bounds"),
    (with_sections(BLOCKS_BLOB, table=(len(BLOCKS_BLOB), 24)), "section is out of archive bounds"),
    (with_sections(BLOCKS_BLOB, table=(BLOCKS_TABLE_OFF, (1 << 63) + 24)), "section is out of archive bounds"),
    (with_sections(BLOCKS_BLOB, table=(BLOCKS_TABLE_OFF, BLOCKS_TABLE_LEN - 1)),
     "section size is not a multiple of item size"),
])
def test_damaged_sections_fail_alike_from_every_source(tmp_path, blob, msg):
    outcomes = read_every_way(blob, tmp_path)
    assert outcomes == dict.fromkeys(outcomes, msg)


def test_misaligned_table_is_named_by_the_mapped_reader(tmp_path):
    # Written for absolute position 0, read at position 4: the table lies off the 8-byte grid.
    blob = b"junk" + BLOCKS_BLOB
    outcomes = read_every_way(blob, tmp_path, offset=4)
    assert outcomes.pop("mmap") == "data section offset is not properly aligned"
    assert outcomes == dict.fromkeys(outcomes, (100, 200))
    # Only the table must be aligned: a data section one byte further on maps as it stands.
    moved = with_sections(BLOCKS_BLOB[:BLOCKS_DATA_OFF] + b"\0" + BLOCKS_BLOB[BLOCKS_DATA_OFF:],
                          data=(BLOCKS_DATA_OFF + 1, BLOCKS_DATA_LEN))
    outcomes = read_every_way(moved, tmp_path)
    assert outcomes == dict.fromkeys(outcomes, (100, 200))
    np.testing.assert_array_equal(kol.read_array(tmp_path / "damaged.kol", mmap=True).numpy(), data("f4", (100, 200)))


# ---- struct nesting: as deep as a reader decodes ----

def nested_struct(levels):
    d = np.dtype("u1")
    for _ in range(levels):
        d = np.dtype([("f", d)])
    return d


def read_varint(blob, pos):
    value = shift = 0
    while True:
        byte = blob[pos]
        value |= (byte & 0x7F) << shift
        pos, shift = pos + 1, shift + 7
        if byte < 0x80:
            return value, pos


def with_dtype_wrapped(blob):
    """The archive with its element type nested in one more single-field struct of itemsize 1."""
    pos = 4
    for _ in range(2):
        n, pos = read_varint(blob, pos)
        pos += n
    header_len, body = read_varint(blob, pos)
    assert blob[body] == 0x0A  # BlockTableHeader.dtype comes first
    dtype_len, dtype_at = read_varint(blob, body + 1)
    inner = blob[dtype_at:dtype_at + dtype_len]
    field = b"\x0a\x01f" + b"\x1a" + varint(len(inner)) + inner
    struct_msg = b"\x0a" + varint(len(field)) + field
    outer = b"\x12" + varint(len(struct_msg)) + struct_msg + b"\x20\x01\x28\x01"
    header = b"\x0a" + varint(len(outer)) + outer + blob[dtype_at + dtype_len:body + header_len]
    return blob[:pos] + varint(len(header)) + header + blob[body + header_len:]


def test_struct_nested_32_deep_round_trips_and_33_is_refused(tmp_path):
    x = np.zeros(6, nested_struct(32))
    x.view("u1")[:] = np.arange(6) * 37
    for source in (x, compact(x, block=(4,))):  # compacted while written, and copied
        blob = archive_bytes(source)
        outcomes = read_every_way(blob, tmp_path)
        assert outcomes == dict.fromkeys(outcomes, (6,))
        for b in (kol.read_array(io.BytesIO(blob)), kol.read_array(tmp_path / "damaged.kol", mmap=True)):
            got = b.numpy()
            assert got.dtype == x.dtype and got.tobytes() == x.tobytes()

    deeper = np.zeros(2, nested_struct(33))
    for source in (deeper, kol.compact(deeper)):
        with pytest.raises(RuntimeError, match=re.escape("recursion limit reached")):
            archive_bytes(source)
    # Such a file, made by hand, is refused by the message decoder, from every source.
    text = ("IO error: failed to decode Protobuf message: Dtype.kind: "
            + "Field.dtype: DtypeStruct.fields: Dtype.kind: " * 33 + "BlockTableHeader.dtype: recursion limit reached")
    outcomes = read_every_way(with_dtype_wrapped(blob), tmp_path)
    assert outcomes == dict.fromkeys(outcomes, text)


# ---- NumPy's size limit ----

def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def empty_archive_of_shape(shape, dtype):
    """An archive of an empty array of any shape (one extent 0), its array header made by hand."""
    blob = archive_bytes(compact(np.zeros((1,) * (len(shape) - 1) + (0,), dtype), block=(1,) * len(shape)))
    meta_end = 4 + 1 + blob[4]
    header_end = meta_end + 1 + blob[meta_end]
    packed = b"".join(varint(e) for e in shape)
    header = b"\x0a" + varint(len(packed)) + packed + b"\x12" + varint(len(shape)) + b"\x01" * len(shape)
    return blob[:meta_end] + varint(len(header)) + header + blob[header_end:]


@pytest.mark.parametrize("shape, dtype", [
    ((2**63 - 1, 0), "u1"),
    ((2**63, 0), "u1"),
    ((2**64 - 1, 0), "u1"),
    ((0, 2**63), "u1"),
    ((2**60 - 1, 0), "f8"),
    ((2**60, 0), "f8"),
    ((2**31, 0, 2**32), "u1"),
    ((2**31 - 1, 0, 2**32), "u1"),
])
def test_empty_array_beyond_numpy_sizes_is_a_value_error(shape, dtype):
    a = kol.read_array(io.BytesIO(empty_archive_of_shape(shape, dtype)))
    assert a.shape == shape
    try:
        expected = np.empty(shape, dtype)  # NumPy's own rule is the oracle
    except ValueError:
        expected = None
    if expected is not None:
        assert a.numpy().shape == shape
    else:
        itemsize = np.dtype(dtype).itemsize
        text = f"shape [{', '.join(map(str, shape))}] with item size {itemsize} is too big for a NumPy array"
        with pytest.raises(ValueError, match=re.escape(text)):
            a.numpy()


# ---- file objects: protocol checks ----

class Obj:
    def __init__(self, **methods):
        for k, v in methods.items():
            setattr(self, k, v)


@pytest.mark.parametrize("target,msg", [
    (123, "Expected a file path or a file-like object with a 'read' method"),
    (b"a.kol", "Expected a file path or a file-like object with a 'read' method"),
    (Obj(read=lambda n: b""), "Object must have a 'seek' method"),
    (Obj(read=lambda n: b"", seek=lambda o, w: 0), "Object must have a 'tell' method"),
])
def test_reader_protocol_errors(target, msg):
    with pytest.raises(TypeError, match=re.escape(msg)):
        kol.read_array(target)


@pytest.mark.parametrize("target,msg", [
    (123, "Expected a file path or a file-like object with a 'write' method"),
    (Obj(write=lambda b: None), "Object must have a 'seek' method"),
    (Obj(write=lambda b: None, seek=lambda o, w: 0), "Object must have a 'tell' method"),
])
def test_writer_protocol_errors(target, msg):
    with pytest.raises(TypeError, match=re.escape(msg)):
        kol.write_array(np.zeros(3), target)


def test_reader_offset_and_mmap_refused():
    blob = archive_bytes(compact(data("f4", (10, 10)), block=(5, 5)))
    with pytest.raises(ValueError, match=re.escape("offset is not supported for file-like readers")):
        kol.read_array(io.BytesIO(blob), offset=0)
    with pytest.raises(ValueError, match=re.escape("mmap=True is not supported for file-like readers")):
        kol.read_array(io.BytesIO(blob), mmap=True)


def test_reader_len_bounds_the_archive_and_position_is_respected():
    x = data("f4", (10, 10))
    blob = archive_bytes(compact(x, block=(5, 5)))
    buf = io.BytesIO(b"junk" + blob + b"trailing")
    buf.seek(4)
    np.testing.assert_array_equal(kol.read_array(buf, len=len(blob)).numpy(), x)
    buf.seek(4)
    with pytest.raises(RuntimeError, match=re.escape("kol file too short: length=3")):
        kol.read_array(buf, len=3)
    with pytest.raises(RuntimeError, match=re.escape("IO error: failed to fill whole buffer")):
        kol.read_array(io.BytesIO())
    with pytest.raises(RuntimeError, match=re.escape("invalid kol file: invalid header magic [80, 75, 3, 4]")):
        kol.read_array(io.BytesIO(b"PK\x03\x04" + bytes(100)))


# ---- file objects: unusual but valid answers ----

class Reader:
    """A reader over bytes whose answers can be shaped: `kind` of the read result, seek results."""

    def __init__(self, blob, kind=bytes, seek_returns_none=False, extra=0):
        self.f = io.BytesIO(blob)
        self.kind, self.seek_returns_none, self.extra = kind, seek_returns_none, extra
        self.requests = []

    def read(self, n):
        self.requests.append(n)
        b = self.f.read(n)
        if self.extra:
            b = bytes(n + self.extra)
        return None if not b and self.kind is None else (self.kind or bytes)(b)

    def seek(self, off, whence=0):
        r = self.f.seek(off, whence)
        return None if self.seek_returns_none else r

    def tell(self):
        return self.f.tell()


@pytest.mark.parametrize("kind", [bytes, bytearray, list, None])
def test_reader_answers_bytes_like_and_none(kind):
    x = data("i4", (30, 20))
    blob = archive_bytes(compact(x, block=(8, 8)))
    np.testing.assert_array_equal(kol.read_array(Reader(blob, kind=kind, seek_returns_none=True)).numpy(), x)


def test_reader_returning_more_than_asked():
    blob = archive_bytes(compact(data("f4", (10, 10)), block=(5, 5)))
    r = Reader(blob, extra=1)
    with pytest.raises(RuntimeError) as info:
        kol.read_array(r)
    n = r.requests[-1]
    assert str(info.value) == f"IO error: read() returned {n + 1} bytes for a request of {n}"


@pytest.mark.parametrize("method", ["read", "seek", "tell"])
def test_reader_exceptions_become_io_errors(method):
    # Large enough that the sections lie beyond the first buffer, so the reader must seek.
    blob = archive_bytes(compact(data("f8", (300, 300)), block=(32, 32)))
    assert len(blob) > 3 * 8192
    r = Reader(blob)

    def boom(*args):
        raise ValueError(f"{method} broke")

    setattr(r, method, boom)
    with pytest.raises(RuntimeError, match=re.escape(f"IO error: ValueError: {method} broke")):
        kol.read_array(r)


class Failing:
    """A file object over `f` whose `at`-th call of `method` raises `exc`; counts every call."""

    def __init__(self, f, methods, method=None, at=0, exc=None):
        self.method, self.at, self.exc, self.calls = method, at, exc, {}
        for name in methods:
            setattr(self, name, self._counted(name, getattr(f, name)))

    def _counted(self, name, inner):
        def call(*args):
            self.calls[name] = self.calls.get(name, 0) + 1
            if name == self.method and self.calls[name] == self.at:
                raise self.exc
            return inner(*args)
        return call


# Large enough that the reader seeks to sections beyond its first buffer.
FAILING_SOURCE = compact(data("f8", (300, 300)), block=(32, 32))
FAILING_BLOB = archive_bytes(FAILING_SOURCE)


def run_failing(op, *failure):
    """Reads FAILING_BLOB or writes FAILING_SOURCE through a `Failing` object; returns the object."""
    if op == "read":
        obj = Failing(io.BytesIO(FAILING_BLOB), ("read", "seek", "tell"), *failure)
        kol.read_array(obj)
    else:
        obj = Failing(io.BytesIO(), ("write", "seek", "tell", "flush"), *failure)
        kol.write_array(FAILING_SOURCE, obj)
    return obj


def first_and_last_calls(op):
    calls = run_failing(op).calls
    assert set(calls) == ({"read", "seek", "tell"} if op == "read" else {"write", "seek", "tell", "flush"})
    return [(method, at, n) for method, n in sorted(calls.items()) for at in sorted({1, n})]


class Stop(BaseException):
    pass


@pytest.mark.parametrize("op", ["read", "write"])
@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, Stop, MemoryError])
def test_file_object_interrupts_and_memory_errors_pass_unchanged(op, exc_type):
    for method, at, _ in first_and_last_calls(op):
        exc = exc_type(f"{method} call {at}")
        with pytest.raises(exc_type) as info:
            run_failing(op, method, at, exc)
        assert info.value is exc, (method, at)


@pytest.mark.parametrize("op", ["read", "write"])
def test_file_object_exceptions_are_the_cause_of_the_io_error(op):
    for method, at, n in first_and_last_calls(op):
        exc = ValueError(f"{method} call {at}")
        with pytest.raises(Exception) as info:
            run_failing(op, method, at, exc)
        # The flush after the archive is complete fails as an OSError of its own.
        last_flush = op == "write" and method == "flush" and at == n
        assert type(info.value) is (OSError if last_flush else RuntimeError), (method, at)
        assert str(info.value) == ("" if last_flush else "IO error: ") + f"ValueError: {method} call {at}"
        assert info.value.__cause__ is exc


def test_reader_returning_str_or_bad_position():
    blob = archive_bytes(compact(data("f4", (10, 10)), block=(5, 5)))
    r = Reader(blob)
    r.read = lambda n: "kol1"
    with pytest.raises(RuntimeError, match=re.escape("IO error: TypeError: ")):
        kol.read_array(r)
    r = Reader(blob)
    r.tell = lambda: -1
    with pytest.raises(RuntimeError, match=re.escape("IO error: OverflowError: ")):
        kol.read_array(r)


class Writer:
    """A writer over a BytesIO whose answers can be shaped."""

    def __init__(self, max_write=None, seek_returns_none=False, count=None):
        self.f = io.BytesIO()
        self.max_write, self.seek_returns_none, self.count = max_write, seek_returns_none, count
        self.views = []

    def write(self, b):
        assert isinstance(b, memoryview) and b.readonly
        self.views.append(len(b))
        data = bytes(b)[:self.max_write] if self.max_write else bytes(b)
        n = self.f.write(data)
        return self.count(len(b)) if self.count else n

    def seek(self, off, whence=0):
        r = self.f.seek(off, whence)
        return None if self.seek_returns_none else r

    def tell(self):
        return self.f.tell()


def test_writer_partial_writes_none_seek_and_no_flush_give_the_same_bytes():
    a = compact(data("f8", (200, 300)))
    expected = archive_bytes(a)
    for w in (Writer(max_write=1000), Writer(seek_returns_none=True), Writer(count=lambda n: None)):
        assert not hasattr(w, "flush")
        kol.write_array(a, w)
        assert w.f.getvalue() == expected
    # Chunks of 8192 bytes at most are handed over.
    assert max(Writer().views or [0]) <= 8192
    w = Writer()
    kol.write_array(a, w)
    assert max(w.views) == 8192


def test_writer_flush_called_and_its_failures():
    a = compact(data("f4", (10, 10)), block=(5, 5))
    calls = []
    w = Writer()
    w.flush = lambda: calls.append(1)
    kol.write_array(a, w)
    assert calls  # called when present

    def failing_flush():
        raise ValueError("flush broke")

    w = Writer()
    w.flush = failing_flush
    with pytest.raises(RuntimeError, match=re.escape("IO error: ValueError: flush broke")):
        kol.write_array(a, w)

    # The flush that follows a successful write: OSError with the exception's text.
    state = {"n": 0}

    def flush_once_then_fail():
        state["n"] += 1
        if state["n"] > 1:
            raise ValueError("late flush broke")

    w = Writer()
    w.flush = flush_once_then_fail
    with pytest.raises(OSError, match=re.escape("ValueError: late flush broke")):
        kol.write_array(a, w)


@pytest.mark.parametrize("case", ["count-too-large", "count-zero", "count-str", "write-raises", "seek-raises",
                                  "tell-raises"])
def test_writer_faults_are_io_errors(case):
    a = compact(data("f8", (100, 100)), block=(32, 32))
    w = Writer()
    if case == "count-too-large":
        w.count = lambda n: n + 1
    elif case == "count-zero":
        w.count = lambda n: 0
    elif case == "count-str":
        w.count = lambda n: "all"
    else:
        method = case.split("-")[0]

        def boom(*args):
            raise ValueError(f"{method} broke")

        setattr(w, method, boom)
    with pytest.raises(RuntimeError) as info:
        kol.write_array(a, w)
    msg = str(info.value)
    if case == "count-too-large":
        n = w.views[-1]
        assert msg == f"IO error: write() reported {n + 1} bytes written for a buffer of {n}"
    elif case == "count-zero":
        assert msg == "IO error: failed to write whole buffer"
    elif case == "count-str":
        assert msg.startswith("IO error: TypeError: ")
    else:
        assert msg == f"IO error: ValueError: {case.split('-')[0]} broke"


def test_writer_keeping_an_export_of_its_view():
    # write() keeps a buffer export of the memoryview, so the view cannot be released: that chunk
    # is abandoned to the holder (never reused or freed) and the failure is reported.
    a = compact(data("f4", (100, 200)))
    expected = archive_bytes(a)
    kept = []

    class Keeper(Writer):
        def write(self, b):
            kept.append((pickle.PickleBuffer(b), bytes(b)))
            return self.f.write(b)

    with pytest.raises(RuntimeError, match=re.escape("IO error: BufferError: memoryview has 1 exported buffer")):
        kol.write_array(a, Keeper())
    del a
    gc.collect()
    held, copy = kept[0]
    assert bytes(held.raw()) == copy == expected[:len(copy)]


def test_writer_keeping_arrays_over_its_views():
    # NumPy arrays over the views keep the chunks alive without an export of the view itself: the
    # release succeeds, and the chunks they see are replaced rather than overwritten.
    a = compact(data("f4", (100, 200)))
    kept = []

    class Keeper(Writer):
        def write(self, b):
            kept.append((np.frombuffer(b, dtype=np.uint8), bytes(b)))
            return self.f.write(b)

    w = Keeper()
    kol.write_array(a, w)
    assert w.f.getvalue() == archive_bytes(a)
    del a, w
    gc.collect()
    assert len(kept) > 2
    for arr, copy in kept:
        assert arr.tobytes() == copy


def test_writer_keeping_the_chunk_object_sees_it_unchanged():
    # view.obj is the chunk itself: a chunk referenced elsewhere is replaced, not overwritten.
    a = compact(data("f4", (100, 200)))
    kept = []

    class Keeper(Writer):
        def write(self, b):
            kept.append((b.obj, bytes(b)))
            return self.f.write(b)

    w = Keeper()
    kol.write_array(a, w)
    assert w.f.getvalue() == archive_bytes(a)
    for obj, copy in kept:
        assert bytes(obj[:len(copy)]) == copy


def test_writer_opened_for_appending_is_refused(tmp_path):
    path = tmp_path / "app.kol"
    path.write_bytes(b"x" * 10)
    with open(path, "ab") as f:
        with pytest.raises(ValueError, match="opened for appending"):
            kol.write_array(np.zeros(3), f)
    assert path.read_bytes() == b"x" * 10
    # The supported way: open for update and seek to the end.
    a = compact(data("f4", (10, 10)), block=(5, 5))
    with open(path, "r+b") as f:
        f.seek(0, 2)
        kol.write_array(a, f)
    np.testing.assert_array_equal(kol.read_array(path, offset=10).numpy(), data("f4", (10, 10)))


@pytest.mark.parametrize("mode, refused", [
    ("a", True), ("ab", True), ("a+", True), ("ab+", True), ("at", True), ("a+b", True),
    # a `mode` attribute that is no mode of open(): the writer is used
    ("data", False), ("append", False), ("rw-a", False), ("", False), (2, False), (b"ab", False),
    ("wb", False), ("r+b", False),
])
def test_writer_mode_attribute_refuses_only_append_modes(mode, refused):
    class ModeWriter(Writer):
        pass

    w = ModeWriter()
    w.mode = mode
    a = compact(data("f4", (10, 10)), block=(5, 5))
    if refused:
        with pytest.raises(ValueError, match="opened for appending"):
            kol.write_array(a, w)
        assert w.f.getvalue() == b""
    else:
        kol.write_array(a, w)
        assert w.f.getvalue() == archive_bytes(a)


def test_writer_whose_writes_land_at_the_end_is_detected():
    class AppendingWriter:
        """Accepts seeks, but every write goes to the end (as O_APPEND does); no mode to tell."""

        def __init__(self):
            self.buf, self.pos = bytearray(), 0

        def write(self, b):
            self.buf += b
            self.pos = len(self.buf)

        def seek(self, off, whence=0):
            self.pos = off if whence == 0 else self.pos + off if whence == 1 else len(self.buf) + off
            return self.pos

        def tell(self):
            return self.pos

    with pytest.raises(RuntimeError, match=re.escape("IO error: ") + ".*opened for appending"):
        kol.write_array(compact(data("f4", (100, 200))), AppendingWriter())


def test_failed_write_leaves_a_partial_archive_with_zero_record():
    a = compact(data("f8", (100, 100)), block=(32, 32))
    expected = archive_bytes(a)
    limit = len(expected) // 2

    class Failing(Writer):
        def write(self, b):
            if self.f.tell() + len(b) > limit:
                raise OSError("disk full")
            return self.f.write(b)

    w = Failing()
    with pytest.raises(RuntimeError, match=re.escape("IO error: OSError: disk full")):
        kol.write_array(a, w)
    got = w.f.getvalue()
    end, record, _, _ = parse(got) if len(got) > 100 else (None, (0, 0, 0, 0), None, None)
    assert record == (0, 0, 0, 0)
    with pytest.raises(RuntimeError):
        kol.read_array(io.BytesIO(got))
