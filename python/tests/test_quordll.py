"""The quordll package against the simulator library: status, settings,
the spectrum, requests that are waited on and cancelled, and an error."""

import unittest

import quordll

PORT = 4


class ConnectedAnalyser(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        quordll.sim_attach(PORT, "mode=paced,type=2,seed=7,serial=321")
        quordll.connect(PORT, 115200, 0)

    @classmethod
    def tearDownClass(cls):
        quordll.disconnect()
        quordll.terminate_com()
        quordll.sim_detach(PORT)

    def test_status_is_a_named_record_of_the_analyser(self):
        status = quordll.get_status()
        self.assertIsInstance(status, quordll.Status)
        self.assertEqual(quordll.get_device_type(), 2)
        self.assertEqual(status.serial_number, 321)
        self.assertEqual(status.serial_number, quordll.get_serial_number())
        self.assertEqual(status.channels, quordll.get_gain())
        self.assertEqual(len(status.record), 20)
        self.assertEqual(sum(status.record[1:]) % 256, status.record[0])

    def test_settings_read_back(self):
        quordll.set_gain(1000)
        quordll.set_threshold(123)
        quordll.set_absolute_peak_mode()
        quordll.select_live_timer()
        status = quordll.get_status()
        self.assertEqual((status.channels, status.threshold, status.absolute_peak, status.live_timer),
                         (1024, 123, True, True))
        self.assertEqual(quordll.get_threshold(), 123)
        self.assertEqual(quordll.get_flags() & quordll.QUOR_CONTROL_LIVE_TIMER, quordll.QUOR_CONTROL_LIVE_TIMER)
        quordll.set_first_peak_mode()
        self.assertFalse(quordll.get_status().absolute_peak)

    def test_spectrum_is_a_list_of_counts(self):
        quordll.set_gain(256)
        counts = quordll.get_data(0, 256)
        self.assertEqual(len(counts), 256)
        self.assertTrue(all(isinstance(count, int) and count >= 0 for count in counts))
        self.assertEqual(quordll.get_data(), counts)  # all channels by default; nothing acquires meanwhile
        self.assertEqual(quordll.get_data(200, 56), counts[200:])

    def test_requests_are_waited_on_and_cancelled(self):
        quordll.set_gain(4096)
        long_read = quordll.async_get_data(0, 4096)  # keeps the worker busy
        gain = quordll.async_get_gain()
        status = quordll.async_get_status()
        self.assertTrue(gain.cancel())
        self.assertFalse(gain.cancel())  # nothing left to remove
        self.assertEqual(len(long_read.wait()), 4096)
        self.assertEqual(status.wait().channels, 4096)
        self.assertEqual(status.wait().channels, 4096)  # a second wait gives the same value
        with self.assertRaises(quordll.QuorError) as caught:
            gain.wait()
        self.assertEqual(caught.exception.name, "ERR_CANCELLED")
        self.assertEqual(quordll.async_get_date_and_time().wait()[2], "/")

    def test_argument_error_raises_with_code_and_name(self):
        with self.assertRaises(quordll.QuorError) as caught:
            quordll.set_gain(128)
        error = caught.exception
        self.assertEqual((error.code, error.name), (quordll.ERR_GAIN_RANGE, "ERR_GAIN_RANGE"))
        self.assertIn("set_gain: ERR_GAIN_RANGE (-13)", str(error))
        with self.assertRaises(quordll.QuorError) as caught:
            quordll.async_set_time("25:00:00")
        self.assertEqual(caught.exception.code, quordll.ERR_TIME_TEXT)


class WithoutConnection(unittest.TestCase):
    """Runs after the connected tests have disconnected."""

    def test_operations_need_a_connection(self):
        with self.assertRaises(quordll.QuorError) as caught:
            quordll.get_gain()
        self.assertEqual(caught.exception.name, "ERR_NOT_CONNECTED")
        with self.assertRaises(quordll.QuorError) as caught:
            quordll.sim_attach(PORT, "colour=blue")
        self.assertEqual(caught.exception.name, "ERR_SIM_OPTIONS")

    def test_system_error_number_is_an_error_too(self):
        quordll.sim_attach(PORT + 1, "failread=1,errno=5")
        with self.assertRaises(quordll.QuorError) as caught:
            quordll.connect(PORT + 1, 115200, 0)
        self.assertEqual((caught.exception.code, caught.exception.name), (5, "system error"))
        quordll.sim_detach(PORT + 1)


if __name__ == "__main__":
    unittest.main()
