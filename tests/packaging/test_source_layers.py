"""The core's folders are layers: no file includes a folder its layer may not
reach, as src/core/README.md lays them out."""

import re
from pathlib import Path

CORE = Path(__file__).resolve().parents[2] / "src" / "core"


def allowed() -> dict[str, set[str]]:
    """Folder -> folders it may include, from the README's table."""
    table = {}
    for line in (CORE / "README.md").read_text().splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 3 and cells[0].startswith("`"):
            folder = cells[0].strip("`/")
            table[folder] = {folder} | {name.strip("`/") for name in re.findall(r"`[^`]+`", cells[2])}
    return table


def folder_of(path: str) -> str:
    return "chunking/gear" if path.startswith("chunking/gear/") else path.split("/")[0]


def test_every_source_lies_in_a_listed_folder():
    table = allowed()
    assert {"platform", "sha256", "hashing", "chunking", "chunking/gear"} <= set(table)
    loose = [p for p in CORE.rglob("*.[ch]pp") if folder_of(p.relative_to(CORE).as_posix()) not in table]
    assert not loose


def test_no_include_reaches_past_its_layer():
    table = allowed()
    wrong = []
    for source in CORE.rglob("*.[ch]pp"):
        here = folder_of(source.relative_to(CORE).as_posix())
        for included in re.findall(r'^#include "([^"]+)"', source.read_text(), re.M):
            if "/" not in included:
                wrong.append(f"{source.relative_to(CORE)}: {included} names no folder")
            elif (CORE / included).exists() and folder_of(included) not in table[here]:
                wrong.append(f"{source.relative_to(CORE)}: {included}")
    assert not wrong
