"""The files drovantis-fleet writes (--html) and keeps (--history), as a table of what may
stand at the name: a link, a dangling link, a link to an empty file, a device node, a FIFO,
an SQLite file of another program (user_version 0 with its tables, 1 without ours), another
user's file, a file every user may write to, and another user's link in a sticky folder
every user may write to. Each is refused or written as the README says
(tools/drovantis/files.py), and nothing but the target changes: every other file of both
folders (the target's and the one a link points into) is hashed before and after.
"""

import hashlib
import os
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import unittest

import make_fixtures

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.environ.get("DROVANTIS_FLEET", os.path.join(ROOT, "tools", "drovantis-fleet"))
FLEET = os.path.join(make_fixtures.FIXTURES, "fleet")
ROOT_USER = os.geteuid() == 0
OTHER_UID = 65534                # nobody


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=120)


def snapshot(*folders):
    """Every name under the folders as lstat sees it, a regular file by its content's hash."""
    seen = {}
    for folder in folders:
        for base, dirs, names in os.walk(folder):
            for name in dirs + names:
                path = os.path.join(base, name)
                info = os.lstat(path)
                if stat.S_ISREG(info.st_mode):
                    with open(path, "rb") as stream:
                        what = hashlib.sha256(stream.read()).hexdigest()
                elif stat.S_ISLNK(info.st_mode):
                    what = os.readlink(path)
                else:
                    what = info.st_rdev
                seen[path] = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid, what)
    return seen


def make_history(path):
    """A history as drovantis-fleet leaves it (one report of the fixture fleet)."""
    done = run_tool(FLEET, "--history", path)
    assert done.returncode == 0, done.stderr
    return path


def foreign(path, version, wal=False):
    db = sqlite3.connect(path)
    if wal:
        db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE accounts (name TEXT, balance INTEGER)")
    db.execute("INSERT INTO accounts VALUES ('alice', 100)")
    db.execute("PRAGMA user_version = %d" % version)
    db.commit()
    db.close()


class FileTableTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="drovantis-files-")
        self.elsewhere = tempfile.mkdtemp(prefix="drovantis-elsewhere-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.addCleanup(shutil.rmtree, self.elsewhere)
        self.victim = os.path.join(self.elsewhere, "victim")
        with open(self.victim, "w") as stream:
            stream.write("precious\n")
        os.chmod(self.victim, 0o600)
        self.empty = os.path.join(self.elsewhere, "empty")
        open(self.empty, "w").close()
        with open(os.path.join(self.folder, "neighbour"), "w") as stream:
            stream.write("left alone\n")

    # Each case makes what stands at the name (in `folder`, the target's) and says, for each
    # option, the reason it is refused with, or None: written.
    def cases(self):
        def link(target):
            os.symlink(self.victim, target)

        def dangling(target):
            os.symlink(os.path.join(self.elsewhere, "absent"), target)

        def empty_link(target):
            os.symlink(self.empty, target)

        def device(target):
            os.mknod(target, 0o666 | stat.S_IFCHR, os.makedev(1, 7))     # what /dev/full is

        def fifo(target):
            os.mkfifo(target)

        def foreign_0(target):
            foreign(target, 0)

        def foreign_1(target):
            foreign(target, 1)

        def foreign_1_wal(target):
            foreign(target, 1, wal=True)

        def others_history(target):
            make_history(target)
            for name in [target] + [target + s for s in ("-wal", "-shm") if os.path.exists(target + s)]:
                os.chown(name, OTHER_UID, OTHER_UID)

        def others_file(target):
            with open(target, "w") as stream:
                stream.write("theirs\n")
            os.chown(target, OTHER_UID, OTHER_UID)

        def world_writable_history(target):
            make_history(target)
            os.chmod(target, 0o666)

        def world_writable_file(target):
            with open(target, "w") as stream:
                stream.write("anyone's\n")
            os.chmod(target, 0o666)

        def sticky_link(target):
            os.symlink(self.victim, target)
            os.lchown(target, OTHER_UID, OTHER_UID)

        def planted_journal(target):
            os.symlink(self.victim, target + "-journal")

        def fresh(target):
            pass

        link_reason = "is a symbolic link, not a regular file"
        table = [
            # name, make, folder mode, --history, --html
            ("link", link, None, link_reason, link_reason),
            ("dangling link", dangling, None, link_reason, link_reason),
            ("link to an empty file", empty_link, None, link_reason, link_reason),
            ("device node", device, None, "is a character device, not a regular file",
             "is a character device, not a regular file"),
            ("FIFO", fifo, None, "is a FIFO, not a regular file", "is a FIFO, not a regular file"),
            ("foreign, user_version 0", foreign_0, None, "an SQLite file of other tables (accounts)", None),
            ("foreign, user_version 1", foreign_1, None,
             "an SQLite file of user_version 1 without a history's tables", None),
            ("foreign, user_version 1, in WAL mode", foreign_1_wal, None,
             "an SQLite file of user_version 1 without a history's tables", None),
            ("another user's history", others_history, None, "it is owned by uid %d, not root" % OTHER_UID, None),
            ("another user's file", others_file, None, "it is owned by uid %d, not root" % OTHER_UID, None),
            ("a history every user may write to", world_writable_history, None,
             "every user may write to it (mode 0666)", None),
            ("a file every user may write to", world_writable_file, None, "every user may write to it (mode 0666)",
             None),
            ("another user's link in a sticky folder", sticky_link, 0o1777, link_reason, link_reason),
            ("a fresh name in a sticky folder", fresh, 0o1777, "every user may write to it (mode 1777)", None),
            ("a link planted where SQLite's journal goes", planted_journal, None,
             "a journal of an earlier file, is beside it", None),
            ("a fresh name", fresh, None, None, None),
        ]
        if not ROOT_USER:
            # Another user's files and device nodes are made by root only.
            table = [case for case in table if case[1] not in (device, others_history, others_file, sticky_link)]
        return table

    def test_the_table(self):
        for name, make, folder_mode, *reasons in self.cases():
            for option, reason in zip(("--history", "--html"), reasons):
                with self.subTest(case=name, option=option):
                    folder = tempfile.mkdtemp(dir=self.folder)
                    if folder_mode is not None:
                        os.chmod(folder, folder_mode)
                    target = os.path.join(folder, "fleet.sqlite" if option == "--history" else "fleet.html")
                    make(target)
                    before = snapshot(self.folder, self.elsewhere)
                    done = run_tool(FLEET, option, target)
                    after = snapshot(self.folder, self.elsewhere)
                    self.assertNotIn("Traceback", done.stderr)
                    if reason is not None:
                        self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                        self.assertIn(reason, done.stderr)
                        self.assertEqual(after, before, "a refused target changed something")
                        continue
                    self.assertEqual(done.returncode, 0, done.stderr)
                    # Only the target changed, and for a history the SQLite files beside it.
                    ours = {target} | ({target + s for s in ("-wal", "-shm", "-journal")} if option == "--history"
                                       else set())
                    self.assertEqual({p: v for p, v in after.items() if p not in ours},
                                     {p: v for p, v in before.items() if p not in ours})
                    info = os.lstat(target)
                    self.assertTrue(stat.S_ISREG(info.st_mode))
                    self.assertEqual(info.st_uid, os.geteuid())
                    if option == "--html":
                        self.assertEqual(stat.S_IMODE(info.st_mode), 0o666 & ~_umask())
                        with open(target, encoding="utf-8") as stream:
                            self.assertIn('id="fleet-data"', stream.read())
                    else:
                        db = sqlite3.connect(target)
                        self.assertGreater(db.execute("SELECT count(*) FROM runs").fetchone()[0], 0)
                        db.close()
        with open(self.victim) as stream:
            self.assertEqual(stream.read(), "precious\n")
        self.assertFalse(os.path.lexists(os.path.join(self.elsewhere, "absent")))

    def test_a_device_path_leaves_no_journal(self):
        # --history /dev/full once left /dev/full-journal (mode 0666) behind.
        for path in ("/dev/full", "/dev/null"):
            with self.subTest(path):
                existed = os.path.lexists(path + "-journal")
                done = run_tool(FLEET, "--history", path)
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                self.assertIn("is a character device, not a regular file", done.stderr)
                self.assertEqual(os.path.lexists(path + "-journal"), existed)

    def test_trend_reads_through_the_same_checks(self):
        target = os.path.join(self.folder, "link.sqlite")
        history = make_history(os.path.join(self.elsewhere, "fleet.sqlite"))
        os.symlink(history, target)
        before = snapshot(self.folder, self.elsewhere)
        done = run_tool("--history", target, "--trend", "n1:0:0")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("is a symbolic link, not a regular file: not followed", done.stderr)
        self.assertEqual(snapshot(self.folder, self.elsewhere), before)
        done = run_tool("--history", os.path.join(self.folder, "none.sqlite"), "--trend", "n1:0:0")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("no such history", done.stderr)
        self.assertFalse(os.path.lexists(os.path.join(self.folder, "none.sqlite")))


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
