"""hash_file reads a file in fixed pieces, alternating between two buffers; sizes
around the piece boundary are where a lost, repeated or reordered piece shows."""

import hashlib
import random

import pytest

import vornak_core

PIECE = 2 * 1024 * 1024  # the read size of hash_file


@pytest.mark.parametrize(
    "size",
    [0, 1, PIECE - 1, PIECE, PIECE + 1, 2 * PIECE, 3 * PIECE + 7],
    ids=["empty", "one", "piece-1", "piece", "piece+1", "two-pieces", "three-pieces+7"],
)
def test_digest_matches_hashlib_around_read_boundaries(make_file, size):
    # Distinct random content per piece, so that a piece hashed twice or out of
    # order changes the digest.
    content = random.Random(size).randbytes(size)
    path = make_file(content)
    expected = hashlib.sha256(content).hexdigest()
    assert vornak_core.hash_file(path) == expected
    assert vornak_core.hash_file_sequential(path) == expected
