"""chunk_and_hash_file against an independent chunker written here from the
cut rules, and against hashlib for the chunk digests."""

import hashlib
import os
import random

import pytest

import vornak_core

MASK64 = (1 << 64) - 1
MiB = 1024 * 1024
DEFAULTS = (524288, 2097152, 8388608)
SIZE_MESSAGE = "Invalid chunk sizes: require min <= avg <= max, min > 0"


def _splitmix64_gear():
    state, table = 0x9E3779B97F4A7C15, []
    for _ in range(256):
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        table.append(z ^ (z >> 31))
    return table


GEAR = _splitmix64_gear()


def reference_chunks(data, min_chunk, avg_chunk, max_chunk):
    """[(offset, size)] by the cut rules, one byte at a time."""
    mask = (1 << (avg_chunk.bit_length() - 1)) - 1
    size, cuts, h, start = len(data), [0], 0, 0
    for pos, byte in enumerate(data, 1):
        h = ((h << 1) + GEAR[byte]) & MASK64
        length = pos - start
        candidate = length >= max_chunk or ((h & mask) == 0 and length >= min_chunk)
        if candidate and pos < size and size - pos >= min_chunk:
            cuts.append(pos)
            start, h = pos, 0
    return [(a, b - a) for a, b in zip(cuts, cuts[1:] + [size])]


def mixed_bytes(rng, length):
    """Random stretches (content cuts) between zero runs and short repeated
    patterns (where only max_chunk cuts)."""
    out = bytearray()
    while len(out) < length:
        n = min(length - len(out), rng.randint(1, 3000))
        kind = rng.randrange(3)
        if kind == 0:
            out += rng.randbytes(n)
        elif kind == 1:
            out += bytes(n)
        else:
            pattern = rng.randbytes(rng.randint(1, 4))
            out += (pattern * n)[:n]
    return bytes(out)


def layout(chunks):
    return [(c["offset"], c["size"]) for c in chunks]


def assert_hashes_tile(chunks, data):
    assert chunks[0]["offset"] == 0
    for chunk, following in zip(chunks, chunks[1:]):
        assert following["offset"] == chunk["offset"] + chunk["size"]
    assert chunks[-1]["offset"] + chunks[-1]["size"] == len(data)
    for c in chunks:
        assert c["hash"] == hashlib.sha256(data[c["offset"] : c["offset"] + c["size"]]).hexdigest()


@pytest.fixture(scope="module")
def random_6mib(tmp_path_factory):
    data = random.Random(73).randbytes(6 * MiB)  # content cuts fall at both min 4096 and 524288
    path = tmp_path_factory.mktemp("chunker") / "random.bin"
    path.write_bytes(data)
    return str(path)


WORKED_EXAMPLES = [
    (b"", (1, 1, 1), [(0, 0)]),
    (bytes(10), (4, 4, 4), [(0, 4), (4, 6)]),  # a cut at 8 would leave 2 bytes
    (b"abc", (1, 1, 10), [(0, 1), (1, 1), (2, 1)]),  # avg 1: mask 0, every byte passes
    (bytes(1000), (8, 16, 64), [(i, 64) for i in range(0, 960, 64)] + [(960, 40)]),  # zeros: max cuts only
    (b"short", DEFAULTS, [(0, 5)]),
]


def test_reference_chunker_reproduces_published_values():
    assert (GEAR[0], GEAR[1], GEAR[255]) == (0x6E789E6AA1B965F4, 0x06C45D188009454F, 0xCBDC6D34B7C7534D)
    for data, sizes, expected in WORKED_EXAMPLES:
        assert reference_chunks(data, *sizes) == expected


@pytest.mark.parametrize("data, sizes, expected", WORKED_EXAMPLES)
def test_worked_examples(make_file, data, sizes, expected):
    chunks = vornak_core.chunk_and_hash_file(make_file(data), *sizes)
    assert layout(chunks) == expected
    assert_hashes_tile(chunks, data)


def test_zero_file_is_cut_at_every_max_chunk(tmp_path):
    path = tmp_path / "zeros.bin"
    path.touch()
    os.truncate(path, 20 * MiB)
    chunks = vornak_core.chunk_and_hash_file(str(path))
    assert layout(chunks) == [(0, 8 * MiB), (8 * MiB, 8 * MiB), (16 * MiB, 4 * MiB)]
    assert chunks[2]["hash"] == hashlib.sha256(bytes(4 * MiB)).hexdigest()


@pytest.mark.parametrize(
    "sizes",
    [(1, 1, 10), (4, 4, 4), (3, 5, 9), (16, 64, 256), (63, 64, 65), (64, 64, 64), (65, 100, 300),
     (100, 128, 1000), (200, 4096, 8192)],
)
def test_matches_reference_chunker(make_file, sizes):
    rng = random.Random(repr(sizes))
    for length in (0, 7, 150, 2500, 12000):
        data = mixed_bytes(rng, length)
        chunks = vornak_core.chunk_and_hash_file(make_file(data), *sizes)
        assert layout(chunks) == reference_chunks(data, *sizes), (sizes, length)
        assert_hashes_tile(chunks, data)


def test_matches_reference_chunker_across_scan_buffers(make_file):
    # Chunks longer than the scanner's 1 MiB reads.
    data = mixed_bytes(random.Random(11), 1300000)
    sizes = (100000, 131072, 400000)
    chunks = vornak_core.chunk_and_hash_file(make_file(data), *sizes)
    assert layout(chunks) == reference_chunks(data, *sizes)
    assert len(chunks) > 3
    assert_hashes_tile(chunks, data)


def test_averages_with_the_same_mask_give_the_same_chunks(random_6mib):
    power_of_two = vornak_core.chunk_and_hash_file(random_6mib, 4096, 2097152)
    assert len(power_of_two) > 1  # content cuts happened
    assert vornak_core.chunk_and_hash_file(random_6mib, 4096, 3145728) == power_of_two
    # The file does tell masks apart: one more bit changes the chunks.
    assert vornak_core.chunk_and_hash_file(random_6mib, 4096, 4194304) != power_of_two


def test_result_shape_and_repeatability(make_file):
    path = make_file(mixed_bytes(random.Random(2), 20000))
    first = vornak_core.chunk_and_hash_file(path, 32, 256, 1024)
    assert len(first) > 5
    for chunk in first:
        assert list(chunk) == ["hash", "size", "offset"]
        assert type(chunk["hash"]) is str and type(chunk["size"]) is int and type(chunk["offset"]) is int
    assert vornak_core.chunk_and_hash_file(path, 32, 256, 1024) == first


@pytest.mark.parametrize("sizes", [(0, 1, 1), (0, 0, 0), (5, 4, 8), (4, 8, 5)])
def test_invalid_sizes(make_file, sizes):
    with pytest.raises(RuntimeError) as error:
        vornak_core.chunk_and_hash_file(make_file(b"data"), *sizes)
    assert str(error.value) == SIZE_MESSAGE


def test_missing_file_is_reported_before_the_sizes(tmp_path):
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError) as error:
        vornak_core.chunk_and_hash_file(missing, 0, 1, 1)
    assert str(error.value) == "File not found: " + missing


def test_directory_fails_in_the_size_query(tmp_path):
    with pytest.raises(RuntimeError) as error:
        vornak_core.chunk_and_hash_file(str(tmp_path))
    assert str(error.value).startswith("filesystem error: ")


@pytest.mark.parametrize(
    "args",
    [(1, 2, 3, 4), (-1,), (1, -2), (1, 2, -3), (2.0,), (1, 2, 2**64)],
    ids=["five-positional", "negative-min", "negative-avg", "negative-max", "float", "above-u64"],
)
def test_argument_type_errors(make_file, args):
    with pytest.raises(TypeError):
        vornak_core.chunk_and_hash_file(make_file(b"x"), *args)


@pytest.mark.parametrize("length", [1000, 10 * MiB])
@pytest.mark.parametrize(
    "sizes",
    [(2**63 - 1,) * 3, (2**63,) * 3, (2**63 + 1, 2**64 - 1, 2**64 - 1), (2**64 - 1,) * 3],
    ids=["2^63-1", "2^63", "past-2^63", "2^64-1"],
)
def test_min_chunk_past_half_the_file_gives_one_chunk_however_large(make_file, length, sizes):
    data = random.Random(length).randbytes(length)
    assert vornak_core.chunk_and_hash_file(make_file(data), *sizes) == [
        {"hash": hashlib.sha256(data).hexdigest(), "size": length, "offset": 0}
    ]


def test_keyword_call_keeps_the_other_defaults(random_6mib):
    by_keyword = vornak_core.chunk_and_hash_file(path=random_6mib, max_chunk=16777216)
    assert len(by_keyword) > 1
    assert by_keyword == vornak_core.chunk_and_hash_file(random_6mib, 524288, 2097152, 16777216)


def test_matches_reference_chunker_across_search_segments(make_file):
    # The search splits files into segments (2 MiB where, as here, chunks are
    # hashed from the bytes the search read) searched on worker threads;
    # chunks straddle the boundary, and the mask (2^12 - 1) is wider than the
    # 8 bits the vector filters test.
    data = mixed_bytes(random.Random(19), 4 * MiB + 70000)
    sizes = (1000, 4096, 30000)
    chunks = vornak_core.chunk_and_hash_file(make_file(data), *sizes)
    assert layout(chunks) == reference_chunks(data, *sizes)
    assert any(c["offset"] < 4 * MiB < c["offset"] + c["size"] for c in chunks)
    assert_hashes_tile(chunks, data)


# The writer cuts the file only at 2 MiB boundaries, the largest page-cache
# folio. Cut inside a folio, the kernel zeroes the folio's tail, and a read
# that passed its size check before the cut copies those zeros: the reader
# gets the whole length with zeros at the end, a file no writer made and no
# reader can tell from a real one.
WRITER = """
import os, random, sys, time
path, size = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
rng = random.Random(5)
folio = 2 << 20
while True:
    short = rng.randrange(size) // folio * folio
    os.truncate(path, short)
    time.sleep(rng.random() / 500)
    with open(path, "r+b") as f:
        f.seek(short)
        f.write(data[short:])
    time.sleep(rng.random() / 500)
"""


def test_file_truncated_and_regrown_under_the_call(tmp_path):
    """A writer truncates the file and writes it back, over and over, while
    the chunker runs. Each call either sees the whole file and returns its
    chunks, or meets the short file and fails naming the start of the chunk
    it was in; it never returns chunks of a file that never existed."""
    import subprocess
    import sys

    data = random.Random(31).randbytes(6 * MiB)
    sizes = (16 * 1024, 64 * 1024, 256 * 1024)
    path = tmp_path / "changing.bin"
    path.write_bytes(data)
    whole = vornak_core.chunk_and_hash_file(str(path), *sizes)
    starts = {c["offset"] for c in whole}
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(len(data))])
    failures = 0
    try:
        # Until the writer has been caught mid-change a few times: how often
        # that happens depends on how fast this machine reads.
        for calls in range(3000):
            if calls >= 60 and failures >= 3:
                break
            try:
                chunks = vornak_core.chunk_and_hash_file(str(path), *sizes)
            except RuntimeError as error:
                message = str(error)
                prefix = "Truncated read in chunk at offset "
                assert message.startswith(prefix), message
                assert int(message[len(prefix):]) in starts, message
                failures += 1
                continue
            # The size queried at the start may be a short one: then the
            # chunks are those of that prefix, which was a real state.
            end = chunks[-1]["offset"] + chunks[-1]["size"]
            assert chunks[0]["offset"] == 0 and end <= len(data)
            assert max(c["size"] for c in chunks) <= sizes[2] + sizes[0] - 1
            assert chunks == vornak_core.chunk_and_hash_file(_prefix_file(tmp_path, data, end), *sizes)
    finally:
        writer.kill()
        writer.wait()
    assert failures > 0


def _prefix_file(tmp_path, data, length):
    path = tmp_path / f"prefix_{length}.bin"
    if not path.exists():
        path.write_bytes(data[:length])
    return str(path)
