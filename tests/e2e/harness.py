"""Runs drovantis (or any command) on the fake OpenCL driver or on PoCL.

Environment:
  DROVANTIS_BIN  the drovantis binary (needed by run_fake / run_pocl)
  FAKECL_LIB     the fake driver, libfakecl.so (needed by run_fake*)

The fake driver is configured by a scenario text; its format is documented
at the top of tests/fakecl/src/scenario.hpp.
"""
from __future__ import annotations

import os
import subprocess
import tempfile
import textwrap
from dataclasses import dataclass

DROVANTIS = os.environ.get("DROVANTIS_BIN", "")
FAKECL = os.environ.get("FAKECL_LIB", "")

POCL_ICD = "/etc/OpenCL/vendors/pocl.icd"

# What drovantis writes after the selected platform and device.
SELECTED = b"\x1b[1;32m <-- selected \x1b[0m"
MIB = 1 << 20

# Variables of the caller's environment that would change which OpenCL
# drivers load or how they behave.
_DROPPED_PREFIXES = ("OCL_ICD_", "POCL_", "FAKECL_")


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
        vendors = os.path.join(tmp, "vendors")
        os.mkdir(vendors)
        log = os.path.join(tmp, "calls.log")
        refs = os.path.join(tmp, "refs.txt")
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
            run_env.update(FAKECL_SCENARIO=path, FAKECL_LOG=log, FAKECL_REFS=refs)
        stdout, stderr, status = _execute(argv, _apply(run_env, env), timeout)

        calls: list[str] = []
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as f:
                calls = [line.rstrip("\n") for line in f if not line.startswith("#")]
        counts: dict[str, int] | None = None
        if os.path.exists(refs):
            counts = {}
            with open(refs) as f:
                for line in f:
                    name, n = line.split()
                    counts[name] = int(n)
        return Run(stdout, stderr, status, counts, calls)


def run_fake(
    args: list[str], scenario: str | None, env: dict | None = None, timeout: float = 60
) -> Run:
    """Runs drovantis with `args` on the fake driver (see run_fake_command)."""
    return run_fake_command([_require(DROVANTIS, "DROVANTIS_BIN"), *args], scenario, env, timeout)


def run_pocl(args: list[str], env: dict | None = None, timeout: float = 600) -> Run:
    """Runs drovantis with `args` on PoCL alone (1 GB memory limit by default)."""
    run_env = _clean_env()
    run_env.update(
        OCL_ICD_VENDORS=POCL_ICD, OCL_ICD_PLATFORM_SORT="none", POCL_MEMORY_LIMIT="1"
    )
    argv = [_require(DROVANTIS, "DROVANTIS_BIN"), *args]
    stdout, stderr, status = _execute(argv, _apply(run_env, env), timeout)
    return Run(stdout, stderr, status, None, [])
