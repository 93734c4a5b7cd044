"""The library's functions as Python functions, made from its list of exports.

Each row of the list becomes a function with a real signature (the C
parameters in snake case, the buffers the library fills left out and given
back as the result), keyword arguments, defaults where the C call has an
obvious one, and the row's contract as its docstring. Arguments are checked
before they reach ctypes: a TypeError or ValueError names the argument
rather than letting a value wrap or lose bits on its way to the library.
The library's own range checks (gain, group, port, ...) stay the library's:
those failures are QuorErrors with its codes.

Device operations (those with an asynchronous form) run as requests waited
on in slices, so that Ctrl-C ends the call within a fraction of a second.
"""

import ctypes
import inspect
import operator
import os
import re
import textwrap
from typing import Optional, Sequence, Union

from ._exports import CONSTANTS, CONTRACTS, FUNCTIONS, SIM_FUNCTIONS
from ._library import export, library
from ._request import Request, call_interruptibly, check
from ._status import MOST_CHANNELS, Status, StatusRecord, decode_status

_C_RANGES = {"int": (-2**31, 2**31 - 1), "short": (-2**15, 2**15 - 1)}

# Arguments of which the library keeps only some bits: refused beyond them.
_KEPT_RANGES = {"threshold": (0, CONSTANTS["QUOR_THRESHOLD_LEVEL"]), "lockCode": (0, 0xFFFF), "batteryType": (0, 1)}

_DEFAULTS = {"expectedType": 0, "setClock": False, "firstChannel": 0, "channelCount": None, "options": ""}

_DATE_TIME_SIZE = 20  # "MM/DD/CCYY HH:MM:SS" and its NUL

# Calls that block until something else has ended: waited on like a request.
_BLOCKING = {"QuorWait", "QuorTerminateCom"}

_TEXT = Union[str, bytes]
_ANNOTATIONS = {"int": int, "short": int, "const char*": _TEXT}
_SPECIAL_ANNOTATIONS = {"channelCount": Optional[int], "setClock": Union[bool, int],
                        "options": Optional[_TEXT], "path": Optional[Union[str, bytes, os.PathLike]]}


def snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


class _Output:
    """A buffer that the library fills, given back as the function's result."""

    def __init__(self, make, finish, annotation, returns):
        self.make, self.finish, self.annotation, self.returns = make, finish, annotation, returns


def _counts(counts, as_numpy):
    if not as_numpy:
        return list(counts)
    import numpy  # only for as_numpy=True
    return numpy.ctypeslib.as_array(counts).copy()


_OUTPUTS = {
    "unsigned char*": _Output(lambda arguments: ctypes.c_ubyte(), lambda flags, options: flags.value, int,
                              "the control byte (QUOR_CONTROL_ bits)"),
    "StatusRecord*": _Output(lambda arguments: StatusRecord(), lambda record, options: decode_status(record),
                             Status, "the status record decoded, a Status"),
    "unsigned int*": _Output(lambda arguments: (ctypes.c_uint * max(arguments["channelCount"], 1))(),
                             lambda counts, options: _counts(counts, options.get("as_numpy")), Sequence[int],
                             "the counts, a list (with as_numpy=True a numpy array of uint32)"),
    "char*": _Output(lambda arguments: ctypes.create_string_buffer(_DATE_TIME_SIZE),
                     lambda text, options: text.value.decode("ascii", "replace"), str, "the text"),
}
_OPTIONS = {"unsigned int*": [inspect.Parameter("as_numpy", inspect.Parameter.KEYWORD_ONLY, default=False,
                                                annotation=bool)]}


def _integer(name, value, low, high):
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__)) from None
    if not low <= number <= high:
        raise ValueError("%s must be %d..%d, not %d" % (name, low, high, number))
    return number


def _text(name, value, none_allowed=False):
    if value is None and none_allowed:
        return None
    if isinstance(value, os.PathLike) and name == "path":
        value = os.fspath(value)
    if isinstance(value, str):
        try:
            data = value.encode("ascii") if name != "path" else os.fsencode(value)
        except UnicodeEncodeError:
            raise ValueError("%s must be ASCII text, not %r" % (name, value)) from None
    elif isinstance(value, (bytes, bytearray)):
        data = bytes(value)
    else:
        raise TypeError("%s must be text, not %s" % (name, type(value).__name__))
    if b"\0" in data:
        raise ValueError("%s must not hold a NUL character" % name)
    return data


def _by_address(buffer):
    return buffer if isinstance(buffer, ctypes.Array) else ctypes.byref(buffer)


class _Function:
    """One export's Python form: its inputs, outputs, signature and call."""

    def __init__(self, export_name, parameters, asynchronous=False):
        self.export = export_name
        self.operation = snake(export_name[len("QuorAsync" if asynchronous else "Quor"):])
        self.asynchronous = asynchronous
        self.parameters = parameters[1:] if asynchronous else parameters  # the result slot is the Request's
        self.inputs = [(c_type, c_name) for c_type, c_name in self.parameters if c_type not in _OUTPUTS]
        self.outputs = [c_type for c_type, _ in self.parameters if c_type in _OUTPUTS]
        self.gives_value = (export_name in ("QuorWait", "QuorGetDeviceType")
                            or (self.operation.startswith("get_") and not self.parameters))
        python_parameters = [inspect.Parameter(snake(c_name), inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                               default=_DEFAULTS.get(c_name, inspect.Parameter.empty),
                                               annotation=_SPECIAL_ANNOTATIONS.get(c_name, _ANNOTATIONS[c_type]))
                             for c_type, c_name in self.inputs]
        for c_type in self.outputs:
            python_parameters += _OPTIONS.get(c_type, [])
        returns = Request if asynchronous else (_OUTPUTS[self.outputs[0]].annotation if self.outputs else int)
        self.signature = inspect.Signature(python_parameters, return_annotation=returns)

    def arguments(self, args, kwargs):
        """The C arguments (buffers included) and the options, checked; raises TypeError or ValueError."""
        try:
            bound = self.signature.bind(*args, **kwargs)
        except TypeError as error:
            raise TypeError("%s(): %s" % (self.python_name, error)) from None
        bound.apply_defaults()
        values = bound.arguments
        converted = {}
        for c_type, c_name in self.inputs:
            name, value = snake(c_name), values[snake(c_name)]
            if c_type == "const char*":
                converted[c_name] = _text(name, value, none_allowed=c_name in ("options", "path"))
            elif c_name == "channelCount":
                if value is None:  # the rest of the spectrum, at the current gain
                    value = max(get_gain() - converted["firstChannel"], 0)  # noqa: F821  made below
                converted[c_name] = _integer(name, value, _C_RANGES["int"][0], MOST_CHANNELS)
            else:
                low, high = _KEPT_RANGES.get(c_name, _C_RANGES[c_type])
                converted[c_name] = _integer(name, value, low, high)
        buffers = {c_name: _OUTPUTS[c_type].make(converted) for c_type, c_name in self.parameters
                   if c_type in _OUTPUTS}
        c_arguments = [converted[c_name] if c_name in converted else _by_address(buffers[c_name])
                       for _, c_name in self.parameters]
        options = {parameter.name: values[parameter.name] for parameter in self.signature.parameters.values()
                   if parameter.kind == inspect.Parameter.KEYWORD_ONLY}
        return c_arguments, list(buffers.values()), options

    @property
    def python_name(self):
        return ("async_" if self.asynchronous else "") + self.operation

    def finisher(self, buffers, options):
        if not self.outputs:
            return None
        output = _OUTPUTS[self.outputs[0]]
        return lambda result: output.finish(buffers[0], options)

    def doc(self):
        renamed = CONTRACTS.get(self.export.replace("QuorAsync", "Quor"), "") or CONTRACTS.get(self.export, "")
        for _, c_name in self.parameters:
            renamed = re.sub(r"\b%s\b" % c_name, snake(c_name), renamed)
        if self.asynchronous:
            head = ("Queues %s() and returns its Request at once; the Request's wait() gives what %s() "
                    "returns or raises." % (self.operation, self.operation))
        elif self.outputs:
            head = "Returns %s." % _OUTPUTS[self.outputs[0]].returns
        else:
            head = "Returns the value." if self.gives_value else "Returns 0."
        head += " A failure raises QuorError, whose code is one of the library's results below."
        return "%s\n\nThe library's %s:\n\n%s" % (textwrap.fill(head, 76), self.export, renamed)


def _make(function, body):
    def call(*args, **kwargs):
        return body(*function.arguments(args, kwargs))

    call.__name__ = call.__qualname__ = function.python_name
    call.__signature__ = function.signature
    call.__doc__ = function.doc()
    call.__module__ = "quordll"
    return call


def _device_operation(export_name, parameters):
    """The synchronous and the asynchronous function of an operation with both forms."""
    synchronous = _Function(export_name, parameters)
    asynchronous = _Function(export_name.replace("Quor", "QuorAsync", 1), FUNCTIONS[
        export_name.replace("Quor", "QuorAsync", 1)], asynchronous=True)

    def submit(function, c_arguments, buffers, options):
        return Request(function.operation, getattr(library(), asynchronous.export), c_arguments,
                       function.finisher(buffers, options), buffers, function.gives_value)

    return (_make(synchronous, lambda c, b, o: submit(synchronous, c, b, o).wait()),
            _make(asynchronous, lambda c, b, o: submit(asynchronous, c, b, o)))


def _plain_function(export_name, parameters, simulator=False):
    function = _Function(export_name, parameters)
    find = export if simulator else lambda name: getattr(library(), name)

    def body(c_arguments, buffers, options):
        c_function = find(export_name)
        if export_name in _BLOCKING:
            return check(function.operation, call_interruptibly(c_function, *c_arguments), function.gives_value)
        return check(function.operation, c_function(*c_arguments), function.gives_value)

    return _make(function, body)


FUNCTIONS_MADE = {}
"""Python name -> function, in the order of the list."""


def _make_all():
    for name, parameters in FUNCTIONS.items():
        if name.startswith("QuorAsync"):
            continue
        if name.replace("Quor", "QuorAsync", 1) in FUNCTIONS:
            made = _device_operation(name, parameters)
        else:
            made = (_plain_function(name, parameters),)
        for function in made:
            FUNCTIONS_MADE[function.__name__] = function
    for name, parameters in SIM_FUNCTIONS.items():
        function = _plain_function(name, parameters, simulator=True)
        FUNCTIONS_MADE[function.__name__] = function


_make_all()
globals().update(FUNCTIONS_MADE)
__all__ = list(FUNCTIONS_MADE)
