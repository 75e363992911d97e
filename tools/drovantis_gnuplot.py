"""The one gnuplot helper of drovantis's tools: charts drawn without untrusted text in a script.

gnuplot runs backquoted commands and expands macros inside the strings of its scripts, so
nothing that comes from a record, a driver, a path or a user is ever written into one.
Labels and titles travel as data: tables and texts are written to files in a private
folder (mkdtemp, mode 700) that gnuplot runs in, so the script names them by bare name,
and gnuplot reads strings from data columns (xticlabels(2), "with labels", strcol(2)),
which it never expands. gnuplot writes the PNG to its standard output ("set output" with
no file): no path is written into the script either. The chart is written through
drovantis/files.py: to a new file in the target's folder, renamed into place, never
through a link.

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
        drovantis/files.py's write_atomically(): the bytes go to a new file made in target's
        folder (mode 0666 less the umask) and renamed over target's name, never through a
        link; before_replace(temporary_path) is called (tests only) between writing and the
        last check. GnuplotError for a target refused (its reason), OSError for other
        failures; nothing is left behind.

    draw_png(target, script, **render_png_arguments) -> None
        makes the new file in target's folder first, then renders, then writes and renames
        as above: a failed drawing leaves no file.

    check_target(target, follow_link=False) -> None
        GnuplotError unless target can be written: its folder exists and is writable, and
        the name is free or holds a regular file (never a link, to anything, a device, a
        FIFO, a socket or a folder; nor another user's file in a sticky folder every user
        may write to). Both writers above check it first, and again just before the
        rename; a tool calls it before it prints anything, so that an output it cannot
        write stops it first. follow_link is ignored: no link is followed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from typing import Callable, Iterable, Mapping, Optional, Sequence

if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drovantis_records  # noqa: E402  (one printable() for tables and charts)
from drovantis import files  # noqa: E402  (the one writer of the tools' files)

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


def check_target(target: str, follow_link: bool = False) -> None:
    """follow_link is accepted and ignored: no link is ever followed (drovantis/files.py)."""
    try:
        files.check_target(target)
    except files.Refused as refused:
        raise GnuplotError(str(refused)) from None


def write_file_atomically(target: str, data: bytes, *,
                          before_replace: Optional[Callable[[str], None]] = None) -> None:
    try:
        files.write_atomically(target, data, before_replace=before_replace)
    except files.Refused as refused:
        raise GnuplotError(str(refused)) from None


def draw_png(target: str, script: str, **render_arguments) -> None:
    try:
        replacement = files.Replacement(target)
    except files.Refused as refused:
        raise GnuplotError(str(refused)) from None
    try:
        png = render_png(script, **render_arguments)
    except BaseException:
        replacement.discard()
        raise
    try:
        replacement.commit(png)
    except files.Refused as refused:
        raise GnuplotError(str(refused)) from None
