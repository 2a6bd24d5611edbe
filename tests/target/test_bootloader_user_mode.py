"""Entry modes on the boot-loader road: entered in user mode the image asks the debug
monitor (here the test loader's SVC handler) for supervisor mode exactly once with the
semihosting request 0x17, then runs as from supervisor mode; entered in another
privileged mode it asks nothing and leaves the A bit as it was."""

import unittest

import harness
import loader

TIMEOUT = 60
IMAGE_ADDR = 0x41000000


class EntryModes(unittest.TestCase):
    def test_only_user_mode_asks_for_supervisor_mode_once(self):
        image = loader.wrapped_image()
        cases = {"user": (loader.MODE_USR, 1), "system": (loader.MODE_SYS, 0),
                 "supervisor": (harness.MODE_SVC, 0)}
        reports = loader.boot_many(
            ("virt-a15", image, dict(image_addr=IMAGE_ADDR, mode=mode, timeout=TIMEOUT,
                                     flags=loader.BOOT_REGISTERS | loader.FLAG_VECTORS))
            for mode, _ in cases.values())
        for (name, (_, requests)), report in zip(cases.items(), reports):
            with self.subTest(name):
                harness.assert_handoff(self, report, wrapped=True)
                asked = [k for k, _ in report.pairs if k == "loader_enter_svc"]
                self.assertEqual(len(asked), requests, report.describe())
                if not requests:
                    # The loader enters with A clear: the image leaves it as it was.
                    self.assertEqual(report.int("cpsr") & harness.CPSR_A, 0)


if __name__ == "__main__":
    unittest.main()
