"""Loads a vornak_core module file into an interpreter of another version
(Debian's aarch64 Python 3.11 under qemu, for the aarch64 wheel) and checks
that the module's entry point runs and refuses it with its documented message.

    python3.11 version_refusal_probe.py MODULE.so FOLDER

The file is loaded under a plain name, as the interpreter would not look for
another version's module file (a copy in FOLDER), and with lazy binding, so
that the symbols only Python 3.12 has are looked up only if called. Only the
modules of Debian's python3.11-minimal are used.
"""

import importlib.util
import os
import sys


def main(module_file: str, folder: str) -> None:
    plain = os.path.join(folder, "vornak_core.so")
    with open(module_file, "rb") as source, open(plain, "wb") as copy:
        copy.write(source.read())
    sys.setdlopenflags(os.RTLD_LAZY)
    spec = importlib.util.spec_from_file_location("vornak_core", plain)
    try:
        importlib.util.module_from_spec(spec)
    except ImportError as error:
        message = str(error)
    else:
        sys.exit(f"Python {sys.version} imported {module_file}")
    expected = (
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter version "
        f"is incompatible: {sys.version}."
    )
    if message != expected:
        sys.exit(f"unexpected refusal:\n  {message}\nexpected:\n  {expected}")
    print(f"refused by the module, as documented: {message}")


if __name__ == "__main__":
    main(*sys.argv[1:])
