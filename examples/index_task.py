"""The per-file task of the indexing examples: one file's manifest entry.

This is what worker processes run, on this machine or on a Dask cluster's
other hosts, so it imports nothing but vornak_core and the standard library;
examples/scale_out.py ships this file to Dask workers as it is.
"""

import os
from collections.abc import Mapping

import vornak_core

def dedup_units(path: bytes, chunk_sizes: Mapping[str, int]) -> tuple[str, list]:
    if path.endswith(b".safetensors"):
        try:
            return "tensors", vornak_core.split_and_hash_safetensors(path)
        except RuntimeError:
            pass  # not a valid safetensors file after all: chunk it like any other
    return "chunks", vornak_core.chunk_and_hash_file(path, **chunk_sizes)


def os_path(folder: str, relpath: str) -> bytes:
    """The file's path as the OS names it: vornak_core takes a str as UTF-8,
    which a name that is not UTF-8 has not."""
    return os.fsencode(os.path.join(folder, relpath))


def index_file(folder: str, relpath: str, chunk_sizes: Mapping[str, int]) -> dict:
    """The manifest entry of one file: the work every runner distributes.
    `chunk_sizes` holds chunk_and_hash_file's min_chunk, avg_chunk and
    max_chunk."""
    path = os_path(folder, relpath)
    # Metadata before content: an edit made while hashing then fails the
    # comparison on the next run.
    metadata = vornak_core.get_file_metadata(path)
    kind, units = dedup_units(path, chunk_sizes)
    return {
        "path": relpath,
        "size": metadata["size"],
        "mtime_ns": metadata["mtime_ns"],
        "digest": vornak_core.hash_file(path),
        "kind": kind,
        "units": units,
    }
