"""The library's exported functions, their contracts, and the bits of its status record.

The functions come from quorfunctions.h and quorsimfunctions.h, whose rows
read QUOR_FUNCTION(Name, (type name, ...)) under a comment that states the
contract of the rows up to the next blank line; QUOR_TYPE2_FUNCTION rows are
the operations that device type 1 refuses. The bits are the QUOR_ numbers
that quordll.h defines.
"""

import re

from ._headers import read_header

_ROW = re.compile(r"^QUOR_(TYPE2_)?FUNCTION\((Quor\w+), \(([^()]*)\)\)$")
_TYPE2_NOTE = "Device type 1 refuses it with ERR_NOT_SUPPORTED."
_PARAMETER = re.compile(r"^(.*?[\w*])\s*(\w+)$")
_NUMBER = re.compile(r"^#define (QUOR_[A-Z0-9_]+) (0x[0-9A-Fa-f]+|\d+)[uU]?\b", re.MULTILINE)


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


def _comment_text(lines):
    """The text of a /* ... */ block, without its frame."""
    text = []
    for line in lines:
        line = line.strip()
        line = line[2:] if line.startswith("/*") else line
        line = line[:-2] if line.endswith("*/") else line
        line = line[1:] if line.startswith("*") else line
        text.append(line[1:] if line.startswith(" ") else line)
    return "\n".join(line.rstrip() for line in text).strip("\n")


def _read_functions(header):
    """Name -> parameters, and name -> the comment that covers its row ("" for none)."""
    functions, contracts, type2 = {}, {}, set()
    comments, comment, block = [], None, None
    for line in read_header(header).splitlines():
        stripped = line.strip()
        if block is not None:
            block.append(line)
            if "*/" in stripped:
                comment = _comment_text(block)
                comments.append(comment)
                block = None
        elif stripped.startswith("/*"):
            block = [line]
            if "*/" in stripped:
                comment = _comment_text(block)
                comments.append(comment)
                block = None
        elif not stripped:
            comment = None
        else:
            match = _ROW.match(stripped)
            if match:
                name = match.group(2)
                functions[name] = _parameters(match.group(3))
                contracts[name] = comment
                if match.group(1):
                    type2.add(name)
    for name, contract in contracts.items():
        if contract is None:  # a row under no comment of its own: the one that names it (a table of getters)
            word = re.compile(r"\b%s\b" % name[len("Quor"):])
            contracts[name] = next((text for text in comments if word.search(text)), "")
        if name in type2:
            contracts[name] = (contracts[name] + "\n" + _TYPE2_NOTE).strip("\n")
    return functions, contracts


FUNCTIONS, _CONTRACTS = _read_functions("quorfunctions.h")
"""Exported name -> [(C type, parameter name)], in the order of the list."""

SIM_FUNCTIONS, _SIM_CONTRACTS = _read_functions("quorsimfunctions.h")
"""The simulator library's own functions, in the same form."""

CONTRACTS = dict(_CONTRACTS, **_SIM_CONTRACTS)
"""Exported name -> the contract written above its row."""

CONSTANTS = {name: int(value, 0) for name, value in _NUMBER.findall(read_header("quordll.h"))}
"""QUOR_ name -> value: the status record's bits and the like."""
