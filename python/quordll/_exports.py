"""The library's exported functions and the bits of its status record.

The functions come from quorfunctions.h and quorsimfunctions.h, whose rows
read QUOR_FUNCTION(Name, (type name, ...)); the bits are the QUOR_ numbers
that quordll.h defines.
"""

import re

from ._headers import read_header

_ROW = re.compile(r"^QUOR_FUNCTION\((Quor\w+), \(([^()]*)\)\)$", re.MULTILINE)
_PARAMETER = re.compile(r"^(.*?[\w*])\s*(\w+)$")
_NUMBER = re.compile(r"^#define (QUOR_[A-Z0-9_]+) (0x[0-9A-Fa-f]+|\d+)\b", re.MULTILINE)


def _parameters(text):
    """[(C type, name)] of a parameter list; [] for (void)."""
    if text.strip() == "void":
        return []
    parameters = []
    for parameter in text.split(","):
        match = _PARAMETER.match(parameter.strip())
        if match is None:
            raise ImportError("cannot read the parameter %r" % parameter)
        parameters.append((match.group(1).replace(" *", "*"), match.group(2)))
    return parameters


def _read_functions(header):
    return {name: _parameters(parameters) for name, parameters in _ROW.findall(read_header(header))}


FUNCTIONS = _read_functions("quorfunctions.h")
"""Exported name -> [(C type, parameter name)], in the order of the list."""

SIM_FUNCTIONS = _read_functions("quorsimfunctions.h")
"""The simulator library's own functions, in the same form."""

CONSTANTS = {name: int(value, 0) for name, value in _NUMBER.findall(read_header("quordll.h"))}
"""QUOR_ name -> value: the status record's bits and the like."""
