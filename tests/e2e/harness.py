"""Runs drovantis (or any command) on the fake OpenCL driver or on PoCL.

Environment:
  DROVANTIS_BIN  the drovantis binary (needed by run_fake / run_pocl)
  FAKECL_LIB     the fake driver, libfakecl.so (needed by run_fake*)

The fake driver is configured by a scenario text; its format is documented
at the top of tests/fakecl/src/scenario.hpp.
"""
from __future__ import annotations

import os
import signal
import subprocess
import tempfile
import textwrap
import time
from dataclasses import dataclass

DROVANTIS = os.environ.get("DROVANTIS_BIN", "")
FAKECL = os.environ.get("FAKECL_LIB", "")

POCL_ICD = "/etc/OpenCL/vendors/pocl.icd"

# A shell starts its background jobs with SIGINT ignored, and Python keeps it so: every
# program a test starts would inherit it ignored (exec keeps it), and a test that sends it
# would see it do nothing. The tests mean a program started as from a terminal.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# What drovantis writes after the selected platform and device.
SELECTED = b"\x1b[1;32m <-- selected \x1b[0m"
MIB = 1 << 20

# Variables of the caller's environment that would change which OpenCL
# drivers load or how they behave.
_DROPPED_PREFIXES = ("OCL_ICD_", "POCL_", "FAKECL_", "NO_COLOR")


@dataclass
class Run:
    stdout: bytes
    stderr: bytes
    status: int
    refs: dict[str, int] | None  # None: no report (no driver loaded, or no normal exit)
    calls: list[str]  # the call log, one line per call

    def calls_named(self, fn: str) -> list[str]:
        """The log lines of calls to `fn`, in order."""
        return [c for c in self.calls if c.split(" ", 1)[0] == fn]

    def leaks(self) -> dict[str, int]:
        """Objects whose reference count is not back to 0 ({} = balanced)."""
        if self.refs is None:
            raise AssertionError("no refs report was written\n" + self.describe())
        return {name: n for name, n in self.refs.items() if n != 0}

    def describe(self) -> str:
        """A short account of the run, for assertion messages."""
        tail = "\n".join(self.calls[-15:])
        return (
            f"status {self.status}\n"
            f"stdout: {self.stdout.decode(errors='replace')[-2000:]}\n"
            f"stderr: {self.stderr.decode(errors='replace')[-2000:]}\n"
            f"last calls:\n{tail}"
        )


def scenario(*blocks: str) -> str:
    """Joins dedented scenario snippets into one scenario text."""
    return "\n".join(textwrap.dedent(b).strip("\n") for b in blocks) + "\n"


def _clean_env() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if not k.startswith(_DROPPED_PREFIXES)}


def _apply(base: dict[str, str], overrides: dict | None) -> dict[str, str]:
    """`overrides` wins; a value of None removes the variable."""
    for key, value in (overrides or {}).items():
        if value is None:
            base.pop(key, None)
        else:
            base[key] = str(value)
    return base


def _execute(argv: list[str], env: dict[str, str], timeout: float) -> tuple[bytes, bytes, int]:
    try:
        done = subprocess.run(
            argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout
        )
    except subprocess.TimeoutExpired as e:
        err = (e.stderr or b"").decode(errors="replace")[-2000:]
        raise AssertionError(
            f"{argv!r} did not finish within {timeout} s (a hang is a fault)\nstderr: {err}"
        ) from None
    return done.stdout, done.stderr, done.returncode


def _require(path: str, variable: str) -> str:
    if not path or not os.path.isfile(path):
        raise AssertionError(f"{variable} must name an existing file (got {path!r})")
    return os.path.abspath(path)


def run_fake_command(
    argv: list[str], scenario: str | None, env: dict | None = None, timeout: float = 60
) -> Run:
    """Runs `argv` with the fake driver as the only OpenCL driver.

    scenario None: the loader sees an empty vendors folder (no platform at all).
    """
    with tempfile.TemporaryDirectory(prefix="fakecl-") as tmp:
        run_env = _fake_env(tmp, scenario)
        stdout, stderr, status = _execute(argv, _apply(run_env, env), timeout)
        return Run(stdout, stderr, status, _read_refs(tmp), _read_calls(tmp))


def _fake_env(tmp: str, scenario: str | None) -> dict[str, str]:
    """The environment of a run on the fake driver, its files in `tmp`."""
    vendors = os.path.join(tmp, "vendors")
    os.mkdir(vendors)
    run_env = _clean_env()
    run_env["OCL_ICD_VENDORS"] = vendors
    # Keep the driver's platform order; the loader's sorting would also
    # call clGetDeviceIDs itself and those calls would be counted.
    run_env["OCL_ICD_PLATFORM_SORT"] = "none"
    if scenario is not None:
        lib = _require(FAKECL, "FAKECL_LIB")
        with open(os.path.join(vendors, "fakecl.icd"), "w") as f:
            f.write(lib + "\n")
        path = os.path.join(tmp, "scenario.txt")
        with open(path, "w") as f:
            f.write(scenario)
        run_env.update(FAKECL_SCENARIO=path, FAKECL_LOG=os.path.join(tmp, "calls.log"),
                       FAKECL_REFS=os.path.join(tmp, "refs.txt"))
    return run_env


def _read_calls(tmp: str) -> list[str]:
    log = os.path.join(tmp, "calls.log")
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n") for line in f if not line.startswith("#")]


def _read_refs(tmp: str) -> dict[str, int] | None:
    refs = os.path.join(tmp, "refs.txt")
    if not os.path.exists(refs):
        return None
    counts = {}
    with open(refs) as f:
        for line in f:
            name, n = line.split()
            counts[name] = int(n)
    return counts


def run_fake(
    args: list[str], scenario: str | None, env: dict | None = None, timeout: float = 60
) -> Run:
    """Runs drovantis with `args` on the fake driver (see run_fake_command)."""
    return run_fake_command([_require(DROVANTIS, "DROVANTIS_BIN"), *args], scenario, env, timeout)


class Started:
    """A program running on the fake driver in the background (start_fake).

    Use it as a context manager: leaving kills the program if it still runs
    and removes its folder. `dir` is a scratch folder for files of the test.
    """

    def __init__(self, argv: list[str], scenario: str | None, env: dict | None):
        self._tmp = tempfile.TemporaryDirectory(prefix="fakecl-")
        self.dir = self._tmp.name
        run_env = _apply(_fake_env(self.dir, scenario), env)
        self._out = open(os.path.join(self.dir, "stdout"), "w+b")
        self._err = open(os.path.join(self.dir, "stderr"), "w+b")
        # A session of its own: a signal the test sends reaches the program alone, and
        # nothing the test's terminal sends reaches it.
        self.proc = subprocess.Popen(argv, env=run_env, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err, start_new_session=True)

    def wait_for_call(self, text: str, timeout: float = 10) -> str:
        """Waits until a line of the call log contains `text` and returns it;
        fails if the program ends first or `timeout` seconds pass."""
        deadline = time.monotonic() + timeout
        while True:
            for line in _read_calls(self.dir):
                if text in line:
                    return line
            if self.proc.poll() is not None:
                raise AssertionError(f"the program ended before logging {text!r}\n"
                                     + self.result().describe())
            if time.monotonic() > deadline:
                raise AssertionError(f"no call logged {text!r} within {timeout} s\n"
                                     + self.result().describe())
            time.sleep(0.02)

    def wait(self, timeout: float = 30) -> Run:
        """Waits for the program to end by itself and returns what it left."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end within {timeout} s (a hang is a fault)\n"
                                 + self.result().describe()) from None
        return self.result()

    def kill(self) -> Run:
        """Kills the program (SIGKILL) and returns what it left."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        return self.result()

    def result(self) -> Run:
        """What the program left so far (status None while it runs)."""
        def read(f):
            f.seek(0)
            return f.read()
        return Run(read(self._out), read(self._err), self.proc.poll(), _read_refs(self.dir),
                   _read_calls(self.dir))

    def __enter__(self) -> "Started":
        return self

    def __exit__(self, *exc) -> None:
        self.kill()
        self._out.close()
        self._err.close()
        self._tmp.cleanup()


def start_fake_command(argv: list[str], scenario: str | None, env: dict | None = None) -> Started:
    """Starts `argv` on the fake driver (as run_fake_command) without waiting."""
    return Started(argv, scenario, env)


def start_fake(args: list[str], scenario: str | None, env: dict | None = None) -> Started:
    """Starts drovantis with `args` on the fake driver without waiting; e.g.

        with harness.start_fake(args, text) as started:
            started.wait_for_call("clEnqueueReadBuffer")
            run = started.kill()
    """
    return start_fake_command([_require(DROVANTIS, "DROVANTIS_BIN"), *args], scenario, env)


def run_fake_reader_gone(args: list[str], scenario: str, sigpipe=None) -> tuple[bytes, Run]:
    """Runs drovantis on the fake driver with standard output a pipe whose reader takes one
    line, waits until the first timed launch has begun to wait, and goes. Returns that line
    and the run (its stdout empty: the pipe was the reader's). `sigpipe`, when given, is
    SIGPIPE's disposition in the program."""
    with tempfile.TemporaryDirectory(prefix="reader-gone-") as tmp:
        env = _fake_env(tmp, scenario)
        with open(os.path.join(tmp, "stderr"), "w+b") as err:
            proc = subprocess.Popen([_require(DROVANTIS, "DROVANTIS_BIN"), *args], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                    preexec_fn=None if sigpipe is None else
                                    (lambda: signal.signal(signal.SIGPIPE, sigpipe)))
            try:
                first = proc.stdout.readline()
                deadline = time.monotonic() + 30
                while not any(c.startswith("clWaitForEvents") for c in _read_calls(tmp)):
                    if time.monotonic() > deadline:
                        raise AssertionError("the first timed launch never waited")
                    time.sleep(0.02)
                proc.stdout.close()
                status = proc.wait(timeout=30)
            finally:
                proc.kill()
                proc.wait()
            err.seek(0)
            return first, Run(b"", err.read(), status, None, _read_calls(tmp))


def pocl_env(env: dict | None = None) -> dict[str, str]:
    """The environment of a run on PoCL alone (1 GB memory limit by default)."""
    run_env = _clean_env()
    run_env.update(
        OCL_ICD_VENDORS=POCL_ICD, OCL_ICD_PLATFORM_SORT="none", POCL_MEMORY_LIMIT="1"
    )
    return _apply(run_env, env)


def run_pocl(args: list[str], env: dict | None = None, timeout: float = 600) -> Run:
    """Runs drovantis with `args` on PoCL alone (1 GB memory limit by default)."""
    argv = [_require(DROVANTIS, "DROVANTIS_BIN"), *args]
    stdout, stderr, status = _execute(argv, pocl_env(env), timeout)
    return Run(stdout, stderr, status, None, [])
