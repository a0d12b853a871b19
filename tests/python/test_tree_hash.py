"""hash_file_tree against a hashlib model of the one-level tree."""

import hashlib
import os
import random

import pytest

import vornak_core


def tree_oracle(path, chunk_size: int) -> str:
    """SHA-256 over the concatenated hex digests of the file's leaves."""
    leaves = []
    with open(path, "rb") as f:
        while block := f.read(chunk_size):
            leaves.append(hashlib.sha256(block).hexdigest())
    return hashlib.sha256("".join(leaves).encode()).hexdigest()


def pattern(n: int) -> bytes:
    return bytes((i * 131 + 17) % 251 for i in range(n))


@pytest.mark.parametrize(
    "size, splits",
    [
        (0, False),
        (8 * 16 - 1, False),
        (8 * 16, True),
        (8 * 16 + 1, True),  # nine leaves, the last a single byte
        (37 * 16 + 5, True),
    ],
)
def test_small_files_get_the_canonical_hash_and_larger_ones_the_tree(make_file, size, splits):
    content = pattern(size)
    path = make_file(content)
    result = vornak_core.hash_file_tree(path, 16, 2)
    canonical = hashlib.sha256(content).hexdigest()
    if splits:
        assert result == tree_oracle(path, 16)
        assert result != canonical
    else:
        assert result == canonical == vornak_core.hash_file(path)


def test_one_byte_leaves(make_file):
    content = b"0123456789"
    leaf_digests = "".join(hashlib.sha256(bytes([b])).hexdigest() for b in content)
    assert len(leaf_digests) == 640
    expected = hashlib.sha256(leaf_digests.encode()).hexdigest()
    assert vornak_core.hash_file_tree(make_file(content), 1) == expected


@pytest.fixture(scope="module")
def many_leaves(tmp_path_factory):
    path = tmp_path_factory.mktemp("tree") / "many_leaves.bin"
    path.write_bytes(pattern(53 * 1000 + 321))
    return str(path), tree_oracle(path, 1000)


@pytest.mark.parametrize("num_threads", [1, 2, 7, 0, -5, -1])
def test_result_does_not_depend_on_worker_count(many_leaves, num_threads):
    path, expected = many_leaves
    assert vornak_core.hash_file_tree(path, 1000, num_threads) == expected


@pytest.fixture(scope="module")
def nine_mib(tmp_path_factory):
    path = tmp_path_factory.mktemp("tree") / "nine_mib.bin"
    path.write_bytes(random.Random(11).randbytes(9 * 2**20 + 4321))
    return path


@pytest.mark.parametrize("leaf", [100, 4096, 65536, 65537])
@pytest.mark.parametrize("num_threads", [1, 2])
def test_short_leaves_over_many_reads(nine_mib, leaf, num_threads):
    # Leaves of up to 64 KiB are read many to a read, longer ones one by one;
    # this file takes many reads either way.
    assert vornak_core.hash_file_tree(str(nine_mib), leaf, num_threads) == tree_oracle(nine_mib, leaf)


def test_defaults_are_eight_mib_leaves_and_hardware_threads(many_leaves):
    path, _ = many_leaves
    # Far below 8 leaves of 8 MiB, so the default takes the canonical path.
    assert vornak_core.hash_file_tree(path) == vornak_core.hash_file(path)


@pytest.mark.parametrize("chunk_size", [-1, 2**32, 2.0, "16", None])
def test_chunk_size_outside_unsigned_32_bit_is_a_type_error(make_file, chunk_size):
    with pytest.raises(TypeError):
        vornak_core.hash_file_tree(make_file(b"x"), chunk_size)


@pytest.mark.parametrize("num_threads", [2**31, -(2**31) - 1, 1.0])
def test_num_threads_outside_signed_32_bit_is_a_type_error(make_file, num_threads):
    with pytest.raises(TypeError):
        vornak_core.hash_file_tree(make_file(b"x"), 16, num_threads)


def test_true_is_a_chunk_size_of_one(make_file):
    path = make_file(pattern(10))
    assert vornak_core.hash_file_tree(path, True) == tree_oracle(path, 1)


def test_missing_file_is_reported_before_the_chunk_size(tmp_path):
    missing = str(tmp_path / "nope.bin")
    for chunk_size in (16, 0):
        with pytest.raises(RuntimeError, match=r"^File not found: .*nope\.bin$") as info:
            vornak_core.hash_file_tree(missing, chunk_size)
        assert str(info.value) == "File not found: " + missing


def test_zero_chunk_size_is_refused(make_file):
    with pytest.raises(RuntimeError, match=r"^Invalid chunk size: must be greater than 0$"):
        vornak_core.hash_file_tree(make_file(pattern(100)), 0)


def test_directory_fails_with_the_size_query_error(tmp_path):
    with pytest.raises(RuntimeError) as info:
        vornak_core.hash_file_tree(str(tmp_path), 16)
    assert str(info.value).startswith("filesystem error: ")
    assert "cannot get file size" in str(info.value)


def test_bytes_path_is_used_as_is(make_file):
    path = make_file(pattern(200), name="bytes_path.bin")
    assert vornak_core.hash_file_tree(os.fsencode(path), 16) == tree_oracle(path, 16)


def sparse_tree_oracle(size: int, planted: dict[int, int], chunk_size: int) -> str:
    """tree_oracle for a file of zeros with a few planted bytes, built from that
    description: an all-zero leaf is hashed once instead of read 16 times."""
    zero_leaf = hashlib.sha256(bytes(chunk_size)).hexdigest()
    leaves = []
    for start in range(0, size, chunk_size):
        length = min(chunk_size, size - start)
        hits = {offset - start: value for offset, value in planted.items() if start <= offset < start + length}
        if not hits and length == chunk_size:
            leaves.append(zero_leaf)
            continue
        leaf = bytearray(length)
        for at, value in hits.items():
            leaf[at] = value
        leaves.append(hashlib.sha256(leaf).hexdigest())
    return hashlib.sha256("".join(leaves).encode()).hexdigest()


@pytest.mark.parametrize("chunk", [256 * 2**20, 64 * 1024])
def test_leaves_beyond_4_gib_are_read_at_their_true_offsets(memory_tmp, chunk):
    """A sparse file a little over 4 GiB, in long leaves and in short ones (read
    many to a read). Distinct bytes at offset 0, just below and just above
    4 GiB and at the very end make a leaf read from a wrapped 32-bit offset or
    a truncated size hash differently."""
    size = 2**32 + 4096 + 17
    planted = {0: 1, 2**32 - 1: 2, 2**32 + 3: 3, size - 1: 4}
    path = memory_tmp / "sparse.bin"
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, value in planted.items():
            f.seek(offset)
            f.write(bytes([value]))
    fd = os.open(path, os.O_RDONLY)
    try:
        assert os.fstat(fd).st_size == size
        assert all(os.pread(fd, 1, offset) == bytes([value]) for offset, value in planted.items())
    finally:
        os.close(fd)
    assert vornak_core.hash_file_tree(str(path), chunk, 2) == sparse_tree_oracle(size, planted, chunk)
