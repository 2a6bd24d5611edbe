"""`make run` as a user meets it. Each command is the one `make -n run VAR=...` gives for
the existing build (so the Makefile's passing of KERNEL, ROAD, APPEND, INITRD and TIMEOUT
is under test too), run from the source tree under a pseudo-terminal that is its
controlling terminal, as from an interactive shell.

A kernel of the user's own (the console kernel, which speaks only on the serial port)
has its console live on that terminal on both roads, gets what is typed, and ends at its
power-off, at the user's quit or at TIMEOUT=, leaving the terminal's settings as they
were. The bundled test kernel keeps its report on both roads. What a user gets wrong ends
in a clear error before anything boots."""

from __future__ import annotations

import fcntl
import os
import pty
import re
import select
import shlex
import signal
import subprocess
import tempfile
import termios
import time
import unittest

import harness
from qemu_run import CONSOLE_QUIT_KEYS, STUB_MARKER

MAKE_VARIABLES = ("KERNEL", "ROAD", "APPEND", "INITRD", "TIMEOUT")
RUN_TOOL = "python3 tools/run_demo.py"
SESSION_LIMIT = {"bootloader": 60.0, "uefi": 120.0}  # the test's own bound on a session
QUIT_LIMIT = 15.0       # from the quit keys to the end of the session
FIRMWARE_BANNER = "UEFI firmware"
STUB_BOOTING = "EFI stub: Booting Velmo Kernel..."
KERNEL_SAYS = "console kernel: "
POWERING_OFF = KERNEL_SAYS + "powering off"
PROMPT = KERNEL_SAYS + "type a line: "
ROADS = ("bootloader", "uefi")
ESCAPES = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


def console_kernel() -> str:
    return harness.target_file("tests", "target", "console_kernel", "console_kernel.bin")


def make_run_command(**variables: str) -> list[str]:
    """The command `make run` runs with these variables, for the build under test."""
    env = {k: v for k, v in os.environ.items()
           if k not in MAKE_VARIABLES and k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    build = os.path.dirname(harness.target_build())
    proc = subprocess.run(
        ["make", "-n", "--no-print-directory", "run", f"BUILD={build}"]
        + [f"{name}={value}" for name, value in variables.items()],
        cwd=harness.ROOT, env=env, capture_output=True, text=True, timeout=60, check=True)
    lines = [line for line in proc.stdout.splitlines() if line.startswith(RUN_TOOL)]
    if len(lines) != 1:
        raise AssertionError("make -n run gives no single run command:\n" + proc.stdout)
    return shlex.split(lines[0])


def _take_terminal() -> None:
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)  # after setsid: stdin becomes the controlling tty


class Terminal:
    """One session on a fresh pseudo-terminal: the command's stdin, stdout and stderr and
    its controlling terminal. Everything the command writes is kept in raw; text is the
    same without carriage returns and escape sequences."""

    def __init__(self, command: list[str], limit: float):
        self.master, self.slave = pty.openpty()
        self.settings_before = termios.tcgetattr(self.slave)
        self.raw = b""
        self.deadline = time.monotonic() + limit
        self.proc = subprocess.Popen(command, cwd=harness.ROOT, stdin=self.slave,
                                     stdout=self.slave, stderr=self.slave,
                                     start_new_session=True, preexec_fn=_take_terminal)
        self.status: int | None = None
        self.settings_after = None

    @property
    def text(self) -> str:
        return ESCAPES.sub("", self.raw.decode(errors="replace").replace("\r", ""))

    def _read(self, wait: float) -> None:
        ready, _, _ = select.select([self.master], [], [], wait)
        if ready:
            self.raw += os.read(self.master, 65536)

    def expect(self, text: str) -> bool:
        """Reads until TEXT has appeared; False when the session ended or ran out first."""
        while text not in self.text:
            if self.proc.poll() is not None or time.monotonic() > self.deadline:
                self._read(0)
                return text in self.text
            self._read(0.1)
        return True

    def send(self, data: bytes) -> None:
        os.write(self.master, data)

    def finish(self, limit: float | None = None) -> "Terminal":
        """Reads until the command has ended (within LIMIT seconds from now when given),
        then notes its status (None: it had to be killed) and the terminal's settings."""
        deadline = self.deadline if limit is None else time.monotonic() + limit
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._read(0.1)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)  # run_demo and the QEMU in its group
            self.proc.wait()
        else:
            self.status = self.proc.returncode
        while select.select([self.master], [], [], 0)[0]:
            chunk = os.read(self.master, 65536)
            if not chunk:
                break
            self.raw += chunk
        self.settings_after = termios.tcgetattr(self.slave)
        os.close(self.master)
        os.close(self.slave)
        return self

    def describe(self) -> str:
        return f"status {self.status}\n--- terminal ---\n{self.text[-6000:]}"


def session(road: str, keys: bytes | None = None, **variables: str) -> Terminal:
    """`make run KERNEL=<console kernel> ROAD=road ...` on a terminal to its end. With KEYS,
    they are typed once the kernel prompts for a line. A firmware run that got nowhere
    near the image (the firmware stalls now and then on a busy host) is run once more."""
    command = make_run_command(KERNEL=console_kernel(), ROAD=road, **variables)

    def once() -> Terminal:
        terminal = Terminal(command, SESSION_LIMIT[road])
        if keys is not None and terminal.expect(PROMPT):
            terminal.send(keys)
        return terminal.finish()

    terminal = once()
    if road == "uefi" and terminal.status is None and STUB_MARKER not in terminal.text:
        terminal = once()
    return terminal


class UserKernelConsole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velmo-make-run-")
        cls.initrd = os.path.join(cls.tmp.name, "initrd.img")
        with open(cls.initrd, "wb") as f:
            f.write(bytes(range(256)) * 41 + b"tail")  # 10,500 bytes
        cls.append = "velmo console=it's live"  # a space and a quote for the shell

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def assert_clean_end(self, terminal: Terminal) -> None:
        self.assertEqual(terminal.status, 0, terminal.describe())
        self.assertEqual(terminal.settings_after, terminal.settings_before,
                         "the terminal's settings were not put back\n" + terminal.describe())

    def test_the_console_is_live_on_both_roads_with_command_line_and_initrd(self):
        for road in ROADS:
            with self.subTest(road=road):
                terminal = session(road, APPEND=self.append, INITRD=self.initrd)
                self.assert_clean_end(terminal)
                text = terminal.text
                lines = text.splitlines()
                quit_line = f"quit with {CONSOLE_QUIT_KEYS}"
                hint = [i for i, line in enumerate(lines)
                        if line.startswith("Booting ") and quit_line in line]
                self.assertEqual(len(hint), 1, "no single line saying how to quit\n" + text)
                self.assertIn(f"on the {road} road", lines[hint[0]])
                booted = [i for i, line in enumerate(lines)
                          if line.startswith(KERNEL_SAYS) or FIRMWARE_BANNER in line]
                self.assertTrue(booted and hint[0] < booted[0],
                                "the quit line does not come before the boot\n" + text)
                # Under EDK2 the load options name the initrd after the given text.
                named = " initrd=initrd" if road == "uefi" else ""
                self.assertIn(f'{KERNEL_SAYS}bootargs "{self.append}{named}"\n', text)
                self.assertIn(f"{KERNEL_SAYS}initrd {os.path.getsize(self.initrd)} bytes\n",
                              text)
                self.assertIn(POWERING_OFF, text)
                if road == "uefi":
                    self.assertIn(STUB_BOOTING, text)
                    self.assertLess(text.index(STUB_BOOTING), text.index(KERNEL_SAYS))
                else:
                    self.assertNotIn(STUB_MARKER, text)

    def test_typed_keys_reach_the_kernel_on_both_roads(self):
        # Ctrl-C too is a key for the kernel, as under -nographic, not a signal.
        for road in ROADS:
            with self.subTest(road=road):
                terminal = session(road, keys=b"ping\x03 42\r", APPEND="wait")
                self.assert_clean_end(terminal)
                self.assertIn(PROMPT + "ping\x03 42\n", terminal.text, "no echo of the keys")
                self.assertIn(KERNEL_SAYS + 'read "ping\x03 42"\n', terminal.text)
                self.assertIn(POWERING_OFF, terminal.text)

    def test_the_user_quits_a_kernel_that_waits(self):
        terminal = Terminal(make_run_command(KERNEL=console_kernel(), APPEND="wait"),
                            SESSION_LIMIT["bootloader"])
        self.assertTrue(terminal.expect(PROMPT), terminal.describe())
        terminal.send(b"\x01x")  # CONSOLE_QUIT_KEYS
        terminal.finish(limit=QUIT_LIMIT)
        self.assert_clean_end(terminal)
        self.assertNotIn(POWERING_OFF, terminal.text)
        self.assertNotIn("Traceback", terminal.text)

    def test_a_timeout_only_when_asked_for(self):
        command = make_run_command(KERNEL=console_kernel(), APPEND="wait", TIMEOUT="2")
        self.assertEqual(command[-2:], ["--timeout", "2"])
        self.assertNotIn("--timeout", make_run_command(KERNEL=console_kernel()))
        started = time.monotonic()
        terminal = Terminal(command, SESSION_LIMIT["bootloader"]).finish()
        self.assert_clean_end(terminal)
        self.assertGreaterEqual(time.monotonic() - started, 2)
        self.assertIn(PROMPT, terminal.text)
        self.assertIn("stopped after the timeout of 2 s", terminal.text)
        self.assertNotIn(POWERING_OFF, terminal.text)


class BundledTestKernelReport(unittest.TestCase):
    def test_the_report_on_both_roads(self):
        for road, variables, scenario in (("bootloader", {}, "virt-a15"),
                                          ("uefi", {"ROAD": "uefi"}, "edk2-virt")):
            with self.subTest(road=road):
                proc = subprocess.run(make_run_command(**variables), cwd=harness.ROOT,
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      text=True, timeout=300)
                out = proc.stdout + proc.stderr
                self.assertEqual(proc.returncode, 0, out)
                self.assertIn(f"scenario {scenario}: exit status 0\n", out)
                self.assertIn("  end = ok\n", out)
                self.assertNotIn("quit with", out)


class UserErrors(unittest.TestCase):
    def test_each_mistake_is_named_before_anything_boots(self):
        with tempfile.TemporaryDirectory(prefix="velmo-make-run-") as tmp:
            missing = os.path.join(tmp, "missing.bin")
            empty = os.path.join(tmp, "empty.bin")
            open(empty, "wb").close()
            cases = (
                ({"KERNEL": missing}, f"run_demo: kernel {missing}: no such file"),
                ({"KERNEL": empty}, f"run_demo: kernel {empty} is empty"),
                ({"KERNEL": tmp}, f"run_demo: kernel {tmp} is not a file"),
                ({"KERNEL": console_kernel(), "INITRD": missing},
                 f"run_demo: initrd {missing}: no such file"),
                ({"ROAD": "bios"},
                 "run_demo: unknown road 'bios': the roads are bootloader, uefi"),
                ({"KERNEL": console_kernel(), "ROAD": "UEFI"}, "unknown road 'UEFI'"),
                ({"KERNEL": console_kernel(), "TIMEOUT": "soon"},
                 "run_demo: timeout 'soon' is not a positive number of seconds"),
                ({"TIMEOUT": "0"}, "run_demo: timeout '0' is not a positive number"),
            )
            for variables, message in cases:
                with self.subTest(**variables):
                    proc = subprocess.run(make_run_command(**variables), cwd=harness.ROOT,
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          text=True, timeout=60)
                    self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                    self.assertIn(message, proc.stderr)
                    self.assertEqual(proc.stdout, "", "something was wrapped or booted")


if __name__ == "__main__":
    unittest.main()
