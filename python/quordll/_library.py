"""Finding and loading the driver library, and declaring its functions."""

import ctypes
import os
import sys
import sysconfig
import threading

from ._exports import FUNCTIONS, SIM_FUNCTIONS
from ._status import StatusRecord

# The SONAME first: an installation without the development files has no
# unversioned name.
_LIBRARY_NAMES = (("QUORSIM.dll", "QUORDLL.dll") if os.name == "nt" else
                  ("libquorsim.so.1", "libquor.so.1", "libquorsim.so", "libquor.so"))


def _installed_candidates():
    """The library names in the library folders of the prefix this package is
    installed in (a virtual environment, or pip's --prefix), where cmake
    --install into the same prefix puts the libraries."""
    if os.name == "nt":
        return []
    folders = [os.path.join(sys.prefix, "lib")]
    if sysconfig.get_config_var("MULTIARCH"):
        folders.append(os.path.join(folders[0], sysconfig.get_config_var("MULTIARCH")))
    return [os.path.join(folder, name) for folder in folders for name in _LIBRARY_NAMES]

# The ctypes of the C parameter types in the function lists.
CTYPES = {
    "int": ctypes.c_int, "short": ctypes.c_short, "int*": ctypes.POINTER(ctypes.c_int),
    "unsigned char*": ctypes.POINTER(ctypes.c_ubyte), "unsigned int*": ctypes.POINTER(ctypes.c_uint),
    "StatusRecord*": ctypes.POINTER(StatusRecord), "char*": ctypes.c_char_p, "const char*": ctypes.c_char_p,
}

_library = None
_library_lock = threading.Lock()


def _declare(lib, name, parameters):
    function = getattr(lib, name, None)
    if function is not None:
        function.argtypes = [CTYPES[c_type] for c_type, _ in parameters]
        function.restype = ctypes.c_int


def load(path=None):
    """Loads the library (once): path, QUOR_LIBRARY, or the usual names from
    the library path and then from the installed prefix, in turn."""
    global _library
    with _library_lock:
        if _library is not None:
            return _library
        loader = ctypes.WinDLL if os.name == "nt" and sys.maxsize <= 2**32 else ctypes.CDLL
        candidates = [path] if path else ([os.environ["QUOR_LIBRARY"]] if os.environ.get("QUOR_LIBRARY")
                                          else list(_LIBRARY_NAMES) + _installed_candidates())
        errors = []
        for candidate in candidates:
            try:
                lib = loader(candidate)
                break
            except OSError as error:
                errors.append("%s: %s" % (candidate, error))
        else:
            raise OSError("cannot load the analyser library (names tried: %d; the first: %s): set QUOR_LIBRARY to the "
                          "path of libquor.so (QUORDLL.dll on Windows), or install the library where the "
                          "system's loader looks" % (len(errors), errors[0] if errors else "none"))
        for name, parameters in list(FUNCTIONS.items()) + list(SIM_FUNCTIONS.items()):
            _declare(lib, name, parameters)
        _library = lib
        return lib


def library():
    """The loaded ctypes library, loading it if need be."""
    return _library if _library is not None else load()


def export(name):
    """The library's function name; OSError when this library lacks it (the simulator's own)."""
    function = getattr(library(), name, None)
    if function is None:
        raise OSError("this library has no %s: load the simulator library" % name)
    return function
