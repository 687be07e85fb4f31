"""Independent check of the block codec's frames.

`kol_codec_dump` (built with the core tests) encodes a block with the core codec; here the
`zstandard` package decompresses the frame and NumPy undoes the filters, which must give back the
block. The frame must be one zstd frame that records the block's size and has no checksum and no
dictionary. Skipped unless KOL_CODEC_DUMP names the executable
(failed instead when KOL_REQUIRE_ORACLES is set, as in `make test`).
"""

import subprocess

import numpy as np
import pytest

import oracle_tools

zstandard = oracle_tools.package("zstandard")

DUMP = oracle_tools.tool("KOL_CODEC_DUMP", "kol_codec_dump")

BYTE, BIT = "byte-shuffle", "bit-shuffle"


def encode(block: np.ndarray, itemsize: int, level: int, filters: list[str]) -> bytes:
    out = subprocess.run([DUMP, str(itemsize), str(level), *filters], input=block.tobytes(),
                         capture_output=True, check=True)
    return out.stdout


def byte_unshuffle(data: np.ndarray, s: int) -> np.ndarray:
    n = data.size // s
    return data.reshape(s, n).T.reshape(-1)


def bit_unshuffle(data: np.ndarray, s: int) -> np.ndarray:
    # Rows 8h + k of N / 8 bytes hold bit k of byte h of elements 0 .. N - 1 (element e at bit e % 8
    # of row byte e // 8); the bytes after N * s are the tail, unchanged.
    n = data.size // s
    big_n = n // 8 * 8
    rows = data[: big_n * s].reshape(8 * s, big_n // 8)
    bits = np.unpackbits(rows, axis=1, bitorder="little")  # [8h + k, e]
    elems = np.packbits(bits.reshape(s, 8, big_n).transpose(2, 0, 1), axis=-1, bitorder="little")  # [e, h, 1]
    return np.concatenate([elems.reshape(-1), data[big_n * s:]])


def sample(rng: np.random.Generator, nbytes: int) -> np.ndarray:
    small = rng.integers(0, 4, nbytes, dtype=np.uint8)
    wide = rng.integers(0, 256, nbytes, dtype=np.uint8)
    return np.where(rng.random(nbytes) < 0.15, wide, small).astype(np.uint8)


FILTER_LISTS = [[], [BYTE], [BIT], [BIT, BYTE], [BYTE, BIT, BYTE], [BIT, BIT, BYTE, BIT]]


@pytest.mark.parametrize("filters", FILTER_LISTS, ids=lambda f: "+".join(f) or "none")
@pytest.mark.parametrize("itemsize", [1, 2, 3, 4, 8, 12, 16, 32])
def test_frame_decodes_with_zstandard_and_numpy(itemsize, filters):
    rng = np.random.default_rng(1000 * itemsize + len(filters))
    for n, level in [(0, 3), (7, 3), (8, 1), (9, 3), (1000, -3), (4099, 19)]:
        block = sample(rng, n * itemsize)
        frame = encode(block, itemsize, level, filters)

        params = zstandard.get_frame_parameters(frame)
        assert params.content_size == block.size
        assert not params.has_checksum
        assert params.dict_id == 0
        data = np.frombuffer(zstandard.ZstdDecompressor().decompress(frame), dtype=np.uint8)
        assert data.size == block.size

        for f in reversed(filters):
            data = bit_unshuffle(data, itemsize) if f == BIT else byte_unshuffle(data, itemsize)
        np.testing.assert_array_equal(data, block, err_msg=f"n={n} level={level}")


def test_byte_shuffle_layout():
    # Eight little-endian 16-bit values 1 .. 8: byte 0 of every element, then byte 1.
    block = np.arange(1, 9, dtype="<u2").view(np.uint8)
    frame = encode(block, 2, 3, [BYTE])
    assert zstandard.ZstdDecompressor().decompress(frame) == bytes(range(1, 9)) + bytes(8)


def test_bit_shuffle_layout():
    block = np.arange(1, 10, dtype="<u2").view(np.uint8)
    frame = encode(block, 2, 3, [BIT])
    assert zstandard.ZstdDecompressor().decompress(frame) == bytes([0x55, 0x66, 0x78, 0x80]) + bytes(12) + b"\x09\x00"
