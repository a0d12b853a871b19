"""split_and_hash_safetensors: header checks, the layer table and per-layer digests."""

import hashlib
import json
import os
import struct

import numpy as np
import pytest
from safetensors.numpy import save_file

import vornak_core

HEADER_CAP = 100_000_000


def raw_safetensors(header, data=b"", n=None):
    """Length prefix + header + data; `header` may be JSON-able, str or bytes,
    and `n` overrides the length prefix."""
    if not isinstance(header, (str, bytes)):
        header = json.dumps(header)
    if isinstance(header, str):
        header = header.encode()
    return struct.pack("<Q", len(header) if n is None else n) + header + data


def check_layers(path, expected):
    """Checks the result against `expected` [(name, start, end)] relative to the
    data area, with digests from hashlib over the file bytes."""
    content = open(path, "rb").read()
    data_start = 8 + struct.unpack("<Q", content[:8])[0]
    result = vornak_core.split_and_hash_safetensors(path)

    assert all(list(d) == ["name", "hash", "size", "offset"] for d in result)
    assert result[0] == {
        "name": "__header__",
        "hash": hashlib.sha256(content[:data_start]).hexdigest(),
        "size": data_start,
        "offset": 0,
    }
    offsets = [d["offset"] for d in result]
    assert offsets == sorted(offsets)
    # Equal offsets come out in no defined order.
    want = sorted(
        (name, hashlib.sha256(content[data_start + s : data_start + e]).hexdigest(), e - s, data_start + s)
        for name, s, e in expected
    )
    got = sorted((d["name"], d["hash"], d["size"], d["offset"]) for d in result[1:])
    assert got == want


def tensor_ranges(path):
    """(name, start, end) of every tensor, read with the json module."""
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(n))
    return [(k, *v["data_offsets"]) for k, v in header.items() if k != "__metadata__"]


@pytest.mark.parametrize("name", ["mnist_mlp.safetensors", "small_mlp_with_metadata.safetensors"])
def test_real_files(testdata, name):
    path = str(testdata / "safetensors" / name)
    ranges = tensor_ranges(path)
    assert len(ranges) >= 2
    check_layers(path, ranges)


def test_files_written_by_safetensors(tmp_path):
    rng = np.random.default_rng(7)
    tensors = {
        "embed.weight": rng.standard_normal((33, 17)).astype(np.float32),
        "block.0.bias": rng.standard_normal(5).astype(np.float16),
        "block.0.scale": rng.integers(-128, 127, 9, dtype=np.int8),
        "counts": rng.integers(0, 2**62, 4, dtype=np.int64),
        "mask": rng.integers(0, 2, 11).astype(bool),
        "empty": np.zeros((0, 3), dtype=np.float64),
        "poids.é": rng.standard_normal(3).astype(np.float64),
    }
    path = str(tmp_path / "model.safetensors")
    save_file(tensors, path, metadata={"format": "np", "note": "x" * 50})
    ranges = tensor_ranges(path)
    assert {r[0] for r in ranges} == set(tensors)
    check_layers(path, ranges)


def test_ranges_around_the_read_piece_size(tmp_path):
    """Ranges of 8 MiB and 8 MiB + 1 (one read piece, then two), sparse except
    for marks around the piece boundaries so a misplaced read changes the digest."""
    piece = 8 * 1024 * 1024
    header = {"a": {"data_offsets": [0, piece]}, "b": {"data_offsets": [piece, 2 * piece + 1]}}
    path = tmp_path / "big.safetensors"
    prefix = raw_safetensors(header)
    path.write_bytes(prefix)
    os.truncate(path, len(prefix) + 2 * piece + 1)
    with open(path, "r+b") as f:
        for mark, at in enumerate([0, piece - 1, piece, 2 * piece - 1, 2 * piece]):
            f.seek(len(prefix) + at)
            f.write(bytes([mark + 1]))
    check_layers(str(path), [("a", 0, piece), ("b", piece, 2 * piece + 1)])


def test_equal_offsets_come_out_in_name_order(tmp_path):
    """Zero-length tensors sharing one offset, named so that no sort by offset
    alone keeps them in name order by chance."""
    names = [f"t{(i * 17) % 40:02d}" for i in range(40)]
    header = {name: {"dtype": "U8", "shape": [0], "data_offsets": [4, 4]} for name in names}
    header["a"] = {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]}
    path = tmp_path / "equal.safetensors"
    path.write_bytes(raw_safetensors(header, b"abcd"))
    result = vornak_core.split_and_hash_safetensors(str(path))
    assert [d["name"] for d in result] == ["__header__", "a"] + sorted(names)
    assert {d["hash"] for d in result[2:]} == {hashlib.sha256(b"").hexdigest()}


def entry(start, end):
    return {"dtype": "U8", "shape": [0], "data_offsets": [start, end]}


# (id, file content, expected [(name, start, end)] or an error message with {path})
CASES = [
    (
        "exact_8_bytes_n_0",
        raw_safetensors(b""),
        "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected end of input; expected '[', '{', or a literal",
    ),
    ("n_fills_file", raw_safetensors("{}"), []),
    ("n_one_past_file", raw_safetensors("{}", n=3), "Invalid safetensors header size (exceeds file): {path}"),
    ("n_max", raw_safetensors("{}", n=2**64 - 1), "Invalid safetensors header size (exceeds file): {path}"),
    ("header_padded", raw_safetensors("{}    ", b"abcd"), []),
    (
        "trailing_garbage",
        raw_safetensors("{} x"),
        "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
        "invalid literal; last read: '{} x'; expected end of input",
    ),
    (
        "zero_length_ranges",
        raw_safetensors({"a": entry(0, 0), "b": entry(4, 4), "c": entry(0, 4)}, b"abcd"),
        [("a", 0, 0), ("b", 4, 4), ("c", 0, 4)],
    ),
    (
        "equal_offsets",
        raw_safetensors({"a": entry(1, 3), "b": entry(1, 3), "c": entry(0, 1)}, b"abcd"),
        [("a", 1, 3), ("b", 1, 3), ("c", 0, 1)],
    ),
    (
        "key_order_is_not_offset_order",
        raw_safetensors({"a": entry(3, 4), "b": entry(0, 3)}, b"abcd"),
        [("a", 3, 4), ("b", 0, 3)],
    ),
    (
        "end_before_start_checked_first",
        raw_safetensors({"x": entry(4, 2)}),
        "Invalid data_offsets (end < start) for layer 'x' in {path}",
    ),
    ("end_past_file", raw_safetensors({"x": entry(0, 5)}, b"abcd"), "Layer 'x' data_offsets exceed file size in {path}"),
    ("negative_end", raw_safetensors({"x": entry(0, -1)}, b"abcd"), "Layer 'x' data_offsets exceed file size in {path}"),
    ("negative_both", raw_safetensors({"x": entry(-2, -1)}, b"abcd"), "Layer 'x' data_offsets exceed file size in {path}"),
    (
        "negative_start",
        raw_safetensors({"x": entry(-1, 0)}, b"abcd"),
        "Invalid data_offsets (end < start) for layer 'x' in {path}",
    ),
    (
        "malformed_entries_skipped",
        raw_safetensors(
            {
                "a": {"data_offsets": [0, 1, 2]},
                "b": {"data_offsets": [0]},
                "c": {"data_offsets": "x"},
                "d": {"data_offsets": None},
                "e": {"data_offsets": {"only": 1}},
                "f": {"data_offsets": True},
                "g": {"dtype": "F32", "shape": [1]},
                "h": [0, 4],
                "i": "text",
                "__metadata__": {"data_offsets": [0, 4]},
                "ok": entry(1, 4),
            },
            b"abcd",
        ),
        [("ok", 1, 4)],
    ),
    (
        "string_offset",
        raw_safetensors({"x": {"data_offsets": ["0", 4]}}, b"abcd"),
        "[json.exception.type_error.302] type must be number, but is string",
    ),
    (
        "first_offset_converted_first",
        raw_safetensors({"x": {"data_offsets": [True, "4"]}}, b"abcd"),
        "[json.exception.type_error.302] type must be number, but is boolean",
    ),
    (
        "object_offsets",
        raw_safetensors({"x": {"data_offsets": {"a": 0, "b": 4}}}, b"abcd"),
        "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object",
    ),
    (
        "member_named_header",
        raw_safetensors({"__header__": entry(0, 4)}, b"abcd"),
        [("__header__", 0, 4)],
    ),
    ("top_level_array", raw_safetensors([{"data_offsets": [0, 4]}], b"abcd"), [("0", 0, 4)]),
    ("top_level_number", raw_safetensors("5", b"abcd"), []),
    ("top_level_string", raw_safetensors('"s"', b"abcd"), []),
    ("top_level_bool", raw_safetensors("true", b"abcd"), []),
    ("top_level_null", raw_safetensors("null", b"abcd"), []),
    # Floats truncate toward zero inside the unsigned 64-bit range; outside it
    # they saturate to values that fail the range checks.
    ("float_in_range", raw_safetensors('{"x": {"data_offsets": [0.9, 2.0]}}', b"abcd"), [("x", 0, 2)]),
    ("float_small_negative", raw_safetensors('{"x": {"data_offsets": [-0.5, 3.7]}}', b"abcd"), [("x", 0, 3)]),
    (
        "float_negative",
        raw_safetensors('{"x": {"data_offsets": [0, -1.5]}}', b"abcd"),
        "Layer 'x' data_offsets exceed file size in {path}",
    ),
    (
        "float_huge",
        raw_safetensors('{"x": {"data_offsets": [0, 1e30]}}', b"abcd"),
        "Layer 'x' data_offsets exceed file size in {path}",
    ),
    (
        "float_huge_both",
        raw_safetensors('{"x": {"data_offsets": [1e30, 1e300]}}', b"abcd"),
        "Layer 'x' data_offsets exceed file size in {path}",
    ),
    (
        "float_huge_start",
        raw_safetensors('{"x": {"data_offsets": [1e30, 4]}}', b"abcd"),
        "Invalid data_offsets (end < start) for layer 'x' in {path}",
    ),
    (
        "float_hugely_negative_start",
        raw_safetensors('{"x": {"data_offsets": [-1e30, -1]}}', b"abcd"),
        "Layer 'x' data_offsets exceed file size in {path}",
    ),
    # Nesting is bounded before parsing (the parser spends a heap value per level).
    ("nesting_at_limit", raw_safetensors('{"m": ' + "[" * 127 + "]" * 127 + "}", b"abcd"), []),
    (
        "nesting_past_limit",
        raw_safetensors("[" * 129 + "]" * 129, b"abcd"),
        "Safetensors header nested too deeply (over 128 levels): {path}",
    ),
    (
        "unclosed_deep_nesting",
        raw_safetensors("[" * 10_000_000),
        "Safetensors header nested too deeply (over 128 levels): {path}",
    ),
    ("brackets_inside_strings", raw_safetensors('{"m": "' + "[{" * 200 + '\\"]"}', b"abcd"), []),
    # The whole text is parsed before any entry is checked: a syntax error
    # anywhere wins over an earlier entry's offset or type error.
    (
        "syntax_error_after_bad_offsets",
        raw_safetensors('{"a": {"data_offsets": [4, 2]}, "b": }', b"abcd"),
        "[json.exception.parse_error.101] parse error at line 1, column 38: syntax error while parsing value - "
        "unexpected '}'; expected '[', '{', or a literal",
    ),
    (
        "unclosed_array_after_type_error",
        raw_safetensors('{"a": {"data_offsets": ["4", 2]}, "b": [1,2', b"abcd"),
        "[json.exception.parse_error.101] parse error at line 1, column 44: syntax error while parsing array - "
        "unexpected end of input; expected ']'",
    ),
    (
        "second_top_level_value",
        raw_safetensors("{} {}", b"abcd"),
        "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
        "unexpected '{'; expected end of input",
    ),
    (
        "number_overflow",
        raw_safetensors('{"a": {"data_offsets": [0, 1e400]}}', b"abcd"),
        "[json.exception.out_of_range.406] number overflow parsing '1e400'",
    ),
    (
        "ill_formed_utf8_key",
        raw_safetensors(b'{"a\xff": 1}', b"abcd"),
        "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing object key - "
        "invalid string: ill-formed UTF-8 byte; last read: '\"a\\xff'; expected string literal",
    ),
    (
        "raw_zero_byte_in_key",
        raw_safetensors(b'{"a\x00": 1}', b"abcd"),
        "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing object key - "
        "invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'; "
        "expected string literal",
    ),
    # Entries are checked in key order (bytes ascending), each key once, the
    # last duplicate winning; an array's elements in index order.
    ("errors_in_key_order", raw_safetensors('{"b": {"data_offsets": [4, 2]}, "a": {"data_offsets": [0, 9]}}', b"abcd"),
     "Layer 'a' data_offsets exceed file size in {path}"),
    (
        "type_error_in_key_order",
        raw_safetensors('{"b": {"data_offsets": [4, 2]}, "a": {"data_offsets": [0, "9"]}}', b"abcd"),
        "[json.exception.type_error.302] type must be number, but is string",
    ),
    (
        "keys_ordered_by_bytes",
        raw_safetensors('{"\\u00e9": {"data_offsets": [4, 2]}, "z": {"data_offsets": [0, 9]}, "Z": {"data_offsets": [0, 1]}}',
                        b"abcd"),
        "Layer 'z' data_offsets exceed file size in {path}",
    ),
    (
        "duplicate_key_last_wins",
        raw_safetensors('{"a": {"data_offsets": [4, 2]}, "a": {"data_offsets": [0, 1]}}', b"abcd"),
        [("a", 0, 1)],
    ),
    (
        "duplicate_key_last_fails",
        raw_safetensors('{"a": {"data_offsets": [0, 1]}, "a": {"data_offsets": [4, 2]}}', b"abcd"),
        "Invalid data_offsets (end < start) for layer 'a' in {path}",
    ),
    ("duplicate_key_skipped_last", raw_safetensors('{"a": {"data_offsets": ["x", 2]}, "a": 5}', b"abcd"), []),
    (
        "duplicate_offsets_in_entry",
        raw_safetensors('{"a": {"data_offsets": [4, 2], "data_offsets": [0, 3]}}', b"abcd"),
        [("a", 0, 3)],
    ),
    (
        "array_elements_in_index_order",
        raw_safetensors([entry(0, 1)] * 2 + [entry(3, 1)] * 9 + [entry(0, 9)], b"abcd"),
        "Invalid data_offsets (end < start) for layer '2' in {path}",
    ),
    (
        "values_beside_the_offsets",
        raw_safetensors('{"__metadata__": {"x": [1, {"y": null}]}, "a": {"data_offsets": [0, 2], "m": {"k": [1.5]}}}',
                        b"abcd"),
        [("a", 0, 2)],
    ),
    # A zero byte in a name is quoted escaped, and the message goes on after it.
    ("zero_byte_in_name", raw_safetensors('{"a\\u0000b": {"data_offsets": [0, 9]}}', b"abcd"),
     "Layer 'a\\x00b' data_offsets exceed file size in {path}"),
    ("zero_byte_in_name_kept_in_result", raw_safetensors('{"a\\u0000b": {"data_offsets": [0, 2]}}', b"abcd"),
     [("a\0b", 0, 2)]),
    (
        "integer_beyond_64_bits",
        raw_safetensors('{"x": {"data_offsets": [0, 18446744073709551616]}}', b"abcd"),
        "Layer 'x' data_offsets exceed file size in {path}",
    ),
]


@pytest.mark.parametrize("content, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_header_and_table(make_file, content, expected):
    path = make_file(content)
    if isinstance(expected, list):
        check_layers(path, expected)
        return
    with pytest.raises(RuntimeError) as err:
        vornak_core.split_and_hash_safetensors(path)
    assert str(err.value) == expected.replace("{path}", path)


@pytest.mark.parametrize("size", [0, 7])
def test_file_shorter_than_length_prefix(make_file, size):
    path = make_file(b"\x02" * size)
    with pytest.raises(RuntimeError, match="^File too small to be a safetensors file: ") as err:
        vornak_core.split_and_hash_safetensors(path)
    assert str(err.value).endswith(path)


@pytest.mark.parametrize(
    "header_len, message",
    [
        (HEADER_CAP + 1, f"Safetensors header too large (over {HEADER_CAP} bytes): {{path}}"),
        # At the cap the header is read and parsed.
        (HEADER_CAP, None),
    ],
)
def test_header_length_cap(tmp_path, header_len, message):
    """Sparse files: the length fits in the file, so only the cap can refuse it."""
    path = tmp_path / "huge_header.safetensors"
    path.write_bytes(raw_safetensors("x", n=header_len))
    os.truncate(path, 8 + header_len)
    with pytest.raises(RuntimeError) as err:
        vornak_core.split_and_hash_safetensors(str(path))
    if message is None:
        assert "parse error" in str(err.value)
    else:
        assert str(err.value) == message.format(path=path)


def test_missing_file_and_directory(tmp_path):
    missing = str(tmp_path / "missing.safetensors")
    with pytest.raises(RuntimeError) as err:
        vornak_core.split_and_hash_safetensors(missing)
    assert str(err.value) == "File not found: " + missing
    with pytest.raises(RuntimeError, match="^filesystem error: "):
        vornak_core.split_and_hash_safetensors(str(tmp_path))
