"""The README documents every function with examples that run as written."""

import re
from pathlib import Path

import vornak_core

README = Path(__file__).resolve().parents[2] / "README.md"


def function_sections() -> dict[str, str]:
    """README sections titled with a function's name, in README order."""
    sections = (part.partition("\n") for part in README.read_text().split("\n## ")[1:])
    return {title: body for title, _, body in sections if callable(getattr(vornak_core, title, None))}


def test_every_function_has_a_section():
    functions = {name for name, obj in vars(vornak_core).items() if callable(obj)}
    assert set(function_sections()) == functions


def test_function_examples_run(tmp_path, monkeypatch):
    # Later examples use the files earlier ones wrote, as a reader would.
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    for name, body in function_sections().items():
        for block in re.findall(r"```python\n(.*?)```", body, re.S):
            exec(compile(block, f"README.md ({name})", "exec"), namespace)
