"""The one gnuplot helper of drovantis's tools: charts drawn without untrusted text in a script.

gnuplot runs backquoted commands and expands macros inside the strings of its scripts, so
nothing that comes from a record, a driver, a path or a user is ever written into one.
Labels and titles travel as data: tables and texts are written to files in a private
folder (mkdtemp, mode 700) that gnuplot runs in, so the script names them by bare name,
and gnuplot reads strings from data columns (xticlabels(2), "with labels", strcol(2)),
which it never expands. gnuplot writes the PNG to its standard output ("set output" with
no file): no path is written into the script either. The chart is written to the
descriptor mkstemp gave in the target's folder, fchmod-ed, and renamed into place.

Public API (stable):

    class GnuplotError(Exception)       a chart that could not be drawn; str() says why
                                        (already printable)

    gnuplot_program() -> str
        the gnuplot to run: $GNUPLOT or "gnuplot"; GnuplotError when it is not found.

    label(text, limit=None) -> str
        text as it goes into a data file: drovantis_records.printable(text, limit)
        (control characters escaped) in gnuplot's data escapes: gnuplot reads C escapes
        in data strings, so backslashes are doubled and '"' (which would end the field) is
        written \\042; the chart shows what printable() gives. render_png applies it to
        every str cell and text; callers need it only to measure or shorten labels.

    render_png(script, *, width, height, font="sans,11", tables=None, texts=None,
               timeout=60) -> bytes
        runs gnuplot on `script` and returns the PNG it drew.
        - The helper writes the terminal itself: pngcairo, size width x height, the font,
          noenhanced (so ^ _ @ { } in labels are plain), "set output" to standard output,
          and "set datafile separator '\\t'" with no comment characters (a label may start
          with "#"). The script must not set terminal or output.
        - tables: {name: rows}; each row a sequence of cells, written tab-separated to
          "<name>.dat" in gnuplot's working folder; the script plots 'name.dat'. A cell is
          an int, a finite float, None (written NaN: gnuplot skips it) or a str (through
          label()). Columns are numbered from 1 as the row gives them.
        - texts: {variable: text}; each becomes a gnuplot string variable of that name
          (read from a data file with stats before the script runs), e.g.
          texts={"title_text": name} and "set title title_text" in the script.
          Join lines in the script: 'set title title_text . "\\n" . notes_text'.
        - names (tables and variables) must be plain identifiers ([A-Za-z][A-Za-z0-9_]*);
          anything else is a ValueError (a caller's bug, not input).
        - GnuplotError when gnuplot is missing, fails, times out or gives no PNG.

    write_file_atomically(target, data, *, before_replace=None) -> None
        writes bytes to a new file in target's folder (mkstemp), fchmod's it to the mode a
        new file gets (0666 less the umask, e.g. 0644), and renames it over target. It
        checks, by descriptor, that the name still holds the file it wrote before the
        rename: if someone swapped it for a link meanwhile, nothing is renamed and
        GnuplotError is raised. before_replace(temporary_path) is called (tests only)
        between writing and the check. Raises GnuplotError for an empty target or a
        missing folder, OSError for other failures (nothing is left behind).

    draw_png(target, script, **render_png_arguments) -> None
        creates the temporary file in target's folder first, then renders, then writes
        and renames as above: a failed drawing leaves no file.

    check_target(target, follow_link=False) -> None
        GnuplotError unless target can be written as a regular file: its folder exists
        and is writable, and the name is free or holds a regular file (never a link, a
        device, a FIFO, a socket or a folder, whose place a rename would take). Both
        writers above check it first, and again just before the rename; a tool calls it
        before it prints anything, so that an output it cannot write stops it first.
        With follow_link, a link is taken for what it names, which must be a regular file
        (or a free name in a writable folder): a link to /proc/self/fd/1 is still refused.
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
from typing import Callable, Iterable, Mapping, Optional, Sequence

if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drovantis_records  # noqa: E402  (one printable() for tables and charts)

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]*", re.ASCII)
_FONT = re.compile(r"[A-Za-z0-9 ,.\-]*", re.ASCII)


class GnuplotError(Exception):
    pass


def gnuplot_program() -> str:
    gnuplot = os.environ.get("GNUPLOT") or "gnuplot"
    found = shutil.which(gnuplot)
    if found is None:
        raise GnuplotError("gnuplot not found (%s); install gnuplot-nox" % drovantis_records.printable(gnuplot))
    return found


def label(text: str, limit: Optional[int] = None) -> str:
    # gnuplot undoes C escapes in strings it reads from data ("\\101" is "A", "\\n" a line
    # feed), so each backslash of the printable text is doubled; a double quote, which
    # would end the field, is written as its octal escape.
    return drovantis_records.printable(text, limit).replace("\\", "\\\\").replace('"', "\\042")


def _cell(value) -> str:
    if value is None:
        return "NaN"
    if isinstance(value, bool):
        raise ValueError("a chart cell is not a boolean: %r" % value)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if value != value or value in (float("inf"), float("-inf")):
            raise ValueError("a chart cell is not finite: %r" % value)
        return repr(value)
    if isinstance(value, str):
        return label(value)
    raise ValueError("a chart cell is %s" % type(value).__name__)


def _checked_name(name: str) -> str:
    if not isinstance(name, str) or _NAME.fullmatch(name) is None:
        raise ValueError("not a gnuplot name: %r" % (name,))
    return name


def render_png(script: str, *, width: int, height: int, font: str = "sans,11",
               tables: Optional[Mapping[str, Iterable[Sequence]]] = None,
               texts: Optional[Mapping[str, str]] = None, timeout: float = 60) -> bytes:
    if _FONT.fullmatch(font) is None:
        raise ValueError("not a font: %r" % font)
    gnuplot = gnuplot_program()
    prelude = [
        "set terminal pngcairo size %d,%d font '%s' noenhanced" % (int(width), int(height), font),
        "set output",
        "set datafile separator '\\t'",
        "set datafile commentschars ''",
    ]
    with tempfile.TemporaryDirectory(prefix="drovantis-gnuplot-") as folder:
        for name, rows in (tables or {}).items():
            with open(os.path.join(folder, _checked_name(name) + ".dat"), "w", encoding="utf-8") as data:
                for row in rows:
                    data.write("\t".join(_cell(value) for value in row) + "\n")
        if texts:
            with open(os.path.join(folder, "texts.dat"), "w", encoding="utf-8") as data:
                for number, (name, text) in enumerate(texts.items()):
                    data.write("%d\t%s\n" % (number, label(text)))
                    prelude.append("stats 'texts.dat' every ::%d::%d using (%s = strcol(2), 0) nooutput"
                                   % (number, number, _checked_name(name)))
        try:
            done = subprocess.run([gnuplot], input=("\n".join(prelude) + "\n" + script).encode("utf-8"),
                                  cwd=folder, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise GnuplotError("gnuplot did not finish within %g s" % timeout) from None
        except OSError as error:
            raise GnuplotError("gnuplot could not be run: %s" % (error.strerror or error)) from None
    complaint = drovantis_records.printable(done.stderr.decode("utf-8", "replace").strip(), 2000)
    if done.returncode != 0 or not done.stdout.startswith(PNG_MAGIC):
        raise GnuplotError("gnuplot failed (status %d)%s" % (done.returncode, ": " + complaint if complaint else ""))
    return done.stdout


_NOT_REGULAR = ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"),
                (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"))


def check_target(target: str, follow_link: bool = False) -> None:
    if not target or target.endswith(os.sep):
        raise GnuplotError("no file name to write")
    shown = drovantis_records.printable(target)
    if follow_link and os.path.islink(target):
        # A link to the file is followed (a page a web server serves by a link), but only to
        # a regular file or a free name: never to a device, a FIFO or a descriptor.
        try:
            mode = os.stat(target).st_mode
        except FileNotFoundError:
            mode = None
        except OSError as error:
            raise GnuplotError("%s: %s" % (shown, error.strerror or error)) from None
        for test, name in _NOT_REGULAR:
            if mode is not None and test(mode):
                raise GnuplotError("%s is a link to %s, not to a regular file: not replaced" % (shown, name))
        if mode is None and not os.path.isdir(os.path.dirname(os.path.realpath(target))):
            raise GnuplotError("%s is a link to nowhere writable" % shown)
        target = os.path.realpath(target)
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise GnuplotError("%s: no such directory: %s" % (shown, drovantis_records.printable(folder)))
    if not os.access(folder, os.W_OK | os.X_OK):
        raise GnuplotError("%s: its folder %s is not writable" % (shown, drovantis_records.printable(folder)))
    try:
        mode = os.lstat(target).st_mode
    except FileNotFoundError:
        return
    except OSError as error:
        raise GnuplotError("%s: %s" % (shown, error.strerror or error)) from None
    for test, name in _NOT_REGULAR:
        if test(mode):
            raise GnuplotError("%s is %s, not a regular file: not replaced" % (shown, name))
    if not stat.S_ISREG(mode):
        raise GnuplotError("%s is not a regular file: not replaced" % shown)


def _temporary_beside(target: str):
    check_target(target)
    folder = os.path.dirname(os.path.abspath(target))
    return tempfile.mkstemp(prefix="." + os.path.basename(target)[:40] + ".", suffix=".tmp", dir=folder)


def _finish(descriptor: int, temporary: str, target: str, data: bytes,
            before_replace: Optional[Callable[[str], None]]) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]
    umask = os.umask(0)
    os.umask(umask)
    os.fchmod(descriptor, 0o666 & ~umask)
    written = os.fstat(descriptor)
    if before_replace is not None:
        before_replace(temporary)
    # The name is the only thing a rename takes: it must still be the file written above.
    now = os.lstat(temporary)
    if (now.st_dev, now.st_ino) != (written.st_dev, written.st_ino):
        raise GnuplotError("the chart's temporary file %s was replaced while drawing; nothing was written"
                           % drovantis_records.printable(temporary))
    check_target(target)
    os.replace(temporary, target)


def _discard(descriptor: int, temporary: str) -> None:
    os.close(descriptor)
    try:
        os.unlink(temporary)   # by name: a link planted there goes, never its target
    except FileNotFoundError:
        pass


def write_file_atomically(target: str, data: bytes, *,
                          before_replace: Optional[Callable[[str], None]] = None) -> None:
    descriptor, temporary = _temporary_beside(target)
    try:
        _finish(descriptor, temporary, target, data, before_replace)
    except BaseException:
        _discard(descriptor, temporary)
        raise
    os.close(descriptor)


def draw_png(target: str, script: str, **render_arguments) -> None:
    descriptor, temporary = _temporary_beside(target)
    try:
        _finish(descriptor, temporary, target, render_png(script, **render_arguments), None)
    except BaseException:
        _discard(descriptor, temporary)
        raise
    os.close(descriptor)
