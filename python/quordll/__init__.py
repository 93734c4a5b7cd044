"""Python access to the pulse-height analyser driver library.

Loads libquorsim.so or libquor.so (QUORSIM.dll or QUORDLL.dll on Windows),
or the file named by the QUOR_LIBRARY environment variable, on first use.
Every operation has a function; a failure raises QuorError with the code
and its name. The asynchronous forms (async_...) return a Request at once,
which can be waited on and cancelled.

    import quordll
    quordll.sim_attach(0, "mode=paced,type=2")   # simulator library only
    quordll.connect(0, 115200)
    print(quordll.get_status())
    counts = quordll.get_data(0, quordll.get_gain())
    quordll.disconnect()
"""

import ctypes
import os
import sys
import threading
from collections import namedtuple

from ._errors import *  # noqa: F401,F403  ERRORS, QuorError, describe, error_name and the ERR_... names
from ._errors import ERRORS, QuorError
from ._exports import CONSTANTS, FUNCTIONS, SIM_FUNCTIONS

__all__ = ["QuorError", "Request", "Status", "StatusRecord", "load", "library", "describe", "error_name"]

# The status record's bits and the library's other numbers: QUOR_CONTROL_ACQUIRE and so on.
globals().update(CONSTANTS)
__all__ += list(CONSTANTS)

_LIBRARY_NAMES = (("QUORSIM.dll", "QUORDLL.dll") if os.name == "nt" else ("libquorsim.so", "libquor.so"))

_library = None
_library_lock = threading.Lock()


class StatusRecord(ctypes.Structure):
    """The analyser's 20-byte status record, as QuorGetStatus stores it."""
    _fields_ = [("checksum", ctypes.c_ubyte), ("control", ctypes.c_ubyte), ("threshold", ctypes.c_ushort),
                ("liveTime", ctypes.c_uint), ("realTime", ctypes.c_uint), ("batteryLevel", ctypes.c_ubyte),
                ("reserved", ctypes.c_ubyte * 3), ("group", ctypes.c_ushort), ("serialNumber", ctypes.c_ushort)]


assert ctypes.sizeof(StatusRecord) == 20

Status = namedtuple("Status", [
    "channels",           # 16384 >> gain code
    "threshold",          # 0..32767
    "absolute_peak",      # True: absolute peak mode, False: first peak mode
    "live_timer",         # True: live timer selected, False: real timer
    "acquiring",          # acquisition running
    "battery_type",       # 0 or 1
    "battery_condition",  # 0 or 1
    "battery_level",      # raw level, 0 = none reported
    "live_time_raw",      # timer fields: bits 8-31 seconds, bits 0-7 ticks
    "real_time_raw",
    "group",              # current memory group, 0..1023
    "serial_number",      # 0 on device type 1
    "record",             # the 20 bytes as received, record order
])
Status.__doc__ = "The status record's fields, decoded."


def _decode_status(record):  # the QUOR_ bits are CONSTANTS' names, set above
    control, threshold = record.control, record.threshold
    return Status(channels=16384 >> (control & QUOR_CONTROL_GAIN_CODE),
                  threshold=threshold & QUOR_THRESHOLD_LEVEL,
                  absolute_peak=bool(threshold & QUOR_THRESHOLD_ABSOLUTE_PEAK),
                  live_timer=bool(control & QUOR_CONTROL_LIVE_TIMER),
                  acquiring=bool(control & QUOR_CONTROL_ACQUIRE),
                  battery_type=int(bool(control & QUOR_CONTROL_BATTERY_TYPE)),
                  battery_condition=int(bool(control & QUOR_CONTROL_BATTERY_CONDITION)),
                  battery_level=record.batteryLevel, live_time_raw=record.liveTime, real_time_raw=record.realTime,
                  group=record.group & QUOR_GROUP_NUMBER,
                  serial_number=record.serialNumber, record=bytes(ctypes.string_at(ctypes.addressof(record), 20)))


# The ctypes of the C parameter types in the function lists.
_CTYPES = {
    "int": ctypes.c_int, "short": ctypes.c_short, "int*": ctypes.POINTER(ctypes.c_int),
    "unsigned char*": ctypes.POINTER(ctypes.c_ubyte), "unsigned int*": ctypes.POINTER(ctypes.c_uint),
    "StatusRecord*": ctypes.POINTER(StatusRecord), "char*": ctypes.c_char_p, "const char*": ctypes.c_char_p,
}

# Device operations (without Quor): those with an asynchronous form.
_OPERATIONS = [name[len("QuorAsync"):] for name in FUNCTIONS if name.startswith("QuorAsync")]


def _declare(lib, name, parameters):
    function = getattr(lib, name, None)
    if function is not None:
        function.argtypes = [_CTYPES[c_type] for c_type, _ in parameters]
        function.restype = ctypes.c_int


def load(path=None):
    """Loads the library (once); path, QUOR_LIBRARY, or the usual names in turn."""
    global _library
    with _library_lock:
        if _library is not None:
            return _library
        loader = ctypes.WinDLL if os.name == "nt" and sys.maxsize <= 2**32 else ctypes.CDLL
        candidates = [path] if path else ([os.environ["QUOR_LIBRARY"]] if os.environ.get("QUOR_LIBRARY")
                                          else list(_LIBRARY_NAMES))
        errors = []
        for candidate in candidates:
            try:
                lib = loader(candidate)
                break
            except OSError as error:
                errors.append("%s: %s" % (candidate, error))
        else:
            raise OSError("cannot load the analyser library: " + "; ".join(errors))
        for name, parameters in list(FUNCTIONS.items()) + list(SIM_FUNCTIONS.items()):
            _declare(lib, name, parameters)
        _library = lib
        return lib


def library():
    """The loaded ctypes library, loading it if need be."""
    return _library if _library is not None else load()


# Operations whose success is a value; every other one gives 0 or an error,
# a positive result being a system error number.
_VALUE_OPERATIONS = {"GetSerialNumber", "GetBatteryType", "GetBatteryCondition", "GetBatteryCapacity", "GetGroup",
                     "GetGain", "GetRealTime", "GetLiveTime", "GetThreshold", "Wait"}


def _check(operation, result, gives_value=False):
    if result < 0 or (result > 0 and not gives_value):
        raise QuorError(result, operation)
    return result


# Requests not yet waited on: they hold the memory the library writes into.
_pending = set()
_pending_lock = threading.Lock()


class Request:
    """An operation queued by an async_... function.

    wait() blocks until it has finished and returns its value (raising
    QuorError for a failure); cancel() takes it out of the queue if it has
    not started. The result slot and any buffer stay alive until then.
    """

    def __init__(self, operation, export, args, finish=None, keep=(), gives_value=False):
        self.operation = operation
        self._gives_value = gives_value
        self._slot = ctypes.c_int(0)
        self._finish = finish
        self._keep = keep
        self._done = False
        with _pending_lock:
            _pending.add(self)
        try:
            self.id = _check(operation, export(ctypes.byref(self._slot), *args), gives_value=True)
        except QuorError:
            self._release()
            raise

    def _release(self):
        with _pending_lock:
            _pending.discard(self)

    def wait(self):
        """Blocks until the request has finished; its value."""
        if not self._done:
            result = library().QuorWait(self.id)
            if result == ERRORS_BY_NAME["ERR_NO_SUCH_REQUEST"]:
                result = self._slot.value  # it had finished already; the slot holds its result
            self._slot.value = result
            self._done = True
            self._release()
        result = _check(self.operation, self._slot.value, self._gives_value)
        return self._finish(result) if self._finish else result

    def cancel(self):
        """True when the request was still queued and is now cancelled."""
        removed = library().QuorCancel(self.id) == 0
        if removed:
            self._slot.value = ERRORS_BY_NAME["ERR_CANCELLED"]
            self._done = True
            self._release()
        return removed

    def __repr__(self):
        return "<quordll.Request %d %s>" % (self.id, self.operation)


ERRORS_BY_NAME = {name: code for code, (name, _) in ERRORS.items()}


def _snake(name):
    return "".join("_" + c.lower() if c.isupper() else c for c in name).lstrip("_")


def _buffers(name, args):
    """Buffer, call arguments and finishing function of the operations that fill memory."""
    if name == "GetFlags":
        flags = ctypes.c_ubyte(0)
        return flags, [ctypes.byref(flags)], lambda result: flags.value
    if name == "GetStatus":
        record = StatusRecord()
        return record, [ctypes.byref(record)], lambda result: _decode_status(record)
    if name == "GetData":
        first = args[0] if args else 0
        count = args[1] if len(args) > 1 else get_gain() - first  # noqa: F821  made below
        counts = (ctypes.c_uint * max(count, 1))()
        return counts, [counts, first, count], lambda result: list(counts[:count])
    if name == "GetDateAndTime":
        text = ctypes.create_string_buffer(20)
        return text, [text], lambda result: text.value.decode("ascii", "replace")
    if name in ("SetTime", "SetDate"):
        text = args[0].encode("ascii") if isinstance(args[0], str) else args[0]
        return text, [text], None
    return None, list(args), None


def _make_operation(name):
    operation = _snake(name)
    gives_value = name in _VALUE_OPERATIONS

    def sync(*args):
        keep, call_args, finish = _buffers(name, args)
        result = _check(operation, getattr(library(), "Quor" + name)(*call_args), gives_value)
        return finish(result) if finish else result

    def asynchronous(*args):
        keep, call_args, finish = _buffers(name, args)
        return Request(operation, getattr(library(), "QuorAsync" + name), call_args, finish, keep, gives_value)

    sync.__name__ = sync.__qualname__ = operation
    sync.__doc__ = "Quor%s; raises QuorError on failure." % name
    asynchronous.__name__ = asynchronous.__qualname__ = "async_" + operation
    asynchronous.__doc__ = "QuorAsync%s: a Request for the operation." % name
    return sync, asynchronous


for _name in _OPERATIONS:
    _sync, _async = _make_operation(_name)
    globals()[_sync.__name__] = _sync
    globals()[_async.__name__] = _async
    __all__ += [_sync.__name__, _async.__name__]


def wait(request_id):
    """QuorWait on a request number (negative: the oldest queued); its result."""
    return _check("wait", library().QuorWait(request_id), gives_value=True)


def cancel(request_id):
    """QuorCancel; raises QuorError(ERR_NO_SUCH_REQUEST) when nothing was removed."""
    return _check("cancel", library().QuorCancel(request_id))


def set_priority(priority):
    return _check("set_priority", library().QuorSetPriority(priority))


def terminate_com():
    return _check("terminate_com", library().QuorTerminateCom())


def get_device_type():
    """0 before the first connect, then 1 or 2."""
    return library().QuorGetDeviceType()


def _sim_function(name):
    function = getattr(library(), "Quor" + name, None)
    if function is None:
        raise OSError("this library has no Quor%s: load the simulator library" % name)
    return function


def sim_attach(port, options=""):
    """Attaches a simulated analyser to port 0..9 (simulator library only)."""
    return _check("sim_attach", _sim_function("SimAttach")(port, (options or "").encode("ascii")))


def sim_detach(port):
    return _check("sim_detach", _sim_function("SimDetach")(port))


def sim_trace(path):
    """Writes the wire trace to path; None stops it."""
    result = _sim_function("SimTrace")(path.encode() if path else None)
    if result > 0:
        raise QuorError(result, "sim_trace")
    return result


__all__ += ["wait", "cancel", "set_priority", "terminate_com", "get_device_type",
            "sim_attach", "sim_detach", "sim_trace"]
