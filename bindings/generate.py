"""Writes the declarations that callers in other languages copy into their
projects, from the library's headers: QuorDll.cs (C#, P/Invoke) and
quordll.bas (VBA and VB6).

    python3 generate.py INCLUDE_DIR OUTPUT_DIR

The functions come from quorfunctions.h and quorsimfunctions.h, the status
record and the QUOR_ numbers from quordll.h, the error codes from
quorerrors.h. Each C parameter type is one row of TYPES.
"""

import os
import re
import sys

ROW = re.compile(r"^QUOR_(?:TYPE2_)?FUNCTION\((Quor\w+), \(([^()]*)\)\)$", re.MULTILINE)
PARAMETER = re.compile(r"^(.*?[\w*])\s*(\w+)$")
ERROR = re.compile(r'^QUOR_ERROR\((-?\d+), (\w+), "((?:[^"\\]|\\.)*)"\)$', re.MULTILINE)
NUMBER = re.compile(r"^#define (QUOR_[A-Z0-9_]+) (0x[0-9A-Fa-f]+|\d+)\b", re.MULTILINE)
RECORD = re.compile(r"typedef struct StatusRecord \{(.*?)\} StatusRecord;", re.DOTALL)
FIELD = re.compile(r"^\s*(unsigned char|unsigned short|unsigned int) (\w+)(?:\[(\d+)\])?;", re.MULTILINE)

# C parameter type -> (C# in a synchronous call, VBA/VB6 in a synchronous
# call). An asynchronous call's pointers are written by the library after
# the call returns, so there they are addresses the caller keeps valid
# (IntPtr, LongPtr); input texts are read during the call in either form.
TYPES = {
    "int": ("int {}", "ByVal {} As Long"),
    "short": ("short {}", "ByVal {} As Integer"),
    "const char*": ("[MarshalAs(UnmanagedType.LPStr)] string {}", "ByVal {} As String"),
    "char*": ("[Out] byte[] {}", "ByVal {} As String"),
    "unsigned char*": ("out byte {}", "ByRef {} As Byte"),
    "unsigned int*": ("[Out] uint[] {}", "ByRef {} As Long"),
    "StatusRecord*": ("out StatusRecord {}", "ByRef {} As StatusRecord"),
    "int*": ("out int {}", "ByRef {} As Long"),
}
ASYNC_POINTER = ("IntPtr {}", "ByVal {} As LongPtr")

# Status record fields: C type -> (C#, VBA) type, and the VBA form of an array.
FIELD_TYPES = {"unsigned char": ("byte", "Byte"), "unsigned short": ("ushort", "Integer"),
               "unsigned int": ("uint", "Long")}

# Names that VBA reserves, given another name there.
VBA_RESERVED = {"date": "dateText", "time": "timeText"}


def read(include, name):
    with open(os.path.join(include, name), encoding="utf-8") as header:
        return header.read()


def functions(text):
    """[(name, [(C type, parameter name)])] in the list's order."""
    result = []
    for name, parameters in ROW.findall(text):
        pairs = []
        if parameters != "void":
            for parameter in parameters.split(","):
                match = PARAMETER.match(parameter.strip())
                pairs.append((match.group(1).replace(" *", "*"), match.group(2)))
        result.append((name, pairs))
    return result


def parameter(name, ctype, pname, language):
    column = 0 if language == "cs" else 1
    if name.startswith("QuorAsync") and ctype.endswith("*") and not ctype.startswith("const "):
        form = ASYNC_POINTER[column]
    else:
        form = TYPES[ctype][column]
    if language == "vba":
        pname = VBA_RESERVED.get(pname, pname)
    return form.format(pname)


def csharp(driver, simulator, fields, numbers, errors):
    out = ["// Made from the library's headers (quorfunctions.h, quorsimfunctions.h, quordll.h,",
           "// quorerrors.h) by bindings/generate.py: every export of QUORDLL.dll, with the",
           "// standard calling convention. Compile with -define:QUOR_SIMULATOR to call",
           "// QUORSIM.dll instead, which adds QuorSimAttach, QuorSimDetach and QuorSimTrace.",
           "//",
           "// An asynchronous call (QuorAsync...) takes its result slot and output buffers",
           "// as addresses (IntPtr, e.g. from Marshal.AllocHGlobal) that must stay valid",
           "// until the request has finished: the library writes them later, from its",
           "// own thread. quordll.h states the contract of every function.",
           "using System;",
           "using System.Runtime.InteropServices;",
           "",
           "namespace Quor",
           "{",
           "    /// <summary>The analyser's 20-byte status record (quordll.h).</summary>",
           "    [StructLayout(LayoutKind.Sequential)]",
           "    public struct StatusRecord",
           "    {"]
    for ctype, fname, count in fields:
        if count:
            out.append("        [MarshalAs(UnmanagedType.ByValArray, SizeConst = %s)] public %s[] %s;"
                       % (count, FIELD_TYPES[ctype][0], fname))
        else:
            out.append("        public %s %s;" % (FIELD_TYPES[ctype][0], fname))
    out += ["    }",
            "",
            "    public static class QuorDll",
            "    {",
            "#if QUOR_SIMULATOR",
            '        public const string Library = "QUORSIM.dll";',
            "#else",
            '        public const string Library = "QUORDLL.dll";',
            "#endif",
            ""]
    out += ["        public const int %s = %s;" % (name, value) for name, value in numbers]
    out.append("")
    out += ["        public const int %s = %d;" % (name, code) for code, name, _ in errors]
    for what, method, column in (("ERR_ name", "ErrorName", 1), ("message", "ErrorMessage", 2)):
        out += ["",
                "        /// <summary>The %s of a library error code; null for any other number.</summary>" % what,
                "        public static string %s(int code)" % method,
                "        {",
                "            switch (code)",
                "            {"]
        out += ['                case %s: return "%s";' % (error[1], error[column]) for error in errors]
        out += ["                default: return null;",
                "            }",
                "        }"]

    def declare(name, parameters, indent="        "):
        charset = ", CharSet = CharSet.Ansi" if any(t.endswith("char*") for t, _ in parameters) else ""
        return ["",
                indent + "[DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true%s)]"
                % charset,
                indent + "public static extern int %s(%s);"
                % (name, ", ".join(parameter(name, t, p, "cs") for t, p in parameters))]

    for name, parameters in driver:
        out += declare(name, parameters)
    out.append("#if QUOR_SIMULATOR")
    for name, parameters in simulator:
        out += declare(name, parameters)
    out += ["#endif", "    }", "}", ""]
    return "\n".join(out)


def vba(driver, fields, numbers, errors):
    out = ['Attribute VB_Name = "QuorDll"',
           "' Made from the library's headers (quorfunctions.h, quordll.h, quorerrors.h) by",
           "' bindings/generate.py: every export of QUORDLL.dll, its status record, its",
           "' numbers and error codes, for VBA (32- and 64-bit Office) and VB6.",
           "'",
           "' An asynchronous call (QuorAsync...) takes its result slot and output buffers",
           "' as addresses (VarPtr of a module-level variable or array element) that must",
           "' stay valid until the request has finished: the library writes them later.",
           "' QuorGetData takes the first element of a Long array (ByRef counts(0));",
           "' QuorGetDateAndTime a String of 20 characters (String$(20, 0)).",
           "' quordll.h states the contract of every function.",
           "Option Explicit",
           "",
           "Public Type StatusRecord"]
    for ctype, fname, count in fields:
        if count:
            out.append("    %s(0 To %d) As %s" % (fname, int(count) - 1, FIELD_TYPES[ctype][1]))
        else:
            out.append("    %s As %s" % (fname, FIELD_TYPES[ctype][1]))
    out += ["End Type", ""]
    for name, value in numbers:
        literal = "&H%X&" % int(value, 0) if value.startswith("0x") else value
        out.append("Public Const %s As Long = %s" % (name, literal))
    out.append("")
    out += ["Public Const %s As Long = %d" % (name, code) for code, name, _ in errors]
    for what, function, column in (("ERR_ name", "QuorErrorName", 1), ("message", "QuorErrorMessage", 2)):
        out += ["", "' The %s of a library error code; \"\" for any other number." % what,
                "Public Function %s(ByVal code As Long) As String" % function,
                "    Select Case code"]
        out += ['    Case %s: %s = "%s"' % (error[1], function, error[column].replace('"', '""')) for error in errors]
        out += ["    End Select", "End Function"]
    out.append("")

    def declare(name, parameters, keyword):
        text = ", ".join(parameter(name, t, p, "vba") for t, p in parameters)
        if keyword == "Declare":  # VB6 and 32-bit VBA before VBA7: addresses are Longs
            text = text.replace("As LongPtr", "As Long")
        return 'Public %s Function %s Lib "QUORDLL.dll" (%s) As Long' % (keyword, name, text)

    out.append("#If VBA7 Then")
    out += [declare(name, parameters, "Declare PtrSafe") for name, parameters in driver]
    out.append("#Else")
    out += [declare(name, parameters, "Declare") for name, parameters in driver]
    out += ["#End If", ""]
    return "\r\n".join(out)  # the line ends that the VBA editor imports


def write_if_changed(path, text):
    """Rewrites path only when text differs, through a temporary name."""
    try:
        with open(path, encoding="utf-8", newline="") as old:
            if old.read() == text:
                return
    except FileNotFoundError:
        pass
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8", newline="") as new:
        new.write(text)
        new.flush()
        os.fsync(new.fileno())
    os.replace(temporary, path)


def main(include, output):
    driver = functions(read(include, "quorfunctions.h"))
    simulator = functions(read(include, "quorsimfunctions.h"))
    header = read(include, "quordll.h")
    fields = FIELD.findall(RECORD.search(header).group(1))
    numbers = NUMBER.findall(header)
    errors = [(int(code), name, message) for code, name, message in ERROR.findall(read(include, "quorerrors.h"))]
    unknown = {t for _, parameters in driver + simulator for t, _ in parameters} - set(TYPES)
    if unknown:
        sys.exit("no row in TYPES for the C types %s" % ", ".join(sorted(unknown)))
    os.makedirs(output, exist_ok=True)
    write_if_changed(os.path.join(output, "QuorDll.cs"), csharp(driver, simulator, fields, numbers, errors))
    write_if_changed(os.path.join(output, "quordll.bas"), vba(driver, fields, numbers, errors))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: generate.py INCLUDE_DIR OUTPUT_DIR")
    main(sys.argv[1], sys.argv[2])
