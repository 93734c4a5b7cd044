"""The library's error codes by name and message.

The table is read from quorerrors.h, the one table that the C++ tools use
too.
"""

import os
import re

from ._headers import read_header

_ROW = re.compile(r'^QUOR_ERROR\((-?\d+),\s*(\w+),\s*"((?:[^"\\]|\\.)*)"\)', re.MULTILINE)


def _read_table():
    return {int(code): (name, message) for code, name, message in _ROW.findall(read_header("quorerrors.h"))}


ERRORS = _read_table()
"""code -> (name, message) for every library error code."""

globals().update({name: code for code, (name, _) in ERRORS.items()})
__all__ = (["ERRORS", "QuorError", "describe", "error_message", "error_name", "system_error_text"]
           + [name for name, _ in ERRORS.values()])


def system_error_text(number):
    """The system's text for a positive error number (errno, or GetLastError on Windows)."""
    if os.name == "nt":
        import ctypes
        return ctypes.FormatError(number).strip().rstrip(".")
    return os.strerror(number)


def error_name(code):
    """ERR_... for a library code, "system error" for a positive number."""
    if code > 0:
        return "system error"
    return ERRORS.get(code, ("unknown library error", ""))[0]


def error_message(code):
    """The message for a library code or a system error number, without its name."""
    if code > 0:
        return system_error_text(code)
    return ERRORS.get(code, ("", "unknown library error %d" % code))[1]


def describe(code):
    """The result in words, as quorctl prints it."""
    if code > 0:
        return "system error %d: %s" % (code, system_error_text(code))
    if code not in ERRORS:
        return "unknown library error %d" % code
    name, message = ERRORS[code]
    return "%s (%d): %s" % (name, code, message)


class QuorError(Exception):
    """A failed operation.

    code: the library's negative code or a system error number; name: ERR_...
    or "system error"; message: what it means, in words; operation: the
    function that failed.
    """

    def __init__(self, code, operation=None):
        self.code = code
        self.name = error_name(code)
        self.message = error_message(code)
        self.operation = operation
        text = describe(code)
        super().__init__("%s: %s" % (operation, text) if operation else text)
