"""The files the tools write, and the one they keep: never through a link, never over
anything but a regular file.

Every file output of the Python tools goes through here: drovantis-fleet's --html,
--prometheus and --plot (the charts through drovantis_gnuplot, as plot_chunks.py's and
--trend's), and the history --history keeps. (--json prints to standard output: no file.)

An output is written whole to a new file created in the target's folder (O_CREAT | O_EXCL |
O_NOFOLLOW, mode 0666 less the umask) and renamed over the target's name, through a
descriptor of that folder: a rename takes the name, never what a link there points at, and
the target's path is never resolved (no realpath), so a link planted at the target, or in
its place between the check and the rename, is never written through. The name must be
free or hold a regular file; a link (to anything, dangling or not), a device, a FIFO, a
socket or a folder is refused with its reason, before the tool prints anything and again
just before the rename. In a folder every user may write to and whose sticky bit is set
(/tmp), another user's file is refused as well: the kernel would not let its owner's
neighbours replace it, and root should not either.

The history is a file kept and changed in place by SQLite, which opens it (and its -journal,
-wal and -shm files beside it) by name. check_kept() judges it before SQLite sees it: it must
be a regular file (never a link, a device or a FIFO; its type is read with lstat, so no
device is opened) or a free name, which it creates (O_EXCL | O_NOFOLLOW, mode 0644 less the
umask), not a file or a folder every user may write to, and not one another user owns or a
group other than root's may write to when run as root; SQLite's files already beside it
must be regular files of its owner, and a file it creates must have none.

    class Refused(OSError)               a file refused; str() says which and why (printable)
    check_target(target)                 Refused unless target can be written as above
    write_atomically(target, data, *, before_replace=None)
    class Replacement(target)            the new file made first (a chart drawn later):
                                         .commit(data, before_replace=None), .discard()
    check_kept(path, create, companions) -> os.stat_result of the file (made when create)
"""

import errno
import os
import secrets
import stat
from typing import Callable, Optional, Sequence

import drovantis_records

_NOT_REGULAR = ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"),
                (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"))
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)


class Refused(OSError):
    """A file the tool will not write or keep; str() names it and says why."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else "refused"


def _shown(path: str) -> str:
    return drovantis_records.printable(path)


def _kind(mode: int) -> Optional[str]:
    for test, name in _NOT_REGULAR:
        if test(mode):
            return name
    return None if stat.S_ISREG(mode) else "not a regular file"


def _split(target: str):
    if not target or target.endswith(os.sep) or os.path.basename(target) in (".", ".."):
        raise Refused("no file name to write: %s" % _shown(target or '""'))
    return os.path.dirname(target) or ".", os.path.basename(target)


def _open_folder(folder: str, shown: str) -> int:
    try:
        return os.open(folder, os.O_RDONLY | os.O_DIRECTORY | _CLOEXEC)
    except FileNotFoundError:
        raise Refused("%s: no such directory: %s" % (shown, _shown(folder))) from None
    except NotADirectoryError:
        raise Refused("%s: no such directory: %s is not a folder" % (shown, _shown(folder))) from None
    except OSError as error:
        raise Refused("%s: its folder %s: %s" % (shown, _shown(folder), error.strerror or error)) from None


def _check_name(folder_fd: int, name: str, shown: str) -> None:
    """Refused unless `name` in the open folder is free or a regular file this user may replace."""
    try:
        here = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
    except FileNotFoundError:
        return
    except OSError as error:
        raise Refused("%s: %s" % (shown, error.strerror or error)) from None
    kind = _kind(here.st_mode)
    if kind is not None:
        raise Refused("%s is %s, not a regular file: not replaced" % (shown, kind))
    folder = os.fstat(folder_fd)
    if (folder.st_mode & stat.S_ISVTX and folder.st_mode & stat.S_IWOTH and here.st_uid != os.geteuid()
            and folder.st_uid != os.geteuid()):
        raise Refused("%s is another user's file (uid %d) in a folder every user may write to: not replaced"
                      % (shown, here.st_uid))


def check_target(target: str) -> None:
    folder, name = _split(target)
    shown = _shown(target)
    folder_fd = _open_folder(folder, shown)
    try:
        if not os.access(folder, os.W_OK | os.X_OK):
            raise Refused("%s: its folder %s is not writable" % (shown, _shown(folder)))
        _check_name(folder_fd, name, shown)
    finally:
        os.close(folder_fd)


class Replacement:
    """A new file in target's folder that becomes target when committed, or goes."""

    def __init__(self, target: str):
        folder, self.name = _split(target)
        self.target, self.shown = target, _shown(target)
        self._folder = _open_folder(folder, self.shown)
        self._descriptor = None
        try:
            if not os.access(folder, os.W_OK | os.X_OK):
                raise Refused("%s: its folder %s is not writable" % (self.shown, _shown(folder)))
            _check_name(self._folder, self.name, self.shown)
            for _ in range(100):
                self.temporary = ".%s.%s.tmp" % (self.name[:40], secrets.token_hex(6))
                try:
                    # 0666 less the umask, as open() makes a file: readable by a web server.
                    self._descriptor = os.open(self.temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                                               | _CLOEXEC, 0o666, dir_fd=self._folder)
                    break
                except FileExistsError:
                    continue
            else:
                raise Refused("%s: no free temporary name in its folder" % self.shown)
        except BaseException:
            os.close(self._folder)
            raise

    @property
    def temporary_path(self) -> str:
        return os.path.join(os.path.dirname(self.target), self.temporary)

    def commit(self, data: bytes, before_replace: Optional[Callable[[str], None]] = None) -> None:
        """Writes data, then renames the new file over target (once the name has been checked
        again and the new file is still the one written); discards it on any failure."""
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(self._descriptor, view):]
            written = os.fstat(self._descriptor)
            if before_replace is not None:
                before_replace(self.temporary_path)
            # The name is the only thing a rename takes: it must still be the file written above.
            now = os.stat(self.temporary, dir_fd=self._folder, follow_symlinks=False)
            if (now.st_dev, now.st_ino) != (written.st_dev, written.st_ino):
                raise Refused("%s: its temporary file %s was replaced while it was written; nothing was written"
                              % (self.shown, _shown(self.temporary_path)))
            _check_name(self._folder, self.name, self.shown)
            os.replace(self.temporary, self.name, src_dir_fd=self._folder, dst_dir_fd=self._folder)
        except BaseException:
            self.discard()
            raise
        self._close()

    def discard(self) -> None:
        if self._descriptor is None:
            return
        try:
            os.unlink(self.temporary, dir_fd=self._folder)   # by name: a link planted there goes, never its target
        except FileNotFoundError:
            pass
        finally:
            self._close()

    def _close(self) -> None:
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None
        if self._folder is not None:
            os.close(self._folder)
            self._folder = None

    def __enter__(self) -> "Replacement":
        return self

    def __exit__(self, *_) -> None:
        self.discard()


def write_atomically(target: str, data: bytes, *, before_replace: Optional[Callable[[str], None]] = None) -> None:
    Replacement(target).commit(data, before_replace)


def _writable_by_others(info: os.stat_result, root: bool) -> Optional[str]:
    """Who else than its owner may write to a file or folder, when that is someone to fear."""
    if info.st_mode & stat.S_IWOTH:
        return "every user may write to it (mode %04o)" % stat.S_IMODE(info.st_mode)
    if root and info.st_uid != 0:
        return "it is owned by uid %d, not root" % info.st_uid
    if root and info.st_mode & stat.S_IWGRP and info.st_gid != 0:
        return "group %d may write to it (mode %04o)" % (info.st_gid, stat.S_IMODE(info.st_mode))
    return None


def check_kept(path: str, create: bool, companions: Sequence[str] = ()) -> os.stat_result:
    """The file at `path` as SQLite may keep it (see the module's note), made when it is free
    and `create`; its stat. Refused with the reason otherwise; nothing is written to a file
    that is refused, and no device is opened."""
    shown = _shown(path)
    root = os.geteuid() == 0

    def refuse_kind(info: os.stat_result) -> None:
        kind = _kind(info.st_mode)
        if kind is not None:
            raise Refused("%s is %s, not a regular file: %s" % (
                shown, kind, "not followed" if kind == "a symbolic link" else "not used"))

    try:
        refuse_kind(os.lstat(path))          # what stands there first: a link is named a link
    except FileNotFoundError:
        pass
    except OSError as error:
        raise Refused("%s: %s" % (shown, error.strerror or error)) from None
    folder = os.path.dirname(path) or "."
    try:
        folder_info = os.stat(folder)
    except OSError as error:
        raise Refused("%s: its folder %s: %s" % (shown, _shown(folder), error.strerror or error)) from None
    why = _writable_by_others(folder_info, root)
    if why is not None:
        raise Refused("%s: its folder %s is not safe to keep it in: %s, and another user could put a link "
                      "where SQLite makes its journal" % (shown, _shown(folder), why))
    made = False
    for _ in range(2):
        try:
            info = os.lstat(path)
        except FileNotFoundError:
            if not create:
                raise Refused("%s: no such file" % shown) from None
            for suffix in companions:
                if os.path.lexists(path + suffix):
                    raise Refused("%s: %s%s, a journal of an earlier file, is beside it: not made"
                                  % (shown, shown, _shown(suffix)))
            try:
                descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | _CLOEXEC, 0o644)
            except FileExistsError:
                continue                     # made meanwhile (another report): judged as it is
            except OSError as error:
                raise Refused("%s: cannot be made: %s" % (shown, error.strerror or error)) from None
            made = True
            info = os.fstat(descriptor)
            os.close(descriptor)
        break
    else:
        raise Refused("%s: appeared and went while it was opened" % shown)
    refuse_kind(info)
    if not made:
        # Its type is known from lstat, so no device or FIFO is opened here; opened to be
        # sure the name still holds that very file.
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | _CLOEXEC)
        except OSError as error:
            if error.errno == errno.ELOOP:
                raise Refused("%s is a symbolic link, not a regular file: not followed" % shown) from None
            raise Refused("%s: cannot be opened: %s" % (shown, error.strerror or error)) from None
        try:
            opened = os.fstat(descriptor)
        finally:
            os.close(descriptor)
        if (opened.st_dev, opened.st_ino) != (info.st_dev, info.st_ino) or not stat.S_ISREG(opened.st_mode):
            raise Refused("%s changed while it was opened: not used" % shown)
        info = opened
    why = _writable_by_others(info, root)
    if why is not None:
        raise Refused("%s is not safe to keep: %s, so another user could change or erase what it holds" % (shown, why))
    for suffix in companions:
        try:
            beside = os.lstat(path + suffix)
        except FileNotFoundError:
            continue
        except OSError as error:
            raise Refused("%s%s: %s" % (shown, _shown(suffix), error.strerror or error)) from None
        if made:
            os.unlink(path)                  # planted between the look above and the making
            raise Refused("%s: %s%s, a journal of an earlier file, is beside it: not made"
                          % (shown, shown, _shown(suffix)))
        kind = _kind(beside.st_mode)
        if kind is not None:
            raise Refused("%s: %s%s beside it is %s, not a regular file: not used" % (shown, shown, _shown(suffix),
                                                                                      kind))
        if beside.st_uid != info.st_uid:
            raise Refused("%s: %s%s beside it is owned by uid %d, not by its owner (uid %d): not used"
                          % (shown, shown, _shown(suffix), beside.st_uid, info.st_uid))
    return info
