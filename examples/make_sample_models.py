"""Writes a small folder of model files to index:

- base.safetensors and finetuned.safetensors, written by the safetensors
  package, which share every tensor except the head;
- checkpoint.ckpt, an opaque binary, and checkpoint.edited.ckpt, the same bytes
  with a few inserted in the middle;
- shared/*.safetensors, copies of the real files in the shared test data, when
  that folder is there.

    python examples/make_sample_models.py FOLDER
"""

import os
import shutil
import sys
import time
from pathlib import Path

import numpy as np
from safetensors.numpy import save_file

MiB = 1024 * 1024
SHARED_SAFETENSORS = Path(__file__).resolve().parents[1].parent / "shared" / "testdata" / "safetensors"
LAYER_SHAPES = {
    "embed.weight": (256, 128),
    "blocks.0.weight": (128, 128),
    "blocks.1.weight": (128, 128),
    "head.weight": (128, 256),
}
# Model files are usually written well before they are indexed. Files only
# seconds old count as racy and would be re-hashed on every run.
AGE_NS = 3600 * 10**9


def make_sample_models(folder: str | os.PathLike, checkpoint_size: int = 3 * MiB, seed: int = 0) -> Path:
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)

    base = {name: rng.standard_normal(shape, dtype=np.float32) for name, shape in LAYER_SHAPES.items()}
    save_file(base, folder / "base.safetensors")
    save_file({**base, "head.weight": base["head.weight"] + 0.01}, folder / "finetuned.safetensors")

    checkpoint = rng.bytes(checkpoint_size)
    middle = checkpoint_size // 2
    (folder / "checkpoint.ckpt").write_bytes(checkpoint)
    (folder / "checkpoint.edited.ckpt").write_bytes(checkpoint[:middle] + rng.bytes(1000) + checkpoint[middle:])

    if SHARED_SAFETENSORS.is_dir():
        (folder / "shared").mkdir(exist_ok=True)
        for source in sorted(SHARED_SAFETENSORS.glob("*.safetensors")):
            shutil.copyfile(source, folder / "shared" / source.name)

    written_earlier = time.time_ns() - AGE_NS
    for path in folder.rglob("*"):
        if path.is_file():
            os.utime(path, ns=(written_earlier, written_earlier))
    return folder


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(make_sample_models(sys.argv[1]))
