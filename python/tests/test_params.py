"""The `params` dict: every refusal with its class and exact text, the check order, and what the
accepted values do to a compacted array (seen in the archive's own headers and in the data)."""
import io
import re
import struct

import numpy as np
import pytest

import kol

X = np.arange(24, dtype=np.float32).reshape(4, 6)

WRAP = {
    "block_shape": "block_shape must be of type Vec<u32>: ",
    "block_shape_fixed_dims": "block_shape_fixed_dims must be of type Vec<bool>: ",
    "block_size": "block_size must be of type u64: ",
    "read_size": "read_size must be of type ItemOrTuple<u64>: ",
    "codec": "codec must be of type String: ",
    "compression_level": "compression_level must be of type i32: ",
    "filters": "filters must be of type Vec<String>: ",
}
STR_TO_VEC = "TypeError: Can't extract `str` to `Vec`"


class DictSub(dict):
    pass


# (params, exception class, message start, message end); a message given whole has end None.
REFUSALS = [
    # conversions of step 3, with the underlying error's type name and text after the wrapper
    ({"block_shape": "12"}, TypeError, WRAP["block_shape"] + STR_TO_VEC, ""),
    ({"block_shape": [-2]}, TypeError, WRAP["block_shape"] + "OverflowError: ", ""),
    ({"block_shape": [2**32]}, TypeError, WRAP["block_shape"] + "OverflowError: ", ""),
    ({"block_shape": [1.5]}, TypeError, WRAP["block_shape"] + "TypeError: ", ""),
    ({"block_shape": 3}, TypeError, WRAP["block_shape"] + "TypeError: ", ""),
    ({"block_shape_fixed_dims": "ab"}, TypeError, WRAP["block_shape_fixed_dims"] + STR_TO_VEC, ""),
    ({"block_shape_fixed_dims": [1, 0]}, TypeError, WRAP["block_shape_fixed_dims"] + "TypeError: ", ""),
    ({"block_size": -1}, TypeError, WRAP["block_size"] + "OverflowError: ", ""),
    ({"block_size": 2**64}, TypeError, WRAP["block_size"] + "OverflowError: ", ""),
    ({"block_size": "1"}, TypeError, WRAP["block_size"] + "TypeError: ", ""),
    ({"read_size": [1, 2]}, TypeError,
     WRAP["read_size"] + "TypeError: expected an int, or a tuple of ints, got list", None),
    ({"read_size": 1.5}, TypeError,
     WRAP["read_size"] + "TypeError: expected an int, or a tuple of ints, got float", None),
    ({"read_size": (1, -1)}, TypeError, WRAP["read_size"] + "OverflowError: ", ""),
    ({"codec": 3}, TypeError, WRAP["codec"] + "TypeError: ", ""),
    ({"compression_level": 2**40}, TypeError, WRAP["compression_level"] + "OverflowError: ", ""),
    ({"compression_level": "9"}, TypeError, WRAP["compression_level"] + "TypeError: ", ""),
    ({"filters": "byte-shuffle"}, TypeError, WRAP["filters"] + STR_TO_VEC, ""),
    # the int fails its conversion before any name is mapped
    ({"filters": ["byte-shuffle", "lz4", 3]}, TypeError, WRAP["filters"] + "TypeError: ", ""),
    # unknown keys: after all conversions, sorted by bytes
    ({"zeta": 1, "alpha": 2}, TypeError, "Unexpected array params kwargs: alpha, zeta", None),
    ({"Zeta": 1, "alpha": 2, "block_size": 4}, TypeError, "Unexpected array params kwargs: Zeta, alpha", None),
    ({"zeta": 1, "block_shape": "12"}, TypeError, WRAP["block_shape"] + STR_TO_VEC, None),
    ({"filters": ["lz4"], "zeta": 1}, TypeError, "Unexpected array params kwargs: zeta", None),
    # the first failing key in the fixed order wins, whatever the dict's order
    ({"filters": 1, "block_size": -1}, TypeError, WRAP["block_size"], ""),
    # values of the right type
    ({"read_size": ()}, ValueError, "read_size must be a scalar or a 2-element tuple, got 0 elements", None),
    ({"read_size": (1, 2, 3)}, ValueError, "read_size must be a scalar or a 2-element tuple, got 3 elements", None),
    ({"codec": "ZSTD"}, ValueError, "Unsupported codec: ZSTD", None),
    ({"codec": "zstd "}, ValueError, "Unsupported codec: zstd ", None),
    ({"compression_level": 200}, RuntimeError, "compression level 200 is out of the supported range", None),
    ({"compression_level": -129}, RuntimeError, "compression level -129 is out of the supported range", None),
    ({"filters": ["lz4"]}, ValueError, "Unsupported filter: lz4", None),
    ({"filters": ["Byte-shuffle"]}, ValueError, "Unsupported filter: Byte-shuffle", None),
    ({"filters": ["byte-shuffle"] * 5}, RuntimeError, "At most 4 filters are supported", None),
    # lists longer than the dimension limit
    ({"block_shape": [1] * 9}, ValueError, "Number of dimensions 9 exceeds the maximum supported 8", None),
    ({"block_shape_fixed_dims": [True] * 9}, ValueError, "Number of dimensions 9 exceeds the maximum supported 8",
     None),
]


def check_raises(call, exc, start, end):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    text = str(info.value)
    if end is None:
        assert text == start
    else:
        assert text.startswith(start) and text.endswith(end), text


@pytest.mark.parametrize("params,exc,start,end", REFUSALS, ids=[repr(r[0])[:60] for r in REFUSALS])
@pytest.mark.parametrize("fn", ["compact", "asarray"])
def test_refusals(fn, params, exc, start, end):
    check_raises(lambda: getattr(kol, fn)(X, params=params), exc, start, end)


def test_refusal_leaves_the_dict_unchanged_and_subclasses_are_read():
    params = DictSub({"codec": "ZSTD", "block_size": 4})
    with pytest.raises(ValueError, match=re.escape("Unsupported codec: ZSTD")):
        kol.compact(X, params=params)
    assert params == {"codec": "ZSTD", "block_size": 4}


def test_non_str_key_and_non_dict_params():
    with pytest.raises(TypeError):
        kol.compact(X, params={1: 2})
    with pytest.raises(TypeError, match="params"):
        kol.compact(X, params=[1])
    with pytest.raises(TypeError, match="params"):
        kol.asarray(X, params="block_size")


@pytest.mark.parametrize("params", [None, {}, DictSub(), {k: None for k in WRAP}])
def test_no_params(params):
    a = kol.compact(X, params=params)
    np.testing.assert_array_equal(a.numpy(), X)


# Accepted values: the data survives compaction with them.
ACCEPTED = [
    {"block_shape": [2, 3]},
    {"block_shape": (4, 6), "block_shape_fixed_dims": (True, True)},
    {"block_shape": np.array([1, 2], dtype=np.uint8)},
    {"block_shape": [2, 3], "block_shape_fixed_dims": [np.True_, False]},
    {"block_shape": [2, 3], "block_shape_fixed_dims": np.array([True, False])},
    {"block_size": 0},
    {"block_size": 2**64 - 1},
    {"read_size": 0},
    {"read_size": (1000, 10)},
    {"read_size": (5,)},
    {"read_size": (16, 2**64 - 1)},
    {"read_size": True},
    {"codec": "zstd"},
    {"compression_level": 9},
    {"compression_level": -128},
    {"compression_level": 127},
    {"filters": []},
    {"filters": ["bit-shuffle", "bit-shuffle"]},
    {"filters": ("byte-shuffle", "bit-shuffle", "byte-shuffle", "bit-shuffle")},
]


@pytest.mark.parametrize("params", ACCEPTED, ids=[repr(p)[:60] for p in ACCEPTED])
def test_accepted_values_compact_the_same_data(params):
    a = kol.compact(X, params=params)
    np.testing.assert_array_equal(a.numpy(), X)
    b = kol.asarray(X, params=params)
    np.testing.assert_array_equal(b.numpy(), X)


def test_lengths_are_judged_against_the_array_later():
    # A block shape of the wrong length passes the dict check and fails where it is applied, as
    # the core's error: RuntimeError with its bare message.
    with pytest.raises(RuntimeError) as info:
        kol.compact(X, params={"block_shape": [2]})
    assert str(info.value) == "ndim does not match block_shape length: expected 2, got 1"
    with pytest.raises(RuntimeError):
        kol.compact(5, params={"block_shape": [2]})


# ---- what the values do, read back from the archive headers ----


def varint(buf, pos):
    shift = value = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def fields(msg):
    """Top-level fields of a protobuf message: {number: [values]} (bytes for length-delimited)."""
    out, pos = {}, 0
    while pos < len(msg):
        key, pos = varint(msg, pos)
        num, wire = key >> 3, key & 7
        if wire == 0:
            v, pos = varint(msg, pos)
        elif wire == 2:
            n, pos = varint(msg, pos)
            v, pos = msg[pos:pos + n], pos + n
        elif wire == 1:
            v, pos = struct.unpack_from("<Q", msg, pos)[0], pos + 8
        elif wire == 5:
            v, pos = struct.unpack_from("<I", msg, pos)[0], pos + 4
        else:
            raise AssertionError(f"wire type {wire}")
        out.setdefault(num, []).append(v)
    return out


def packed(values):
    out = []
    for v in values:
        if isinstance(v, int):
            out.append(v)
        else:
            pos = 0
            while pos < len(v):
                x, pos = varint(v, pos)
                out.append(x)
    return out


def archive_headers(array):
    """(block shape, filter names) of the archive that write_array makes of `array`."""
    if not hasattr(kol, "write_array"):
        pytest.skip("write_array is not available")
    sink = io.BytesIO()
    kol.write_array(array, sink)
    buf = sink.getvalue()
    assert buf[:4] == b"kol1"
    pos, msgs = 4, []
    for _ in range(3):
        n, pos = varint(buf, pos)
        msgs.append(buf[pos:pos + n])
        pos += n
    block_shape = packed(fields(msgs[1]).get(2, []))
    names = []
    for f in fields(msgs[2]).get(5, []):
        (num,) = fields(f).keys()
        names.append({1: "byte-shuffle", 2: "bit-shuffle"}[num])
    return block_shape, names


def test_block_shape_and_filters_reach_the_archive():
    a = kol.compact(X, params={"block_shape": [2, 3], "block_shape_fixed_dims": [True, True],
                               "filters": ["bit-shuffle", "byte-shuffle"]})
    assert archive_headers(a) == ([2, 3], ["bit-shuffle", "byte-shuffle"])


def test_empty_filter_list_is_no_filters():
    a = kol.compact(X, params={"filters": []})
    assert archive_headers(a)[1] == []


@pytest.mark.parametrize("key,value", [("compression_level", 9), ("codec", "zstd")])
def test_any_encoder_key_resets_the_inherited_filters(key, value):
    src = kol.compact(X, params={"filters": ["bit-shuffle"]})
    assert archive_headers(src)[1] == ["bit-shuffle"]
    # Without encoder keys the source's filters are inherited ...
    assert archive_headers(kol.compact(src, params={"block_size": 64}))[1] == ["bit-shuffle"]
    # ... with any of them the encoder starts from the defaults.
    again = kol.compact(src, params={key: value})
    assert archive_headers(again)[1] == ["byte-shuffle"]
    np.testing.assert_array_equal(again.numpy(), X)
