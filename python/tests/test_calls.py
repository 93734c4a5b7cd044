"""The functions as Python callers meet them: signatures and help text,
keyword calls, arguments refused before anything reaches the analyser,
requests polled, waited on with a time limit and ended by Ctrl-C, and the
status record decoded as the library's getters decode it."""

import ast
import inspect
import os
import pydoc
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import numpy

import quordll

PORT = 6
FULL_READ_SECONDS = 8  # 16384 channels at 115200 baud take about 8.6 s


def attach(options="", port=PORT):
    quordll.sim_attach(port, "mode=paced,type=2,seed=3," + options)
    quordll.connect(port, 115200)


def tearDownModule():
    quordll.terminate_com()
    for port in (PORT, PORT + 1):
        quordll.sim_detach(port)


class Signatures(unittest.TestCase):

    def test_help_shows_the_signature_and_the_contract(self):
        text = pydoc.render_doc(quordll.get_data, renderer=pydoc.plaintext)
        self.assertIn("get_data(first_channel: int = 0, channel_count: Optional[int] = None, *, "
                      "as_numpy: bool = False) -> Sequence[int]", text)
        self.assertIn("ERR_CHANNEL_RANGE (first_channel negative", text)
        text = pydoc.render_doc(quordll.async_connect, renderer=pydoc.plaintext)
        self.assertIn("async_connect(port: int, baud_rate: int, expected_type: int = 0) -> quordll.Request", text)
        self.assertIn("Opens the link on port 0..9 at baud_rate", text)
        # A row without a comment of its own takes the one that names it.
        self.assertIn("GetThreshold        0..32767", quordll.get_threshold.__doc__)
        self.assertIn("Stops an acquisition", quordll.stop_acquisition.__doc__)
        # The rows that device type 1 refuses say so in both forms, and only they.
        self.assertIn("Device type 1 refuses it", quordll.set_lock.__doc__)
        self.assertIn("Device type 1 refuses it", quordll.async_get_date_and_time.__doc__)
        self.assertNotIn("Device type 1 refuses it", quordll.get_gain.__doc__)

    def test_stub_declares_what_the_package_makes(self):
        stub = os.path.join(os.path.dirname(quordll.__file__), "_operations.pyi")
        with open(stub, encoding="utf-8") as source:
            tree = ast.parse(source.read())
        declared = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
        made = {name: getattr(quordll, name) for name in quordll._operations.__all__}
        self.assertEqual(set(declared), set(made))
        for name, function in made.items():
            node = declared[name]
            parameters = [a.arg for a in node.args.args + node.args.kwonlyargs]
            self.assertEqual(parameters, list(inspect.signature(function).parameters), name)
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(stub), "py.typed")))

    def test_module_example_runs(self):
        example = textwrap.dedent(quordll.__doc__.split("\n\n")[-1])
        example = example.replace("(0,", "(%d," % (PORT + 1)).replace("print(", "str(")
        namespace = {}
        exec(example, namespace)
        self.assertEqual(len(namespace["counts"]), 16384)


class Refusals(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        attach()
        quordll.set_gain(1024)
        quordll.set_threshold(77)

    def test_wrong_arguments_are_refused_before_anything_is_sent(self):
        cases = [  # call, arguments, keywords, exception, what the message names
            (quordll.set_threshold, (65541,), {}, ValueError, "threshold must be 0..32767, not 65541"),
            (quordll.set_threshold, (-1,), {}, ValueError, "threshold"),
            (quordll.async_set_threshold, (32768,), {}, ValueError, "threshold"),
            (quordll.set_lock, (65536,), {}, ValueError, "lock_code"),
            (quordll.set_battery_type, (2,), {}, ValueError, "battery_type"),
            (quordll.set_gain, (2**31,), {}, ValueError, "gain"),
            (quordll.set_acquisition_time, (-2**31 - 1,), {}, ValueError, "acquisition_time"),
            (quordll.set_gain, (1024, 2), {}, TypeError, "set_gain(): too many positional arguments"),
            (quordll.set_gain, (), {}, TypeError, "set_gain(): missing a required argument: 'gain'"),
            (quordll.set_gain, (1024,), {"channels": 1024}, TypeError, "unexpected keyword argument 'channels'"),
            (quordll.set_gain, ("1024",), {}, TypeError, "gain must be an integer, not str"),
            (quordll.set_gain, (1024.0,), {}, TypeError, "gain must be an integer, not float"),
            (quordll.set_group, (None,), {}, TypeError, "group"),
            (quordll.set_time, (120000,), {}, TypeError, "time must be text, not int"),
            (quordll.set_time, ("12:00:00\0junk",), {}, ValueError, "time must not hold a NUL"),
            (quordll.set_date, ("01/02/2026\u00e9",), {}, ValueError, "date must be ASCII"),
            (quordll.get_data, (), {"channel_count": 16385}, ValueError, "channel_count"),
            (quordll.get_data, ("0",), {}, TypeError, "first_channel"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(folder, "wire.txt")
            quordll.sim_trace(trace)
            try:
                for function, args, kwargs, exception, named in cases:
                    with self.subTest(function=function.__name__, args=args, kwargs=kwargs):
                        with self.assertRaises(exception) as caught:
                            function(*args, **kwargs)
                        self.assertIn(named, str(caught.exception))
            finally:
                quordll.sim_trace(None)
            with open(trace) as events:
                sent = [line for line in events if " TX " in line]
        self.assertEqual(sent, [])
        self.assertEqual((quordll.get_threshold(), quordll.get_gain()), (77, 1024))

    def test_values_the_library_refuses_are_its_errors(self):
        for call, code in [(lambda: quordll.set_gain(128), quordll.ERR_GAIN_RANGE),
                           (lambda: quordll.set_group(129), quordll.ERR_GROUP_RANGE),
                           (lambda: quordll.get_data(first_channel=1024), quordll.ERR_CHANNEL_RANGE)]:
            with self.assertRaises(quordll.QuorError) as caught:
                call()
            error = caught.exception
            self.assertEqual(error.code, code)
            self.assertEqual(error.message, quordll.ERRORS[code][1])
            self.assertIn(error.message, str(error))


class KeywordsAndResults(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        quordll.sim_attach(port=PORT, options="mode=paced,type=2,seed=5,battery=64")
        quordll.connect(port=PORT, baud_rate=115200, expected_type=2)

    def test_keyword_calls(self):
        quordll.set_gain(gain=512)
        quordll.set_threshold(threshold=32767)
        self.assertEqual(quordll.get_threshold(), 32767)
        everything = quordll.get_data()
        self.assertEqual(len(everything), 512)
        self.assertEqual(quordll.get_data(channel_count=3, first_channel=500), everything[500:503])
        self.assertEqual(quordll.get_data(first_channel=500), everything[500:])
        self.assertEqual(quordll.async_get_data(first_channel=2, channel_count=2).wait(timeout=30), everything[2:4])

    def test_spectrum_as_numpy(self):
        quordll.set_gain(256)
        counts = quordll.get_data(as_numpy=True)
        self.assertIsInstance(counts, numpy.ndarray)
        self.assertEqual(counts.dtype, numpy.uint32)
        self.assertEqual(counts.tolist(), quordll.get_data())

    def test_decoded_status_agrees_with_the_getters(self):
        quordll.select_live_timer()
        quordll.set_absolute_peak_mode()
        quordll.clear_data_and_time()
        quordll.start_acquisition()
        time.sleep(1.3)
        quordll.stop_acquisition()
        status = quordll.get_status()
        self.assertEqual(round(status.live_time * 1000), quordll.get_live_time())
        self.assertEqual(round(status.real_time * 1000), quordll.get_real_time())
        self.assertNotEqual(status.live_time_raw & 0xFF, 0)  # the ticks count too
        self.assertEqual((status.timer, status.peak_mode, status.live_timer), ("live", "absolute peak", True))
        quordll.select_real_timer()
        quordll.set_first_peak_mode()
        self.assertEqual((quordll.get_status().timer, quordll.get_status().peak_mode), ("real", "first peak"))

    def test_battery_percent_agrees_with_the_library(self):
        port = PORT + 2
        for battery_type, levels in [(0, (0, 1, 10, 50, 63, 64, 120, 200, 254, 255)), (1, (70, 74, 79, 80, 100))]:
            for level in levels:
                with self.subTest(battery_type=battery_type, level=level):
                    attach("battery=%d" % level, port)
                    quordll.set_battery_type(battery_type)
                    status = quordll.get_status()
                    capacity = quordll.get_battery_capacity()
                    self.assertEqual((status.battery_level, status.battery_type), (level, battery_type))
                    self.assertEqual(status.battery_percent, None if capacity == 101 else capacity)
        quordll.sim_detach(port)
        quordll.connect(PORT, 115200)


class Requests(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        attach()

    def test_wait_with_a_time_limit_and_done(self):
        quordll.set_gain(4096)
        read = quordll.async_get_data()
        status = quordll.async_get_status()
        self.assertFalse(read.done())
        started = time.monotonic()
        with self.assertRaises(TimeoutError):
            read.wait(timeout=0.2)
        self.assertLess(time.monotonic() - started, 1.5)
        self.assertFalse(status.done())
        self.assertEqual(len(read.wait(timeout=60)), 4096)
        self.assertTrue(read.done())
        deadline = time.monotonic() + 30
        while not status.done():  # polled, never waited on
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        self.assertEqual(status.wait(timeout=0).channels, 4096)
        self.assertEqual(read.wait(timeout=0), read.wait())

    def test_done_asks_the_library_not_the_result_slot(self):
        quordll.set_gain(4096)
        read = quordll.async_get_data()
        gain = quordll.async_get_gain()
        gain._slot.value = 0  # what an early look at the slot could find there
        self.assertFalse(gain.done())
        self.assertEqual(gain.wait(timeout=60), 4096)
        self.assertTrue(gain.done())
        read.wait(timeout=60)

    def test_cancelled_request_is_done(self):
        quordll.set_gain(4096)
        read = quordll.async_get_data()
        gain = quordll.async_get_gain()
        self.assertTrue(gain.cancel())
        self.assertTrue(gain.done())
        with self.assertRaises(quordll.QuorError) as caught:
            gain.wait(timeout=0)
        self.assertEqual(caught.exception.name, "ERR_CANCELLED")
        read.wait(timeout=60)


# Run in a child: a full spectrum read, interrupted by the parent's SIGINT.
_INTERRUPTED_READ = """
import sys, time, quordll
quordll.sim_attach(0, "mode=paced,type=2")
quordll.connect(0, 115200)
if sys.argv[1] == "sync":
    print("reading", flush=True)
    try:
        quordll.get_data()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
else:
    read = quordll.async_get_data()
    queued = quordll.async_get_status()
    print("reading", flush=True)
    try:
        queued.wait()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("queued request", queued.done(), quordll.async_get_gain().wait() == 16384 and queued.cancel(),
          flush=True)
    try:
        queued.wait()
    except quordll.QuorError as error:
        print(error.name, flush=True)
    counts = read.wait()
    print("read", read.done(), len(counts), flush=True)
"""


class CtrlC(unittest.TestCase):

    def interrupt(self, form):
        child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED_READ, form], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=dict(os.environ))
        try:
            self.assertEqual(child.stdout.readline().strip(), "reading")
            time.sleep(0.5)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            self.assertEqual(child.stdout.readline().strip(), "interrupted")
            # Ctrl-C takes effect within a fraction of a second, not when the read ends.
            self.assertLess(time.monotonic() - sent, FULL_READ_SECONDS / 4)
            rest, errors = child.communicate(timeout=120)
        finally:
            child.kill()
            child.wait()
        self.assertEqual(child.returncode, 0, errors)
        return rest.splitlines()

    def test_ctrl_c_ends_a_synchronous_read(self):
        self.assertEqual(self.interrupt("sync"), [])

    def test_ctrl_c_cancels_the_queued_request_and_keeps_the_running_one(self):
        self.assertEqual(self.interrupt("async"), ["queued request True False", "ERR_CANCELLED", "read True 16384"])


if __name__ == "__main__":
    unittest.main()
