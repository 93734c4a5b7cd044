"""The library's public headers, read as text.

The package takes its tables from them (functions, error codes, record
bits): from copies beside this file (as the build stages the package) or
from the include folder of the source tree.
"""

import os


def read_header(name):
    """The text of include/<name>."""
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.path.join(here, name), os.path.join(here, os.pardir, os.pardir, "include", name)):
        if os.path.exists(candidate):
            with open(candidate, encoding="utf-8") as header:
                return header.read()
    raise ImportError("%s not found beside the quordll package or in the source tree" % name)
