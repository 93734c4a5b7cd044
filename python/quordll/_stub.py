"""Writes _operations.pyi, the functions' signatures for type checkers and editors.

    python -m quordll._stub FOLDER

The functions are made when the package is imported; a checker that reads
the source instead finds them in this stub, made from the same list.
"""

import inspect
import os
import sys

from ._operations import FUNCTIONS_MADE

_HEAD = '''# Made by quordll._stub from the library's list of exports.
import os
from typing import Optional, Sequence, Union

from ._request import Request
from ._status import Status

__all__ = %r
'''


def stub_text():
    lines = [_HEAD % list(FUNCTIONS_MADE)]
    for name, function in FUNCTIONS_MADE.items():
        signature = str(inspect.signature(function)).replace("NoneType", "None").replace("quordll.", "")
        doc = function.__doc__.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
        lines.append('\ndef %s%s:\n    """%s\n    """\n' % (name, signature, doc.replace("\n", "\n    ")))
    return "".join(line.replace("    \n", "\n") for line in lines)


def main(folder):
    with open(os.path.join(folder, "_operations.pyi"), "w", encoding="utf-8") as stub:
        stub.write(stub_text())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))
