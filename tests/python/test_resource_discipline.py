"""Many calls, failing and succeeding, leave memory and descriptors where they
were; calls from several threads at once all get correct results."""

import hashlib
import json
import struct
import subprocess
import sys
import textwrap

from conftest import skip_under_asan


def run_fresh(code: str) -> str:
    """Runs `code` in a new interpreter (so process-wide first-use state, such
    as the chunker's table, starts empty) and returns its output."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    return out.stdout


def write_samples(tmp_path):
    data = bytes(range(256)) * 64
    blob = tmp_path / "blob.bin"
    blob.write_bytes(data)
    header = json.dumps({"w": {"dtype": "U8", "shape": [100], "data_offsets": [0, 100]}}).encode()
    model = tmp_path / "model.safetensors"
    model.write_bytes(struct.pack("<Q", len(header)) + header + data[:100])
    bad = tmp_path / "bad.safetensors"
    bad.write_bytes(struct.pack("<Q", 5) + b"{oops" + b"\0" * 8)
    return str(blob), str(model), str(bad), data


@skip_under_asan  # its quarantine keeps freed memory resident
def test_ten_thousand_mixed_calls_leak_nothing(tmp_path):
    blob, model, bad, _ = write_samples(tmp_path)
    out = run_fresh(f"""
        import os, vornak_core as v
        blob, model, bad, missing = {blob!r}, {model!r}, {bad!r}, {str(tmp_path / "missing")!r}
        calls = [
            lambda: v.hash_file(blob), lambda: v.hash_file(missing), lambda: v.hash_file({str(tmp_path)!r}),
            lambda: v.hash_file_tree(blob, 512), lambda: v.hash_file_tree(blob, 0),
            lambda: v.chunk_and_hash_file(blob, 64, 256, 1024), lambda: v.chunk_and_hash_file(blob, 0, 1, 1),
            lambda: v.split_and_hash_safetensors(model), lambda: v.split_and_hash_safetensors(bad),
            lambda: v.get_file_metadata(blob), lambda: v.compare_metadata(missing, 1, 1),
            lambda: v.hash_bytes(b"x" * 1000), lambda: v.hash_file(blob + "\\0"),
        ]

        def rss_kib():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

        def run(n):
            for i in range(n):
                try:
                    calls[i % len(calls)]()
                except (RuntimeError, ValueError):
                    pass

        run(1000)  # let allocator pools and caches settle
        fds, rss = len(os.listdir("/proc/self/fd")), rss_kib()
        run(10000)
        print(len(os.listdir("/proc/self/fd")) - fds, rss_kib() - rss)
    """)
    fd_growth, rss_growth_kib = map(int, out.split())
    assert fd_growth == 0
    assert rss_growth_kib < 8 * 1024


def test_concurrent_calls_from_threads_in_a_fresh_process(tmp_path):
    blob, model, _, data = write_samples(tmp_path)
    out = run_fresh(f"""
        import json, threading, vornak_core as v
        blob, model = {blob!r}, {model!r}
        results, barrier = {{}}, threading.Barrier(6)

        def work(i):
            barrier.wait()  # the first chunker calls of the process start together
            results[i] = (v.chunk_and_hash_file(blob, 64, 256, 1024), v.hash_file_tree(blob, 512),
                          v.split_and_hash_safetensors(model), v.hash_file(blob))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(json.dumps([results[i] for i in range(6)]))
    """)
    results = json.loads(out)
    assert all(r == results[0] for r in results)
    chunks, tree, layers, whole = results[0]
    assert whole == hashlib.sha256(data).hexdigest()
    assert b"".join(data[c["offset"]:c["offset"] + c["size"]] for c in chunks) == data
    assert all(c["hash"] == hashlib.sha256(data[c["offset"]:c["offset"] + c["size"]]).hexdigest() for c in chunks)
    leaves = "".join(hashlib.sha256(data[i:i + 512]).hexdigest() for i in range(0, len(data), 512))
    assert tree == hashlib.sha256(leaves.encode()).hexdigest()
    assert layers[1]["hash"] == hashlib.sha256(data[:100]).hexdigest()
