"""Python access to the pulse-height analyser driver library.

Loads, on first use, the file named by the QUOR_LIBRARY environment
variable, else libquorsim.so or libquor.so (QUORSIM.dll or QUORDLL.dll on
Windows) from the library path, else from the lib folder of the prefix the
package is installed in.
Every exported function has a Python function with the same contract:
quordll.get_data(first_channel=0, channel_count=None) for QuorGetData.
Arguments are checked first (TypeError or ValueError naming the argument);
a failure of the library raises QuorError with its code, name and message.
The asynchronous forms (async_...) return a Request at once, which can be
polled (done()), waited on (wait(timeout=None)) and cancelled. Ctrl-C ends
any wait within a fraction of a second.

    import quordll
    quordll.sim_attach(0, "mode=paced,type=2")   # simulator library only
    quordll.connect(0, 115200)
    print(quordll.get_status())
    counts = quordll.get_data(0, quordll.get_gain())
    quordll.disconnect()
"""

from ._errors import *  # noqa: F401,F403  ERRORS, QuorError, describe, error_name and the ERR_... names
from ._errors import __all__ as _error_names
from ._exports import CONSTANTS
from ._library import library, load
from ._operations import *  # noqa: F401,F403  one function per export: get_data, async_get_data, ...
from ._operations import __all__ as _function_names
from ._request import Request
from ._status import Status, StatusRecord

try:  # the installed package's version, the project's
    from importlib.metadata import PackageNotFoundError as _NotInstalled, version as _version
    __version__ = _version("quordll")
except _NotInstalled:  # run from the source tree
    __version__ = "0+source"

# The status record's bits and the library's other numbers: QUOR_CONTROL_ACQUIRE and so on.
globals().update(CONSTANTS)

__all__ = (["__version__", "Request", "Status", "StatusRecord", "load", "library"] + list(_error_names) + list(_function_names)
           + list(CONSTANTS))
