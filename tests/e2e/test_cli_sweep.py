"""A seeded random sweep of command lines: each gives a run, help, version or one problem line."""
import random
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import run_fake
from test_cli import HELP, VERSION

# A device without memory: a run that goes ahead is its report and three more lines, and
# it fails its measurement for want of a chunk.
NO_MEMORY = "platform\ndevice\nglobal_mem 0\n"

SEED = 20261216
LINES = 2000

FLAGS = ["-h", "--help", "-v", "--version", "--he", "--vers", "--list", "--li"]
VALUED = ["-p", "-d", "-s", "-r", "--platform", "--device", "--size", "--repeats", "--s", "--rep",
          "--chunks", "--check", "--clock", "--writes", "--ch", "--w"]
JUNK = ["-", "--", "-x", "--bogus", "-hx", "-sv", "", " ", "stray", "--size=", "--=5", "-s=", "---size"]


def value(rng):
    return rng.choice([
        lambda: str(rng.randint(-3, 3)),
        lambda: str(rng.randint(1, 4095)),
        lambda: str(rng.choice([-1, 1]) * rng.randint(2**31 - 2, 2**33)),
        lambda: str(rng.randint(10**18, 10**30)),
        lambda: rng.choice(["+5", "-0", " 5", "5 ", "0x10", "1e3", "1.0", "٣", "five", "", "-", "--"]),
        lambda: rng.choice(["first", "full", "device", "host", "normal", "streaming"]),
        lambda: "9" * rng.randint(20, 5000),
        lambda: bytes(rng.randrange(1, 256) for _ in range(rng.randint(1, 12))),
    ])()


def token(rng):
    kind = rng.random()
    if kind < 0.10:
        return [rng.choice(FLAGS)]
    if kind < 0.65:
        option, v = rng.choice(VALUED), value(rng)
        if isinstance(v, bytes):
            return [option.encode(), v]
        return rng.choice([[option, v], [f"{option}={v}"], [option + v] if not option.startswith("--") else [option, v]])
    if kind < 0.75:
        return ["x" * rng.randint(1, 100000)]
    if kind < 0.85:
        return [bytes(rng.randrange(1, 256) for _ in range(rng.randint(1, 30)))]
    return [rng.choice(JUNK)]


def command_line(rng):
    count = rng.choice([0, 1, 2, 3, 4, 6, 10, rng.randint(20, 300)])
    args, total = [], 0
    for t in (t for _ in range(count) for t in token(rng)):
        total += len(t) + 1
        if total > 1_000_000:   # stay well inside the kernel's limit on a command line
            break
        args.append(t)
    return args


def outcome(run, args):
    """The kind of ending a command line had, or None for one that is not allowed."""
    # A problem line quotes the offending argument, line feeds and all.
    echoed = sum(arg.count(b"\n" if isinstance(arg, bytes) else "\n") for arg in args)
    if run.status == 0 and run.stderr == b"":
        if run.stdout in (HELP, VERSION):
            return "help or version"
        if run.stdout.startswith(b"[0] Platform name: ") and run.stdout.endswith(b"\t       Available: 1\n"):
            return "listing"
    if run.status == 2 and run.stderr.startswith(b"Measurement failed: no chunk of ") \
            and run.stderr.count(b"\n") == 1 and run.stdout.startswith(b"[0] Platform name: ") \
            and b"\nRunning Bench test on:" in run.stdout:
        return "run"
    if run.status == 1 and run.stdout == b"" and run.stderr.endswith(b"\n"):
        if run.stderr.startswith(b"problem: ") and run.stderr.count(b"\n") <= 1 + echoed:
            return "problem"
        if run.stderr.startswith(b"Runtime error:") and run.stderr.endswith(b" not found\n") \
                and run.stderr.count(b"\n") == 1:
            return "index names nothing"
    return None


class RandomCommandLines(unittest.TestCase):
    def test_sweep(self):
        rng = random.Random(SEED)
        lines = [command_line(rng) for _ in range(LINES)]
        with ThreadPoolExecutor(max_workers=4) as pool:
            runs = list(pool.map(lambda args: run_fake(args, NO_MEMORY, timeout=30), lines))
        seen = {}
        for args, run in zip(lines, runs):
            kind = outcome(run, args)
            if kind is None:
                self.fail(f"command line {args!r:.300} ended badly:\n{run.describe()}")
            seen[kind] = seen.get(kind, 0) + 1
            if kind in ("run", "listing"):
                self.assertEqual(run.leaks(), {})
        print(f"\n{LINES} command lines: {seen}")
        self.assertEqual(set(seen), {"help or version", "listing", "run", "problem", "index names nothing"})


if __name__ == "__main__":
    unittest.main()
