"""Requests queued in the library, and waits that Ctrl-C can end."""

import atexit
import ctypes
import threading
import time

from ._errors import ERRORS, QuorError
from ._library import library

_CODES = {name: code for code, (name, _) in ERRORS.items()}
_NO_SUCH_REQUEST, _CANCELLED = _CODES["ERR_NO_SUCH_REQUEST"], _CODES["ERR_CANCELLED"]

# A wait looks up this often, so that Ctrl-C (raised between bytecodes of the
# waiting thread, and not at all inside a C call) takes effect.
_WAIT_SLICE = 0.05

# The result slot before the library writes it: no result of the library is
# this value (its errors are small negative codes, its values and system
# error numbers not negative, its timer readings never exactly -2**31).
_UNWRITTEN = -2**31


def check(operation, result, gives_value=False):
    """result, or QuorError for a negative one (and a positive one, a system error, unless it is a value)."""
    if result < 0 or (result > 0 and not gives_value):
        raise QuorError(result, operation)
    return result


def await_event(event, timeout=None):
    """True once event is set, False when timeout (seconds) has run out first; Ctrl-C ends it at once."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        remaining = _WAIT_SLICE if deadline is None else min(_WAIT_SLICE, deadline - time.monotonic())
        if remaining <= 0:
            return event.is_set()
        if event.wait(remaining):
            return True


def call_interruptibly(function, *args):
    """function(*args) on a thread of its own, so that Ctrl-C ends the wait for it (the call goes on)."""
    outcome = {}
    finished = threading.Event()

    def run():
        outcome["result"] = function(*args)
        finished.set()

    threading.Thread(target=run, name="quordll call", daemon=True).start()
    await_event(finished)
    return outcome["result"]


# Requests not yet finished: they hold the memory the library writes into.
_pending = set()
_pending_lock = threading.Lock()


class Request:
    """An operation queued by an async_... function.

    done() tells whether it has finished; wait(timeout=None) blocks until it
    has and returns its value (raising QuorError for a failure); cancel()
    takes it out of the queue if it has not started. Ctrl-C during a wait
    cancels the request if it is still queued and raises KeyboardInterrupt;
    a request already running is left to end, and its result slot and buffer
    stay alive until it has.
    """

    def __init__(self, operation, submit, args, finish=None, keep=(), gives_value=False):
        self.operation = operation
        self._gives_value = gives_value
        self._finish = finish
        self._keep = keep
        self._slot = ctypes.c_int(_UNWRITTEN)
        self._result = None
        self._finished = threading.Event()
        self._lock = threading.Lock()
        self._waiter = None
        with _pending_lock:
            _pending.add(self)
        try:
            self.id = check(operation, submit(ctypes.byref(self._slot), *args), gives_value=True)
        except BaseException:
            self._release()
            raise

    def _release(self):
        with _pending_lock:
            _pending.discard(self)

    def _complete(self, result):
        with self._lock:
            if self._finished.is_set():
                return
            self._result = result
            self._finished.set()
        self._release()

    def _await_in_library(self):
        result = library().QuorWait(self.id)
        # ERR_NO_SUCH_REQUEST: it had finished already, and once the library
        # has said so the slot holds its result.
        self._complete(self._slot.value if result == _NO_SUCH_REQUEST else result)

    def done(self):
        """True when the request has finished (or been cancelled); never blocks.

        The library's waiter tells, a thread blocked in QuorWait; the result
        slot is never looked at before it has returned, since the library
        writes the slot and the buffers with nothing another thread could
        see ordered.
        """
        if not self._finished.is_set():
            self._start_waiter()
        return self._finished.is_set()

    def _start_waiter(self):
        with self._lock:
            if self._waiter is None:
                self._waiter = threading.Thread(target=self._await_in_library, name="quordll %r" % self,
                                                daemon=True)
                self._waiter.start()

    def wait(self, timeout=None):
        """The request's value once it has finished; TimeoutError when timeout (seconds) runs out first."""
        if not self.done():
            try:
                if not await_event(self._finished, timeout):
                    raise TimeoutError("%r has not finished within %g s" % (self, timeout))
            except KeyboardInterrupt:
                self.cancel()
                raise
        result = check(self.operation, self._result, self._gives_value)
        return self._finish(result) if self._finish else result

    def cancel(self):
        """True when the request was still queued and is now cancelled."""
        if self._finished.is_set():
            return False
        removed = library().QuorCancel(self.id) == 0
        if removed:
            self._complete(_CANCELLED)
        return removed

    def __repr__(self):
        return "<quordll.Request %d %s>" % (self.id, self.operation)


Request.__module__ = "quordll"


@atexit.register
def _keep_running_buffers():
    # A request still running at exit goes on writing into its buffer until
    # the library stops its worker, after the interpreter has ended: keep
    # that memory from being freed.
    with _pending_lock:
        for request in _pending:
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(request))
