"""Builds the quordll package from the source tree: the project's version
from the top CMakeLists.txt, and the library's public headers copied beside
the package, which reads its tables (functions, error codes, record bits)
from them, and the stub of its functions made from those."""

import glob
import os
import re
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def project_version():
    with open(os.path.join(SOURCE_TREE, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(r"^project\(quor VERSION ([0-9.]+)", cmake.read(), re.MULTILINE)
    if found is None:
        raise RuntimeError("no project(quor VERSION ...) in the top CMakeLists.txt")
    return found.group(1)


class BuildWithHeaders(build_py):
    def run(self):
        super().run()
        headers = glob.glob(os.path.join(SOURCE_TREE, "include", "*.h"))
        if not headers:
            raise RuntimeError("no headers in %s" % os.path.join(SOURCE_TREE, "include"))
        package = os.path.join(self.build_lib, "quordll")
        for header in headers:
            self.copy_file(header, os.path.join(package, os.path.basename(header)))
        # The functions' signatures for type checkers, as the build stages them.
        subprocess.run([sys.executable, "-m", "quordll._stub", package], check=True,
                       env=dict(os.environ, PYTHONPATH=self.build_lib, PYTHONDONTWRITEBYTECODE="1"))


setup(version=project_version(), cmdclass={"build_py": BuildWithHeaders})
