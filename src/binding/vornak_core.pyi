"""Type information for the vornak_core extension module.

Paths are byte strings to the module: a str is passed as its UTF-8 encoding,
bytes and bytearray unchanged; os.PathLike objects are refused. Pass
os.fsencode(path), the bytes the OS uses: a name that is not UTF-8 arrives from
the OS as a str with lone surrogates, which has no UTF-8 encoding and is
refused too. Every call holds the interpreter lock.
"""

from typing import TypedDict

_Path = str | bytes | bytearray

class _FileMetadata(TypedDict):
    exists: bool
    size: int
    mtime_ns: int  # nanoseconds since 2174-01-01T00:00:00Z (Unix ns - 6437664000000000000)

class _Chunk(TypedDict):
    hash: str
    size: int
    offset: int

class _Layer(TypedDict):
    name: str
    hash: str
    size: int
    offset: int  # absolute file offset; "__header__" covers the length prefix and JSON header

def hash_file(path: _Path) -> str:
    """Canonical whole-file SHA-256 (content-addressing object id)"""

def hash_file_tree(path: _Path, chunk_size: int = 8388608, num_threads: int = 0) -> str:
    """Parallel chunked SHA-256 *tree* hash (NOT a canonical file hash)"""

def hash_file_sequential(path: _Path) -> str:
    """Compute standard sequential SHA-256 hash of a file"""

def hash_bytes(data: str | bytes | bytearray) -> str:
    """Compute SHA-256 hash of byte string"""

def compare_metadata(path: _Path, expected_size: int, expected_mtime_ns: int) -> bool:
    """Fast comparison of file size and modification time"""

def get_file_metadata(path: _Path) -> _FileMetadata:
    """Get file size and modification time (nanoseconds)"""

def split_and_hash_safetensors(path: _Path) -> list[_Layer]:
    """Parse and hash Safetensors layers"""

def chunk_and_hash_file(
    path: _Path, min_chunk: int = 524288, avg_chunk: int = 2097152, max_chunk: int = 8388608
) -> list[_Chunk]:
    """Content-defined chunking (gear-hash cut points) + parallel SHA-256 per chunk."""
