# The package's version is the project's, read from where it is written.
import pathlib
import re

from setuptools import setup

cmake_lists = pathlib.Path(__file__).resolve().parent.parent / "CMakeLists.txt"
found = re.search(r"^project\(sealforge VERSION ([0-9]+\.[0-9]+\.[0-9]+)", cmake_lists.read_text(), re.MULTILINE)
if found is None:
    raise SystemExit(f"setup.py: no project(sealforge VERSION ...) in {cmake_lists}")
setup(version=found.group(1))
