"""Helpers for the suites on real OpenCL drivers: PoCL, Oclgrind, Mesa's rusticl and Clover.

Environment: DROVANTIS_BIN, the drovantis binary.
"""
from __future__ import annotations

import os
import re
import subprocess
from dataclasses import dataclass, field

# Records are read and validated in one place, for the fake driver's suites and these alike.
from record import of_kind, parse as parse_records, read as read_records  # noqa: F401

SYSTEM_VENDORS = "/etc/OpenCL/vendors"
PLAIN_SELECTED = b" <-- selected "

# Variables of the caller's environment that would change which drivers load or how they behave.
_DROPPED_PREFIXES = ("OCL_ICD_", "POCL_", "OCLGRIND_", "RUSTICL_", "FAKECL_", "NO_COLOR")

CHUNK_LINE = re.compile(rb"^Chunk: +(\d+) \( *(\d+)- *(\d+)\)MB Speed: (\d+\.\d\d|n/a) GByte/s (OK|FALSE)$")
CHECK_SUMMARY = re.compile(rb"^Checked (\d+) bytes in (\d+\.\d\d) s: (\d+) of (\d+) chunks OK$")


@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int

    def describe(self) -> str:
        return (f"status {self.status}\nstdout: {self.stdout.decode(errors='replace')[-3000:]}\n"
                f"stderr: {self.stderr.decode(errors='replace')[-3000:]}")


def drovantis() -> str:
    path = os.environ.get("DROVANTIS_BIN", "")
    if not path or not os.path.isfile(path):
        raise AssertionError(f"DROVANTIS_BIN must name an existing file (got {path!r})")
    return os.path.abspath(path)


def run(args: list[str], env: dict | None = None, timeout: float = 120) -> Result:
    """Runs drovantis with `args` on whatever drivers `env` selects.

    The caller's OpenCL variables are dropped; PoCL stays capped at 1 GiB in case the
    selection loads it. In `env` a value of None removes the variable.
    """
    run_env = {k: v for k, v in os.environ.items() if not k.startswith(_DROPPED_PREFIXES)}
    run_env["POCL_MEMORY_LIMIT"] = "1"
    for key, value in (env or {}).items():
        if value is None:
            run_env.pop(key, None)
        else:
            run_env[key] = str(value)
    argv = [drovantis(), *args]
    try:
        done = subprocess.run(argv, env=run_env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{argv!r} did not finish within {timeout} s\n"
                             f"stderr: {(e.stderr or b'').decode(errors='replace')[-2000:]}") from None
    return Result(done.stdout, done.stderr, done.returncode)


def system_icd(name: str) -> str | None:
    """The system's `name`.icd file, or None when that driver is not installed."""
    path = os.path.join(SYSTEM_VENDORS, name + ".icd")
    return path if os.path.isfile(path) else None


def oclgrind_library() -> str | None:
    """Oclgrind's ICD library as its Debian package lists it, or None when not installed."""
    try:
        listed = subprocess.run(["dpkg", "-L", "oclgrind"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    for line in listed.stdout.splitlines():
        if os.path.basename(line) == "liboclgrind-rt-icd.so" and os.path.isfile(line):
            return line
    return None


def write_vendor_folder(folder: str, libraries: dict[str, str]) -> str:
    """Makes `folder` a vendor folder with one `<name>.icd` per entry, naming its library."""
    os.makedirs(folder, exist_ok=True)
    for name, library in libraries.items():
        with open(os.path.join(folder, name + ".icd"), "w") as f:
            f.write(library + "\n")
    return folder


def system_library(name: str) -> str:
    """The library line of the system's `name`.icd."""
    with open(os.path.join(SYSTEM_VENDORS, name + ".icd")) as f:
        return f.read().strip()


# ---- the report -------------------------------------------------------------------------

@dataclass
class Device:
    index: int
    name: bytes
    selected: bool


@dataclass
class Platform:
    index: int
    name: bytes
    selected: bool
    devices: list[Device] = field(default_factory=list)


_PLATFORM_LINE = re.compile(rb"^\[(\d+)\] Platform name: (.*?) vendor:")
_DEVICE_LINE = re.compile(rb"^\t\[(\d+)\] Device Name: (.*)$")


def parse_report(stdout: bytes, marker: bytes) -> list[Platform]:
    """The platforms and devices of the report, each marked or not with `marker`."""
    platforms: list[Platform] = []
    for line in stdout.splitlines():
        platform = _PLATFORM_LINE.match(line)
        if platform:
            platforms.append(Platform(int(platform[1]), platform[2], line.endswith(marker)))
            continue
        device = _DEVICE_LINE.match(line)
        if device:
            selected = line.endswith(marker)
            name = device[2][:-len(marker)] if selected else device[2]
            platforms[-1].devices.append(Device(int(device[1]), name, selected))
    return platforms


def platform_named(platforms: list[Platform], name: bytes) -> Platform:
    found = [p for p in platforms if p.name == name]
    if len(found) != 1:
        raise AssertionError(f"expected one platform named {name!r}, found {[p.name for p in platforms]!r}")
    return found[0]


def chunk_lines(stdout: bytes) -> list[re.Match]:
    """The benchmark's chunk lines; every line starting with `Chunk:` must have the shape."""
    lines = [line for line in stdout.splitlines() if line.startswith(b"Chunk:")]
    matches = [CHUNK_LINE.match(line) for line in lines]
    for line, match in zip(lines, matches):
        if match is None:
            raise AssertionError(f"malformed chunk line {line!r}")
    return matches



