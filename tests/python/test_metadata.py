"""get_file_metadata and compare_metadata against os.stat."""

import errno
import os
import tempfile

import pytest

import vornak_core
from conftest import run_unprivileged

# Unix seconds of 2174-01-01, the zero of the module's mtime_ns.
FILE_CLOCK_EPOCH_NS = 6437664000 * 10**9
MISSING = {"exists": False, "size": 0, "mtime_ns": 0}


def expected_metadata(path) -> dict:
    st = os.stat(path)
    return {"exists": True, "size": st.st_size, "mtime_ns": st.st_mtime_ns - FILE_CLOCK_EPOCH_NS}


@pytest.mark.parametrize("content", [b"", b"some content\n"])
def test_metadata_matches_os_stat_and_compares_equal(make_file, content):
    path = make_file(content)
    meta = vornak_core.get_file_metadata(path)
    assert meta == expected_metadata(path)
    assert list(meta) == ["exists", "size", "mtime_ns"]
    assert meta["size"] == len(content)
    assert vornak_core.compare_metadata(path, meta["size"], meta["mtime_ns"]) is True


def test_mtime_is_counted_from_2174(make_file):
    path = make_file(b"x")
    os.utime(path, ns=(1704067200 * 10**9, 1704067200 * 10**9))  # 2024-01-01T00:00:00Z
    assert vornak_core.get_file_metadata(path)["mtime_ns"] == -4733596800000000000
    assert vornak_core.compare_metadata(path, 1, -4733596800000000000) is True


def test_one_nanosecond_or_one_byte_is_a_change(make_file):
    path = make_file(b"0123456789")
    st = os.stat(path)
    meta = vornak_core.get_file_metadata(path)

    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
    assert vornak_core.compare_metadata(path, meta["size"], meta["mtime_ns"]) is False
    assert vornak_core.compare_metadata(path, meta["size"], meta["mtime_ns"] + 1) is True

    with open(path, "ab") as f:
        f.write(b"!")
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert vornak_core.compare_metadata(path, meta["size"], meta["mtime_ns"]) is False
    assert vornak_core.compare_metadata(path, meta["size"] + 1, meta["mtime_ns"]) is True


def test_symlink_reports_its_target(tmp_path, make_file):
    target = make_file(b"target bytes")
    os.utime(target, ns=(10**18, 1234567891 * 10**9 + 5))
    link = tmp_path / "link"
    link.symlink_to(target)
    assert vornak_core.get_file_metadata(str(link)) == expected_metadata(target)


@pytest.fixture
def absent_paths(tmp_path, make_file):
    dangling = tmp_path / "dangling"
    dangling.symlink_to(tmp_path / "no_such_target")
    return {
        "missing": str(tmp_path / "missing.bin"),
        "empty path": "",
        "missing component": str(tmp_path / "no_dir" / "f.bin"),
        "file used as directory": make_file(b"x") + "/f.bin",
        "dangling symlink": str(dangling),
    }


@pytest.mark.parametrize(
    "case", ["missing", "empty path", "missing component", "file used as directory", "dangling symlink"]
)
def test_absent_paths_give_zeros_and_false(absent_paths, case):
    path = absent_paths[case]
    assert vornak_core.get_file_metadata(path) == MISSING
    assert vornak_core.compare_metadata(path, 0, 0) is False


@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_non_regular_files_fail_on_the_size_query(tmp_path, kind):
    path = tmp_path / kind
    if kind == "directory":
        path.mkdir()
        reason = os.strerror(errno.EISDIR)
    else:
        os.mkfifo(path)
        reason = os.strerror(errno.ENOTSUP)
    expected = f"filesystem error: cannot get file size: {reason} [{path}]"
    with pytest.raises(RuntimeError) as info:
        vornak_core.get_file_metadata(str(path))
    assert str(info.value) == expected
    with pytest.raises(RuntimeError) as info:
        vornak_core.compare_metadata(str(path), 0, 0)
    assert str(info.value) == expected


def test_path_below_unsearchable_directory_fails_on_the_status_query():
    # /tmp itself is searchable by everyone; the directory made in it is not.
    with tempfile.TemporaryDirectory(dir="/tmp") as locked:
        target = os.path.join(locked, "f.bin")
        with open(target, "wb") as f:
            f.write(b"x")
        os.chmod(locked, 0o700 if os.geteuid() == 0 else 0)
        try:
            proc = run_unprivileged(
                f"P = {target!r}\n"
                "for call in (lambda: vornak_core.get_file_metadata(P), lambda: vornak_core.compare_metadata(P, 1, 0)):\n"
                "    try:\n"
                "        print('returned', call())\n"
                "    except RuntimeError as e:\n"
                "        print(e)\n"
            )
        finally:
            os.chmod(locked, 0o700)
    lines = proc.stdout.splitlines()
    assert lines == [f"filesystem error: status: {os.strerror(errno.EACCES)} [{target}]"] * 2, proc.stderr


def test_size_is_unsigned_and_mtime_signed(make_file):
    path = make_file(b"x")
    meta = vornak_core.get_file_metadata(path)
    assert vornak_core.compare_metadata(path, 1, -(2**63)) is False
    assert vornak_core.compare_metadata(path, 2**64 - 1, meta["mtime_ns"]) is False
    for size, mtime in [(-1, 0), (2**64, 0), (1, 2**63), (1.0, 0)]:
        with pytest.raises(TypeError):
            vornak_core.compare_metadata(path, size, mtime)


def test_embedded_zero_byte_is_refused(make_file):
    path = make_file(b"x")
    with pytest.raises(ValueError):
        vornak_core.get_file_metadata(path.encode() + b"\0ignored")


@pytest.fixture
def file_with_mtime(tmp_path):
    """A file whose modification time is `unix_ns` exactly, on a filesystem that
    stores it (ext4 clamps far-out times on store; tmpfs keeps them)."""
    made = []

    def make(unix_ns: int) -> str:
        for directory in (str(tmp_path), "/dev/shm"):
            if not os.path.isdir(directory):
                continue
            fd, path = tempfile.mkstemp(dir=directory)
            os.close(fd)
            made.append(path)
            os.utime(path, ns=(unix_ns, unix_ns))
            if os.stat(path).st_mtime_ns == unix_ns:
                return path
        pytest.skip("no filesystem here stores a modification time that far out")

    yield make
    for path in made:
        os.remove(path)


@pytest.mark.parametrize(
    "unix_ns",
    [17_000_000_000 * 10**9, -3_000_000_000 * 10**9, FILE_CLOCK_EPOCH_NS - 2**63 - 1, FILE_CLOCK_EPOCH_NS + 2**63],
    ids=["year 2508", "year 1874", "one below the count", "one above the count"],
)
def test_time_outside_the_64_bit_count_is_an_error(file_with_mtime, unix_ns):
    path = file_with_mtime(unix_ns)
    for call in (lambda: vornak_core.get_file_metadata(path), lambda: vornak_core.compare_metadata(path, 0, 0)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == f"filesystem error: cannot get file time: {os.strerror(errno.EOVERFLOW)} [{path}]"
    # The time is looked at only when the size matches.
    assert vornak_core.compare_metadata(path, 1, 0) is False


@pytest.mark.parametrize("count", [-(2**63), -(2**63) + 1, 2**63 - 1], ids=["min", "min + 1", "max"])
def test_times_at_the_ends_of_the_64_bit_count(file_with_mtime, count):
    path = file_with_mtime(FILE_CLOCK_EPOCH_NS + count)
    assert vornak_core.get_file_metadata(path) == {"exists": True, "size": 0, "mtime_ns": count}
    assert vornak_core.compare_metadata(path, 0, count) is True


def test_module_exports_exactly_the_eight_functions_in_registration_order():
    expected = [
        "hash_file",
        "hash_file_tree",
        "hash_file_sequential",
        "hash_bytes",
        "compare_metadata",
        "get_file_metadata",
        "split_and_hash_safetensors",
        "chunk_and_hash_file",
    ]
    def public(names):
        return [name for name in names if not (name.startswith("__") and name.endswith("__"))]

    assert sorted(public(dir(vornak_core))) == sorted(expected)
    assert public(vornak_core.__dict__) == expected
