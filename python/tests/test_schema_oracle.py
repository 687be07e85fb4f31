"""Independent check of the archive schema's own protobuf encoder and decoder.

`kol_schema_dump` (built with the core tests) runs the core's encoder and decoder on messages
given as JSON; the `protobuf` package, with classes built at test time from `kol_v1.proto`, is the
oracle. For seeded random messages of every type: our bytes equal the package's serialisation,
the package parses our bytes back to the same fields, and we decode what the package writes, also
in forms our encoder never emits (unpacked integer lists, concatenated messages that merge,
unknown fields, truncations). Skipped unless KOL_SCHEMA_DUMP names the executable
(failed instead when KOL_REQUIRE_ORACLES is set, as in `make test`).
"""

import json
import pathlib
import random
import re
import subprocess

import pytest

import oracle_tools

DUMP = oracle_tools.tool("KOL_SCHEMA_DUMP", "kol_schema_dump")

PROTO = pathlib.Path(__file__).with_name("kol_v1.proto")
TYPES = ["FileMetadata", "ArrayHeader", "BlockTableHeader", "Dtype"]
DELIMITED = ["FileMetadata", "ArrayHeader", "BlockTableHeader"]


# ---- Classes from kol_v1.proto: a parser for the subset the schema uses ----

LABEL_OPTIONAL, LABEL_REPEATED = 1, 3  # FieldDescriptorProto.Label
TYPE_MESSAGE, TYPE_ENUM = 11, 14  # FieldDescriptorProto.Type
SCALARS = {
    "double": 1, "float": 2, "int64": 3, "uint64": 4, "int32": 5, "fixed64": 6, "fixed32": 7,
    "bool": 8, "string": 9, "bytes": 12, "uint32": 13, "sfixed32": 15, "sfixed64": 16,
    "sint32": 17, "sint64": 18,
}


def tokens(text):
    text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)
    return re.findall(r'"[^"]*"|[A-Za-z_][\w.]*|-?\d+|[{}=;\[\](),<>]', text)


def file_descriptor(text, unpacked=False):
    """A FileDescriptorProto for `text`; `unpacked` marks repeated integers packed=false."""
    from google.protobuf import descriptor_pb2

    toks = tokens(text)
    pos = 0

    def take(expected=None):
        nonlocal pos
        t = toks[pos]
        pos += 1
        if expected is not None and t != expected:
            raise ValueError(f"expected {expected!r}, got {t!r}")
        return t

    fdp = descriptor_pb2.FileDescriptorProto(name="kol_v1.proto")
    pending = []  # (field, type name, scope): resolved once every name is known
    names = {}  # full name -> "message" | "enum"

    def enum(into, scope):
        e = into.add(name=take())
        names[f"{scope}.{e.name}"] = "enum"
        take("{")
        while toks[pos] != "}":
            e.value.add(name=take(), number=(take("="), int(take()))[1])
            take(";")
        take("}")

    def field(msg, scope, label, oneof=None):
        type_name, name = take(), take()
        take("=")
        f = msg.field.add(name=name, number=int(take()), label=label)
        if oneof is not None:
            f.oneof_index = oneof
        if type_name in SCALARS:
            f.type = SCALARS[type_name]
            if unpacked and label == LABEL_REPEATED:
                f.options.packed = False
        else:
            pending.append((f, type_name, scope))
        take(";")

    def message(into, scope):
        m = into.add(name=take())
        inner = f"{scope}.{m.name}"
        names[inner] = "message"
        take("{")
        while toks[pos] != "}":
            t = toks[pos]
            if t == "message":
                take()
                message(m.nested_type, inner)
            elif t == "enum":
                take()
                enum(m.enum_type, inner)
            elif t == "oneof":
                take()
                m.oneof_decl.add(name=take())
                take("{")
                while toks[pos] != "}":
                    field(m, inner, LABEL_OPTIONAL, oneof=len(m.oneof_decl) - 1)
                take("}")
            elif t == "reserved":
                while take() != ";":
                    pass
            elif t == "repeated":
                take()
                field(m, inner, LABEL_REPEATED)
            else:
                field(m, inner, LABEL_OPTIONAL)
        take("}")

    scope = ""
    while pos < len(toks):
        t = take()
        if t == "syntax":
            take("=")
            fdp.syntax = take().strip('"')
            take(";")
        elif t == "package":
            fdp.package = take()
            scope = "." + fdp.package
            take(";")
        elif t == "message":
            message(fdp.message_type, scope)
        elif t == "enum":
            enum(fdp.enum_type, scope)
        else:
            raise ValueError(f"unexpected {t!r}")

    for f, type_name, fscope in pending:
        parts = fscope.split(".")
        for k in range(len(parts), 0, -1):
            full = ".".join(parts[:k]) + "." + type_name
            if full in names:
                f.type_name = full
                f.type = TYPE_MESSAGE if names[full] == "message" else TYPE_ENUM
                break
        else:
            raise ValueError(f"unknown type {type_name}")
    return fdp


def classes(unpacked=False):
    from google.protobuf import descriptor_pool, message_factory

    pool = descriptor_pool.DescriptorPool()
    pool.Add(file_descriptor(PROTO.read_text(), unpacked))
    return {t: message_factory.GetMessageClass(pool.FindMessageTypeByName(f"kol.v1.{t}")) for t in TYPES}


# The package is a test dependency: its absence fails the tests (only a missing tool skips them).
@pytest.fixture(scope="module")
def pb():
    return classes()


@pytest.fixture(scope="module")
def pb_unpacked():
    return classes(unpacked=True)


# ---- Messages as dicts (the tool's JSON form) ----

def repeated(fd):
    flag = getattr(fd, "is_repeated", None)  # newer releases; older ones only have `label`
    return flag if flag is not None else fd.label == fd.LABEL_REPEATED


def to_msg(msg, d):
    for key, value in d.items():
        fd = msg.DESCRIPTOR.fields_by_name[key]
        if repeated(fd):
            if fd.message_type is not None:
                for e in value:
                    to_msg(getattr(msg, key).add(), e)
            else:
                getattr(msg, key).extend(value)
        elif fd.message_type is not None:
            sub = getattr(msg, key)
            sub.SetInParent()
            to_msg(sub, value)
        else:
            setattr(msg, key, value)
    return msg


def from_msg(msg):
    """Every scalar and list; messages only when present (what the tool prints)."""
    d = {}
    for fd in msg.DESCRIPTOR.fields:
        value = getattr(msg, fd.name)
        if repeated(fd):
            d[fd.name] = [from_msg(e) for e in value] if fd.message_type is not None else list(value)
        elif fd.message_type is not None:
            if msg.HasField(fd.name):
                d[fd.name] = from_msg(value)
        else:
            d[fd.name] = value
    return d


U64_EDGES = [0, 1, 127, 128, 300, 2**32 - 1, 2**32, 2**63, 2**64 - 1]
U32_EDGES = [0, 1, 127, 128, 16383, 16384, 2**31, 2**32 - 1]
I32_EDGES = [0, 1, 2, 3, 14, 99, -1, -(2**31), 2**31 - 1]
NAME_CHARS = "abcxyz_09 \"\\/\n\t\u00e9\u00df\u4e2d\u0001\U0001f600"


def maybe(rng, value):
    """A field left out or given: both mean the same for scalars."""
    return value if rng.random() < 0.8 else None


def rand_u64(rng):
    return rng.choice(U64_EDGES) if rng.random() < 0.4 else rng.getrandbits(rng.choice([7, 14, 32, 64]))


def rand_u32(rng):
    return rng.choice(U32_EDGES) if rng.random() < 0.4 else rng.getrandbits(rng.choice([7, 14, 32]))


def drop_none(d):
    return {k: v for k, v in d.items() if v is not None}


def rand_dtype(rng, depth):
    d = {"shape": [rand_u32(rng) for _ in range(rng.randrange(4))], "itemsize": maybe(rng, rand_u32(rng)),
         "alignment": maybe(rng, rand_u32(rng))}
    kind = rng.choice(["none", "scalar", "struct"] if depth > 0 else ["none", "scalar"])
    if kind == "scalar":
        d["scalar"] = drop_none({"kind": maybe(rng, rng.choice(I32_EDGES)),
                                 "endianness": maybe(rng, rng.choice(I32_EDGES))})
    elif kind == "struct":
        fields = []
        for _ in range(rng.randrange(4)):
            f = {"name": maybe(rng, "".join(rng.choice(NAME_CHARS) for _ in range(rng.randrange(6)))),
                 "offset": maybe(rng, rand_u32(rng))}
            if rng.random() < 0.7:
                f["dtype"] = rand_dtype(rng, depth - 1)
            fields.append(drop_none(f))
        d["struct"] = {"fields": fields}
    return drop_none(d)


def rand_message(rng, type_name):
    if type_name == "FileMetadata":
        return drop_none({"archive_type": maybe(rng, rng.choice(I32_EDGES)),
                          "lib_version_semver": maybe(rng, rng.choice([393216, rand_u64(rng)]))})
    if type_name == "ArrayHeader":
        return {"shape": [rand_u64(rng) for _ in range(rng.randrange(6))],
                "block_shape": [rand_u64(rng) for _ in range(rng.randrange(6))]}
    if type_name == "Dtype":
        return rand_dtype(rng, 3)
    d = {"nitems": maybe(rng, rand_u64(rng)), "block_size": maybe(rng, rand_u64(rng)),
         "filters": [rng.choice([{"byte_shuffle": {}}, {"bit_shuffle": {}}, {}]) for _ in range(rng.randrange(5))]}
    if rng.random() < 0.8:
        d["dtype"] = rand_dtype(rng, 2)
    if rng.random() < 0.8:
        d["codec"] = {"zstd": {}} if rng.random() < 0.8 else {}
    if rng.random() < 0.8:
        d["blocks"] = {}
    return drop_none(d)


# ---- The tool ----

def run(requests):
    """One kol_schema_dump run over (verb, type, argument) requests; ("ok" | "error", text) each."""
    lines = [f"{verb} {t} {arg}" for verb, t, arg in requests]
    out = subprocess.run([DUMP], input="\n".join(lines).encode() + b"\n", capture_output=True, check=True)
    replies = out.stdout.decode().split("\n")[:-1]
    assert len(replies) == len(requests)
    return [tuple(r.split(" ", 1)) for r in replies]


def hexa(b):
    return b.hex() or "-"


def encode_all(items, verb="encode"):
    replies = run([(verb, t, json.dumps(d, ensure_ascii=False)) for t, d in items])
    assert all(status == "ok" for status, _ in replies), replies
    return [bytes.fromhex(h) if h != "-" else b"" for _, h in replies]


def decode_all(items):
    """Decoded dicts, or the error text as a str."""
    out = []
    for status, text in run([("decode", t, hexa(b)) for t, b in items]):
        out.append(json.loads(text) if status == "ok" else text)
    return out


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def samples(seed, count=150):
    rng = random.Random(seed)
    return rng, [(t, rand_message(rng, t)) for t in TYPES for _ in range(count)]


# ---- Tests ----

def test_encoding_is_the_package_serialisation(pb):
    _, items = samples(1)
    ours = encode_all(items)
    for (t, d), got in zip(items, ours):
        want = to_msg(pb[t](), d).SerializeToString()
        assert got == want, (t, d)
        back = pb[t]()
        back.ParseFromString(got)
        assert from_msg(back) == from_msg(to_msg(pb[t](), d)), (t, d)

    delimited = [(t, d) for t, d in items if t in DELIMITED]
    for (t, d), got in zip(delimited, encode_all(delimited, "encode-delimited")):
        body = to_msg(pb[t](), d).SerializeToString()
        assert got == varint(len(body)) + body, (t, d)


def test_decoding_what_the_package_writes(pb, pb_unpacked):
    _, items = samples(2)
    written = []
    for t, d in items:
        written.append((t, to_msg(pb[t](), d).SerializeToString(), d))
        # Repeated integers one key per value: a form our encoder never writes.
        written.append((t, to_msg(pb_unpacked[t](), d).SerializeToString(), d))
    for (t, _, d), got in zip(written, decode_all([(t, b) for t, b, _ in written])):
        assert got == from_msg(to_msg(pb[t](), d)), (t, d)


def test_unpacked_form_is_what_it_claims(pb_unpacked):
    # Guards the oracle itself: field 1 of ArrayHeader as two varint records.
    assert to_msg(pb_unpacked["ArrayHeader"](), {"shape": [5, 6]}).SerializeToString() == bytes([8, 5, 8, 6])


def test_concatenated_messages_merge_as_the_package_merges(pb):
    rng, items = samples(3, count=100)
    cases = []
    for t, first in items:
        second = rand_message(rng, t)
        data = to_msg(pb[t](), first).SerializeToString() + to_msg(pb[t](), second).SerializeToString()
        want = pb[t]()
        want.ParseFromString(data)  # later scalars win, lists append, messages merge, oneofs switch
        cases.append((t, data, from_msg(want)))
    for (t, _, want), got in zip(cases, decode_all([(t, b) for t, b, _ in cases])):
        assert got == want, t


def unknown_field(rng, number):
    wire = rng.choice([0, 1, 2, 3, 5])
    key = varint(number << 3 | wire)
    if wire == 0:
        return key + varint(rand_u64(rng))
    if wire == 1:
        return key + rng.randbytes(8)
    if wire == 5:
        return key + rng.randbytes(4)
    if wire == 2:
        body = rng.randbytes(rng.randrange(5))
        return key + varint(len(body)) + body
    # A group holding a varint and a nested group.
    inner = varint(2 << 3 | 0) + varint(7) + varint(3 << 3 | 3) + varint(3 << 3 | 4)
    return key + inner + varint(number << 3 | 4)


def test_unknown_fields_are_skipped_like_the_package(pb):
    rng, items = samples(4, count=60)
    unused = {"FileMetadata": [3, 15, 1000], "ArrayHeader": [3, 16, 2**29 - 1], "Dtype": [6, 19, 536],
              "BlockTableHeader": [6, 8, 100]}
    cases = []
    for t, d in items:
        body = to_msg(pb[t](), d).SerializeToString()
        extra = unknown_field(rng, rng.choice(unused[t]))
        data = (extra + body) if rng.random() < 0.5 else (body + extra)
        want = pb[t]()
        want.ParseFromString(data)
        cases.append((t, data, from_msg(want)))
    for (t, _, want), got in zip(cases, decode_all([(t, b) for t, b, _ in cases])):
        assert got == want, t


def test_truncated_messages_fail_exactly_when_the_package_fails(pb):
    from google.protobuf.message import DecodeError

    rng, items = samples(5, count=40)
    cases = []
    for t, d in items:
        data = to_msg(pb[t](), d).SerializeToString()
        for cut in sorted({rng.randrange(len(data) + 1) for _ in range(4)}):
            prefix = data[:cut]
            try:
                m = pb[t]()
                m.ParseFromString(prefix)
                want = from_msg(m)
            except DecodeError:
                want = None
            cases.append((t, prefix, want))
    for (t, prefix, want), got in zip(cases, decode_all([(t, b) for t, b, _ in cases])):
        if want is None:
            assert isinstance(got, str) and got.startswith("IO error: failed to decode Protobuf message: "), (t, prefix)
        else:
            assert got == want, (t, prefix)


def test_proto_file_matches_the_documented_bytes(pb):
    # The frames every reader and writer agree on, built through the oracle's classes.
    meta = to_msg(pb["FileMetadata"](), {"archive_type": 2, "lib_version_semver": 393216}).SerializeToString()
    assert varint(len(meta)) + meta == bytes.fromhex("06080210808018")
    header = to_msg(pb["BlockTableHeader"](), {
        "dtype": {"scalar": {"kind": 10, "endianness": 1}, "itemsize": 4, "alignment": 4},
        "nitems": 4096, "block_size": 1024, "codec": {"zstd": {}}, "filters": [{"byte_shuffle": {}}],
        "blocks": {}}).SerializeToString()
    assert varint(len(header)) + header == bytes.fromhex(
        "1c0a0a0a04080a10012004280410802018800822020a002a020a003a00")
    array = to_msg(pb["ArrayHeader"](), {"shape": [100, 200], "block_shape": [64, 64]}).SerializeToString()
    assert varint(len(array)) + array == bytes.fromhex("090a0364c80112024040")


def test_nesting_limit_is_the_package_limit(pb):
    from google.protobuf.message import DecodeError

    def nested(levels):
        d = {"scalar": {"kind": 1, "endianness": 1}}
        for _ in range(levels):
            d = {"struct": {"fields": [{"name": "f", "dtype": d}]}}
        return d

    # 32 struct levels put the innermost DtypeScalar at message level 98 under the header; 33 go
    # past the limit of 100.
    cases = []
    for levels in [31, 32, 33, 34]:
        data = to_msg(pb["BlockTableHeader"](), {"dtype": nested(levels)}).SerializeToString()
        try:
            pb["BlockTableHeader"]().ParseFromString(data)
            package_ok = True
        except DecodeError:
            package_ok = False
        cases.append((levels, data, package_ok))
    got = decode_all([("BlockTableHeader", data) for _, data, _ in cases])
    assert [ok for _, _, ok in cases] == [True, True, False, False]
    for (levels, _, package_ok), ours in zip(cases, got):
        if package_ok:
            assert isinstance(ours, dict), levels
        else:
            assert isinstance(ours, str) and ours.endswith("BlockTableHeader.dtype: recursion limit reached"), levels
