"""Reads quordll.bas back and holds it against the library's headers: one
Declare per export in each branch (VBA7 and VB6/older VBA), in the list's
order, from QUORDLL.dll, each parameter passed as VBA must pass its C type;
a StatusRecord type whose VBA layout is the C record's 20 bytes; and every
number and error code with its value, name and message.

    python3 check_bas.py INCLUDE_DIR QUORDLL_BAS
"""

import re
import sys

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


include, bas_path = sys.argv[1], sys.argv[2]


def header(name):
    with open("%s/%s" % (include, name), encoding="utf-8") as file:
        return file.read()


with open(bas_path, encoding="utf-8", newline="") as file:
    raw = file.read()
check("\n" not in raw.replace("\r\n", ""), "every line ends with CR LF, as the VBA editor imports")
lines = raw.split("\r\n")

# The C side, read independently of the generator.
functions = []
for name, parameters in re.findall(r"^QUOR_(?:TYPE2_)?FUNCTION\((Quor\w+), \(([^()]*)\)\)$", header("quorfunctions.h"), re.M):
    pairs = [] if parameters == "void" else [re.match(r"^(.*?[\w*])\s*(\w+)$", p.strip()).groups()
                                               for p in parameters.split(",")]
    functions.append((name, [(ctype.replace(" *", "*"), pname) for ctype, pname in pairs]))
check(len(functions) == len(set(name for name, _ in functions)), "the list names each function once")

# What VBA must pass for a C parameter: (ByVal or ByRef, VBA type). Pointers
# that an asynchronous call's library writes later are addresses.
SIZES = {"Byte": 1, "Integer": 2, "Long": 4}


def vba_form(function, ctype, pointer_type):
    if ctype == "int":
        return ("ByVal", "Long")
    if ctype == "short":
        return ("ByVal", "Integer")
    if ctype == "const char*":
        return ("ByVal", "String")  # VBA passes a String ByVal as the address of an ANSI copy
    check(ctype.endswith("*"), "%s: a C type %s that VBA cannot pass" % (function, ctype))
    if function.startswith("QuorAsync"):
        return ("ByVal", pointer_type)  # not a copy that VBA frees when the call returns
    if ctype == "char*":
        return ("ByVal", "String")  # copied back when the call returns
    pointee = ctype[:-1].strip()
    return ("ByRef", {"unsigned char": "Byte", "unsigned int": "Long", "StatusRecord": "StatusRecord"}.get(pointee, "?"))


DECLARE = re.compile(r'^Public Declare (PtrSafe )?Function (\w+) Lib "([^"]+)" \((.*)\) As Long$')
try:
    start, middle, end = lines.index("#If VBA7 Then"), lines.index("#Else"), lines.index("#End If")
except ValueError:
    start = middle = end = 0
    check(False, "one #If VBA7 Then ... #Else ... #End If block")
branches = (("VBA7", lines[start + 1:middle], "PtrSafe ", "LongPtr"), ("VB6", lines[middle + 1:end], None, "Long"))
for branch, body, ptrsafe, pointer_type in branches:
    declared = []
    for line in body:
        match = DECLARE.match(line)
        check(match is not None, "%s: not a Declare line: %s" % (branch, line))
        if match is None:
            continue
        keyword, name, library, parameters = match.groups()
        check(keyword == ptrsafe, "%s: %s is %sPtrSafe" % (branch, name, "not " if ptrsafe else ""))
        check(library == "QUORDLL.dll", "%s: %s is declared from %s" % (branch, name, library))
        declared.append((name, [] if not parameters else [p.split() for p in parameters.split(", ")]))
    check([name for name, _ in declared] == [name for name, _ in functions],
          "%s: the Declares are not the export list in its order" % branch)
    for (name, cparameters), (_, vparameters) in zip(functions, declared):
        check(len(cparameters) == len(vparameters), "%s: %s has %d parameters, not %d"
              % (branch, name, len(vparameters), len(cparameters)))
        for (ctype, cname), words in zip(cparameters, vparameters):
            ok = len(words) == 4 and words[2] == "As"
            check(ok, "%s: %s: cannot read the parameter %s" % (branch, name, " ".join(words)))
            if ok:
                check((words[0], words[3]) == vba_form(name, ctype, pointer_type),
                      "%s: %s passes %s as %s %s, not %s %s"
                      % ((branch, name, cname, words[0], words[3]) + vba_form(name, ctype, pointer_type)))
                check(words[1].lower() == cname.lower() or words[1] == cname + "Text",
                      "%s: %s names its parameter %s %s" % (branch, name, cname, words[1]))

# The record: the C fields in order, laid out as VBA lays out a type passed
# to a DLL (each member at a multiple of its size, at most 4).
CTYPES = {"unsigned char": ("Byte", 1), "unsigned short": ("Integer", 2), "unsigned int": ("Long", 4)}
record = re.search(r"typedef struct StatusRecord \{(.*?)\} StatusRecord;", header("quordll.h"), re.S).group(1)
cfields = re.findall(r"^\s*(unsigned char|unsigned short|unsigned int) (\w+)(?:\[(\d+)\])?;", record, re.M)
try:
    body = lines[lines.index("Public Type StatusRecord") + 1:lines.index("End Type")]
except ValueError:
    body = []
    check(False, "a Public Type StatusRecord ... End Type")
vfields = [re.match(r"^    (\w+)(?:\(0 To (\d+)\))? As (\w+)$", line) for line in body]
check(all(vfields) and len(vfields) == len(cfields), "StatusRecord has the C record's %d fields" % len(cfields))


def layout(fields):
    offset, offsets = 0, []
    for size, count in fields:
        offset = (offset + min(size, 4) - 1) // min(size, 4) * min(size, 4)
        offsets.append(offset)
        offset += size * count
    return offsets, offset


if all(vfields) and len(vfields) == len(cfields):
    for (ctype, cname, count), field in zip(cfields, vfields):
        vname, last, vtype = field.groups()
        check(vname == cname and vtype == CTYPES[ctype][0] and (int(last) + 1 if last else 0) == int(count or 0),
              "StatusRecord field %s is %s" % (cname, field.group(0).strip()))
    c_layout = layout([(CTYPES[ctype][1], int(count or 1)) for ctype, _, count in cfields])
    v_layout = layout([(SIZES[field.group(3)], int(field.group(2) or 0) + 1) for field in vfields])
    check(c_layout == v_layout and c_layout[1] == 20, "StatusRecord is laid out as the 20-byte record: %r, C %r"
          % (v_layout, c_layout))

# Numbers and error codes.
constants = dict(re.findall(r"^Public Const (\w+) As Long = (\S+)$", raw.replace("\r\n", "\n"), re.M))


def vba_value(text):
    return int(text[2:].rstrip("&"), 16) if text.startswith("&H") else int(text)


for name, value in re.findall(r"^#define (QUOR_[A-Z0-9_]+) (0x[0-9A-Fa-f]+|\d+)\b", header("quordll.h"), re.M):
    check(name in constants and vba_value(constants[name]) == int(value, 0), "constant %s = %s" % (name, value))
errors = re.findall(r'^QUOR_ERROR\((-?\d+), (\w+), "((?:[^"\\]|\\.)*)"\)$', header("quorerrors.h"), re.M)
for code, name, message in errors:
    check(name in constants and vba_value(constants[name]) == int(code), "error code %s = %s" % (name, code))
    check('    Case %s: QuorErrorName = "%s"' % (name, name) in lines, "QuorErrorName names %s" % name)
    check('    Case %s: QuorErrorMessage = "%s"' % (name, message.replace('"', '""')) in lines,
          "QuorErrorMessage has the message of %s" % name)

for failure in failures:
    print("FAILED:", failure)
print("quordll.bas: %d functions in each branch, %d error codes; %d failed checks"
      % (len(functions), len(errors), len(failures)))
sys.exit(1 if failures else 0)
