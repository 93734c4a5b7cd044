"""The analyser's status record and its fields decoded."""

import ctypes
import re
from typing import NamedTuple, Optional

from ._exports import CONSTANTS
from ._headers import read_header

MOST_CHANNELS = 16384  # the whole memory, at gain code 0


class StatusRecord(ctypes.Structure):
    """The analyser's 20-byte status record, as QuorGetStatus stores it."""
    _fields_ = [("checksum", ctypes.c_ubyte), ("control", ctypes.c_ubyte), ("threshold", ctypes.c_ushort),
                ("liveTime", ctypes.c_uint), ("realTime", ctypes.c_uint), ("batteryLevel", ctypes.c_ubyte),
                ("reserved", ctypes.c_ubyte * 3), ("group", ctypes.c_ushort), ("serialNumber", ctypes.c_ushort)]


assert ctypes.sizeof(StatusRecord) == 20


class Status(NamedTuple):
    """The status record's fields, decoded, with the raw fields and bytes beside them."""
    channels: int             # MOST_CHANNELS >> gain code
    threshold: int            # 0..32767
    absolute_peak: bool       # True: absolute peak mode, False: first peak mode
    live_timer: bool          # True: live timer selected, False: real timer
    acquiring: bool           # acquisition running
    battery_type: int         # 0 or 1
    battery_condition: int    # 0 or 1, as reported
    battery_level: int        # raw level, 0 = none reported
    live_time_raw: int        # timer fields: bits 8-31 seconds, bits 0-7 ticks
    real_time_raw: int
    group: int                # current memory group, 0..1023
    serial_number: int        # 0 on device type 1
    record: bytes             # the 20 bytes as received, record order
    live_time: float          # seconds, as get_live_time() gives them in milliseconds
    real_time: float          # seconds
    battery_percent: Optional[int]  # 0..100 as get_battery_capacity() gives it; None: no level reported
    peak_mode: str            # "absolute peak" or "first peak"
    timer: str                # "live" or "real", the timer selected


Status.__module__ = StatusRecord.__module__ = "quordll"

# The conversions as quordll.h states them, with its tables.
_TABLE = re.compile(r"^#define (QUOR_BATTERY_\w+) \{([0-9, ]+)\}", re.MULTILINE)
_TABLES = {name: tuple(int(value) for value in values.split(","))
           for name, values in _TABLE.findall(read_header("quordll.h"))}
_BATTERY_PERCENT_TENTHS = _TABLES["QUOR_BATTERY_PERCENT_TENTHS"]
_BATTERY_LEVELS = (_TABLES["QUOR_BATTERY_LEVELS_0"], _TABLES["QUOR_BATTERY_LEVELS_1"])
if not all(len(row) == CONSTANTS["QUOR_BATTERY_BREAKPOINTS"]
           for row in (_BATTERY_PERCENT_TENTHS,) + _BATTERY_LEVELS):
    raise ImportError("quordll.h's battery tables do not have QUOR_BATTERY_BREAKPOINTS entries")


def timer_milliseconds(timer):
    """A timer field in milliseconds, as the library's getters convert it (without their 32-bit wrap)."""
    seconds, ticks = timer >> 8, timer & 0xFF
    return (seconds + 1) * 1000 - ((ticks * CONSTANTS["QUOR_TICK_NUMERATOR"]) >> CONSTANTS["QUOR_TICK_SHIFT"])


def battery_percent(battery_type, level):
    """The level 1..255 as a percentage, as the library converts it; None for level 0 (none reported)."""
    if level == 0:
        return None
    levels, tenths = _BATTERY_LEVELS[battery_type & 1], _BATTERY_PERCENT_TENTHS
    i = 1
    while level > levels[i]:
        i += 1
    # Integer division truncating toward zero, as the library's: the product
    # is never negative and the divisor always negative.
    step = -((tenths[i - 1] - tenths[i]) * (level - levels[i]) // -(levels[i - 1] - levels[i]))
    return (tenths[i] + step) // 10


def decode_status(record):
    """Status of a StatusRecord."""
    c = CONSTANTS
    control, threshold = record.control, record.threshold
    absolute_peak = bool(threshold & c["QUOR_THRESHOLD_ABSOLUTE_PEAK"])
    live_timer = bool(control & c["QUOR_CONTROL_LIVE_TIMER"])
    battery_type = int(bool(control & c["QUOR_CONTROL_BATTERY_TYPE"]))
    return Status(channels=MOST_CHANNELS >> (control & c["QUOR_CONTROL_GAIN_CODE"]),
                  threshold=threshold & c["QUOR_THRESHOLD_LEVEL"], absolute_peak=absolute_peak,
                  live_timer=live_timer, acquiring=bool(control & c["QUOR_CONTROL_ACQUIRE"]),
                  battery_type=battery_type,
                  battery_condition=int(bool(control & c["QUOR_CONTROL_BATTERY_CONDITION"])),
                  battery_level=record.batteryLevel, live_time_raw=record.liveTime, real_time_raw=record.realTime,
                  group=record.group & c["QUOR_GROUP_NUMBER"], serial_number=record.serialNumber,
                  record=ctypes.string_at(ctypes.addressof(record), ctypes.sizeof(record)),
                  live_time=timer_milliseconds(record.liveTime) / 1000,
                  real_time=timer_milliseconds(record.realTime) / 1000,
                  battery_percent=battery_percent(battery_type, record.batteryLevel),
                  peak_mode="absolute peak" if absolute_peak else "first peak",
                  timer="live" if live_timer else "real")
