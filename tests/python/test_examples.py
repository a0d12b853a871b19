"""The indexing examples: the manifest they build is right, is the same whichever
way the files are spread over processes, and a second run trusts exactly the
files it may."""

import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import vornak_core

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import index_models  # noqa: E402
import scale_out  # noqa: E402
from make_sample_models import make_sample_models  # noqa: E402

KiB = 1024


@pytest.fixture
def sample(tmp_path) -> Path:
    return make_sample_models(tmp_path / "models")


def build(folder: Path, manifest: Path, **options) -> index_models.IndexRun:
    return index_models.build_manifest(folder, manifest, progress=False, **options)


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def test_manifest_entries_agree_with_hashlib_and_os_stat(sample, tmp_path):
    on_disk = sorted(p.relative_to(sample).as_posix() for p in sample.rglob("*") if p.is_file())
    build(sample, sample / index_models.MANIFEST_NAME)  # an earlier run's manifest is no model file
    files = build(sample, tmp_path / "manifest.json").manifest["files"]

    assert [e["path"] for e in files] == on_disk
    kinds = {e["path"]: e["kind"] for e in files}
    assert kinds["base.safetensors"] == "tensors" and kinds["checkpoint.ckpt"] == "chunks"
    for entry in files:
        data = (sample / entry["path"]).read_bytes()
        stat = os.stat(sample / entry["path"])
        assert entry["digest"] == sha(data)
        assert (entry["size"], entry["mtime_ns"]) == (stat.st_size, stat.st_mtime_ns - index_models.FILE_TIME_OFFSET_NS)
        for unit in entry["units"]:
            assert unit["hash"] == sha(data[unit["offset"] : unit["offset"] + unit["size"]])
        covered = sorted((u["offset"], u["size"]) for u in entry["units"])
        assert sum(size for _, size in covered) == len(data)
        assert all(a + n == b for (a, n), (b, _) in zip(covered, covered[1:]))


def test_edited_checkpoint_and_finetune_add_few_new_bytes(sample, tmp_path):
    added = index_models.added_per_file(build(sample, tmp_path / "manifest.json").manifest)
    # Bytes inserted in the middle disturb only the chunks around them.
    assert 1000 <= added["checkpoint.edited.ckpt"].bytes <= 2 * 256 * KiB + 1000
    # Same tensor names and shapes, so the same header; only the head differs.
    assert (added["finetuned.safetensors"].units, added["finetuned.safetensors"].bytes) == (1, 128 * 256 * 4)


def test_process_pool_and_dask_build_the_same_manifest(sample, tmp_path):
    from distributed import Client, LocalCluster

    here = build(sample, tmp_path / "here.json")
    pooled = scale_out.index_with_process_pool(sample, 2, manifest_path=tmp_path / "pool.json", progress=False)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            on_dask = scale_out.index_with_dask(sample, client, manifest_path=tmp_path / "dask.json", progress=False)

    assert pooled.hashed == on_dask.hashed == here.hashed
    assert pooled.manifest["files"] == here.manifest["files"]
    assert on_dask.manifest["files"] == here.manifest["files"]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process: subprocess.Popen) -> None:
    """Ends the process and everything it started (the worker's nannies and
    their workers share its session)."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def test_scale_out_script_on_a_scheduler_and_workers_of_their_own(sample, tmp_path):
    """The README's --dask tcp://... command against a cluster started as a
    user starts one: workers in a folder of their own, with no examples/ on
    their path, get the task from the upload alone."""
    pytest.importorskip("distributed", reason="dask's distributed is not installed (pip install '.[scaleout]')")
    dask = Path(sys.executable).with_name("dask")
    address = f"tcp://127.0.0.1:{free_port()}"
    worker_folder, logs = tmp_path / "worker", tmp_path / "logs"
    worker_folder.mkdir()
    logs.mkdir()
    started = []
    try:
        for name, command, cwd in [
            ("scheduler", [str(dask), "scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
                           "--no-dashboard"], tmp_path),
            ("worker", [str(dask), "worker", address, "--nworkers", "2", "--nthreads", "1", "--no-dashboard"],
             worker_folder),
        ]:
            with open(logs / f"{name}.log", "wb") as log:
                started.append(subprocess.Popen(command, cwd=cwd, stdout=log, stderr=subprocess.STDOUT,
                                                stdin=subprocess.DEVNULL, start_new_session=True))
        manifest = tmp_path / "dask.json"
        result = subprocess.run(
            [sys.executable, str(EXAMPLES / "scale_out.py"), str(sample), "--dask", address, "--manifest", str(manifest)],
            cwd=tmp_path, capture_output=True, text=True, timeout=240)
        assert result.returncode == 0, result.stderr + "".join(p.read_text() for p in logs.iterdir())
    finally:
        for process in reversed(started):
            stop(process)

    pooled = scale_out.index_with_process_pool(sample, 2, manifest_path=tmp_path / "pool.json", progress=False)
    on_cluster = json.loads(manifest.read_text())
    assert on_cluster["files"] == pooled.manifest["files"]
    assert len(on_cluster["files"]) == sum(1 for p in sample.rglob("*") if p.is_file())


SECOND = 10**9


@pytest.mark.parametrize(
    "run_start, run_end",  # of the first run, relative to fresh.bin's mtime
    [(0, 0), (SECOND, SECOND), (-SECOND, 3600 * SECOND)],
    ids=["written-at-mtime", "written-a-second-later", "modified-early-in-a-long-run"],
)
def test_second_run_skips_unchanged_and_rehashes_edited_and_racy(sample, tmp_path, monkeypatch, run_start, run_end):
    manifest = tmp_path / "manifest.json"
    racy = sample / "fresh.bin"
    racy.write_bytes(b"a" * 5000)
    racy_mtime = os.stat(racy).st_mtime_ns
    mtime = racy_mtime - index_models.FILE_TIME_OFFSET_NS
    clock = iter([mtime + run_start, mtime + run_end])
    monkeypatch.setattr(index_models, "file_time_now", lambda: next(clock))
    first = build(sample, manifest)
    monkeypatch.undo()

    # Same size, new content: only the mtime can tell. For fresh.bin not even
    # that, as a rewrite within the clock's granularity would look.
    (sample / "checkpoint.ckpt").write_bytes(os.urandom(os.path.getsize(sample / "checkpoint.ckpt")))
    racy.write_bytes(b"b" * 5000)
    os.utime(racy, ns=(racy_mtime, racy_mtime))

    second = build(sample, manifest)
    assert sorted(second.hashed) == ["checkpoint.ckpt", "fresh.bin"]
    assert sorted(second.skipped) == sorted(set(first.hashed) - {"checkpoint.ckpt", "fresh.bin"})
    before = {e["path"]: e for e in first.manifest["files"]}
    for entry in second.manifest["files"]:
        assert entry["digest"] == sha((sample / entry["path"]).read_bytes())
        if entry["path"] in second.skipped:
            assert entry == before[entry["path"]]


def test_changed_chunk_sizes_rehash_everything(sample, tmp_path):
    manifest = tmp_path / "manifest.json"
    build(sample, manifest)
    second = build(sample, manifest, chunk_sizes=index_models.ChunkSizes(8 * KiB, 32 * KiB, 128 * KiB))
    assert second.skipped == []


def test_demo_script_skips_unchanged_files_on_its_second_run(sample):
    """Also a file whose name is not UTF-8: it is indexed like any other, and
    the manifest gives its name back as the same bytes."""
    odd_name, odd_content = b"w\xff.bin", os.urandom(5000)
    odd_path = os.path.join(os.fsencode(sample), odd_name)
    with open(odd_path, "wb") as f:
        f.write(odd_content)
    earlier = os.stat(sample / "base.safetensors").st_mtime_ns  # not racy
    os.utime(odd_path, ns=(earlier, earlier))

    def run() -> str:
        script = EXAMPLES / "index_models.py"
        result = subprocess.run([sys.executable, str(script), str(sample)], capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        return result.stdout

    count = sum(1 for p in sample.rglob("*") if p.is_file())
    first, second = run(), run()
    assert f"hashed {count}, skipped 0" in first and "verified" in first
    assert "hashed  w\\xff.bin" in first
    assert f"hashed 0, skipped {count}" in second
    assert "store adds    0 bytes (0 B) in 0 units not in the previous manifest" in second
    assert str(sample / index_models.MANIFEST_NAME) in second

    manifest = json.loads((sample / index_models.MANIFEST_NAME).read_text())
    (entry,) = [e for e in manifest["files"] if os.fsencode(e["path"]) == odd_name]
    assert (entry["digest"], entry["size"]) == (sha(odd_content), len(odd_content))


def test_demo_reports_the_appended_checkpoint_against_the_previous_manifest(tmp_path, capsys):
    folder = make_sample_models(tmp_path / "models")
    checkpoint = (folder / "checkpoint.ckpt").read_bytes()
    index_models.run_sample_demo(folder, str(tmp_path / "manifest.json"))
    second_run = capsys.readouterr().out.split("== second run")[1]

    # The appended zeros change the last chunk only; it is the one new unit.
    sizes = dict(min_chunk=16 * KiB, avg_chunk=64 * KiB, max_chunk=256 * KiB)
    before = {c["hash"] for c in vornak_core.chunk_and_hash_file(str(folder / "checkpoint.edited.ckpt"), **sizes)}
    (tmp_path / "before.ckpt").write_bytes(checkpoint)
    before |= {c["hash"] for c in vornak_core.chunk_and_hash_file(str(tmp_path / "before.ckpt"), **sizes)}
    after = vornak_core.chunk_and_hash_file(str(folder / "checkpoint.ckpt"), **sizes)
    (new,) = [c for c in after if c["hash"] not in before]
    assert new["offset"] + new["size"] == len(checkpoint) + 1000 and new["size"] > 1000
    assert new["hash"] == sha((checkpoint + bytes(1000))[new["offset"]:])

    (line,) = [line for line in second_run.splitlines() if " checkpoint.ckpt " in line]
    assert line.split()[0] == "hashed" and line.endswith(f"1 chunk {index_models.human(new['size'])}")
    files = sum(1 for p in folder.rglob("*") if p.is_file())
    assert f"hashed 1, skipped {files - 1}" in second_run
    assert f"store adds    {new['size']:,} bytes" in second_run and "in 1 unit not in the previous manifest" in second_run
