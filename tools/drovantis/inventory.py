"""The cards a node has had: what drovantis-healthcheck remembers between its runs, so that
a card that was there and is gone is noticed (a GPU that fell off the bus lists nothing).

A card is known by its identity: its UUID; else its PCI address; else its place and name
(pN:dM and the device's name), which is weak: it moves when a card before it drops out. The
cards live in one small JSON file, `cards.json`, in the state folder (/var/lib/drovantis by
default). The folder and the file must be this user's and writable by nobody else, and
neither may be a symbolic link; a file that is refused, or that does not read as a list of
cards, is never trusted and never replaced: the check says so and leaves it for an
operator. The file is written whole or not at all (a new file renamed into place, by
files.write_atomically), and only when something in it changed. A card leaves it only by
forget(). Two checks at once (slurmd's and an operator's) take their turns: load() locks
the folder until save() or release(), so neither writes back cards read before the
other's change (a card forgotten by one, then remembered again by the other).

Imports files (and through it drovantis_records): the health check loads it beside them.
"""

import datetime
import fcntl
import json
import os
import re
import stat
import time
from dataclasses import asdict, dataclass, fields
from typing import Iterable, List, Optional, Tuple

from drovantis import files

STATE_FILE = "cards.json"
FORMAT = "drovantis-healthcheck cards"
VERSION = 1
MAX_BYTES = 1 << 20
# Another check holds the folder only from its load to its save, milliseconds; a longer
# hold is a check stuck there, and this one says so rather than wait for it.
LOCK_WAIT_S = 5.0
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", re.ASCII)
PCI = re.compile(r"[0-9a-f]{4,8}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]", re.ASCII)
PLACE = re.compile(r"p[0-9]{1,6}:d[0-9]{1,6}", re.ASCII)
DAY = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", re.ASCII)
# A weak identity carries the device's name from the driver: plain characters only, and short.
NAME_LIMIT = 60
PLAIN = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ._:-+()/,#@[]")


class StateError(Exception):
    """The state folder or file cannot be used; never trusted, never silently reset."""


def plain_name(value) -> str:
    if not isinstance(value, str):
        return "?"
    text = " ".join("".join(c if c in PLAIN else "?" for c in value).split())
    return (text if len(text) <= NAME_LIMIT else text[:NAME_LIMIT - 3] + "...") or "?"


def today() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")


@dataclass
class Card:
    identity: str
    weak: bool
    uuid: Optional[str]
    pci: Optional[str]
    place: str            # pN:dM where it was listed last
    name: str
    first_seen: str
    last_seen: str

    def answers_to(self, name: str) -> bool:
        """Whether an operator's name for a card (its identity, UUID, PCI address, or the
        place it was last seen at) names this one."""
        name = name.strip()
        return name in (self.identity, self.place) or name.lower() in (self.uuid, self.pci)

    def same_card(self, other: "Card") -> bool:
        if self.uuid and other.uuid:
            return self.uuid == other.uuid
        if self.pci and other.pci:
            return self.pci == other.pci
        return self.weak and other.weak and self.identity == other.identity

    def described(self) -> str:
        return self.identity + (" (weak identity: its place and name)" if self.weak else "")


def card_of(line: dict, day: str) -> Card:
    """The card behind a device line of drovantis's record (`--list --json`), which the
    strict reader has checked: its uuid and pci are of their forms or null."""
    uuid, pci = line.get("uuid"), line.get("pci")
    place = "p%d:d%d" % (line["platform_index"], line["index"])
    name = plain_name(line.get("name"))
    identity, weak = (uuid, False) if uuid else (pci, False) if pci else ("%s %s" % (place, name), True)
    return Card(identity=identity, weak=weak, uuid=uuid, pci=pci, place=place, name=name, first_seen=day,
                last_seen=day)


def card_name(text: str) -> Optional[str]:
    """An operator's name of a card by identity (--expect-cards): a UUID or a PCI address,
    lower case; None when it is neither."""
    text = text.strip().lower()
    return text if UUID.fullmatch(text) or PCI.fullmatch(text) else None


def _checked(info: os.stat_result, what: str, path: str, kind) -> None:
    # The cause first: a reason cut at 100 characters keeps it.
    if stat.S_ISLNK(info.st_mode):
        raise StateError("%s is a symbolic link: %s" % (what, path))
    if not kind(info.st_mode):
        raise StateError("%s is not a %s: %s" % (what, "folder" if kind is stat.S_ISDIR else "regular file", path))
    if info.st_uid != os.geteuid():
        raise StateError("%s belongs to another user (uid %d): %s" % (what, info.st_uid, path))
    if info.st_mode & 0o022:
        raise StateError("%s is writable by others: %s" % (what, path))


def _card(item, number: int) -> Card:
    where = "card %d" % number
    if not isinstance(item, dict) or set(item) != {f.name for f in fields(Card)}:
        raise StateError("%s is not the fields of a card" % where)
    if not isinstance(item["weak"], bool):
        raise StateError("%s: weak is not true or false" % where)
    for key in ("identity", "place", "name", "first_seen", "last_seen"):
        if not isinstance(item[key], str):
            raise StateError("%s: %s is not a text" % (where, key))
    for key, form in (("uuid", UUID), ("pci", PCI)):
        if item[key] is not None and not (isinstance(item[key], str) and form.fullmatch(item[key])):
            raise StateError("%s: %s is not of its form" % (where, key))
    if not PLACE.fullmatch(item["place"]) or not DAY.fullmatch(item["first_seen"]) or \
            not DAY.fullmatch(item["last_seen"]) or plain_name(item["name"]) != item["name"]:
        raise StateError("%s: its place, name or days are not of their forms" % where)
    expected = item["uuid"] or item["pci"] or "%s %s" % (item["place"], item["name"])
    if item["identity"] != expected or item["weak"] != (not (item["uuid"] or item["pci"])):
        raise StateError("%s: its identity is not its UUID, PCI address or place and name" % where)
    return Card(**item)


def _locked(folder: str) -> int:
    """The state folder, made when it is not there (mode 755), checked, opened and locked
    against another check; its descriptor holds the lock."""
    try:
        try:
            os.mkdir(folder, 0o755)
        except FileExistsError:
            pass
        _checked(os.lstat(folder), "state folder", folder, stat.S_ISDIR)
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError as error:
        raise StateError("state folder: %s: %s" % (error.strerror or error, folder)) from None
    until = time.monotonic() + LOCK_WAIT_S
    while True:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return descriptor
        except BlockingIOError:
            if time.monotonic() >= until:
                os.close(descriptor)
                raise StateError("state folder held by another check for %g s: %s" % (LOCK_WAIT_S, folder)) \
                    from None
            time.sleep(0.05)
        except OSError as error:
            os.close(descriptor)
            raise StateError("state folder: %s: %s" % (error.strerror or error, folder)) from None


class Inventory:
    """The cards remembered in `folder`; load() reads them, save() writes them back."""

    def __init__(self, folder: str, cards: List[Card], new: bool, lock: Optional[int] = None):
        self.folder = folder
        self.path = os.path.join(folder, STATE_FILE)
        self.cards = cards
        self.new = new          # there was no file: nothing was remembered yet
        self.changed = False
        self.lock = lock        # the folder's descriptor, locked, until save() or release()

    def release(self) -> None:
        if self.lock is not None:
            os.close(self.lock)   # closing it drops the lock
            self.lock = None

    @classmethod
    def load(cls, folder: str) -> "Inventory":
        """Reads the state file, making the folder (mode 755) when it is not there, and
        keeps the folder locked for this check until save() or release()."""
        lock = _locked(folder)
        try:
            inventory = cls._read(folder)
        except BaseException:
            os.close(lock)
            raise
        inventory.lock = lock
        return inventory

    @classmethod
    def _read(cls, folder: str) -> "Inventory":
        path = os.path.join(folder, STATE_FILE)
        try:
            try:
                descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            except FileNotFoundError:
                return cls(folder, [], new=True)
            except OSError as error:
                if os.path.islink(path):
                    raise StateError("state file is a symbolic link: %s" % path) from None
                raise
            with os.fdopen(descriptor, "rb") as stream:
                _checked(os.fstat(stream.fileno()), "state file", path, stat.S_ISREG)
                raw = stream.read(MAX_BYTES + 1)
        except OSError as error:
            raise StateError("state file: %s: %s" % (error.strerror or error, path)) from None
        if len(raw) > MAX_BYTES:
            raise StateError("state file is larger than %d bytes: %s" % (MAX_BYTES, path))
        try:
            whole = json.loads(raw.decode("utf-8"), parse_constant=lambda name: float("nan"))
        except (UnicodeDecodeError, ValueError) as error:
            raise StateError("state file is not JSON (%s): %s" % (type(error).__name__, path)) from None
        if not isinstance(whole, dict) or whole.get("format") != FORMAT or type(whole.get("version")) is not int or \
                whole["version"] != VERSION or \
                set(whole) != {"format", "version", "cards"} or not isinstance(whole["cards"], list):
            raise StateError("state file is not a list of cards of version %d: %s" % (VERSION, path))
        try:
            cards = [_card(item, number) for number, item in enumerate(whole["cards"], 1)]
        except StateError as error:
            raise StateError("state file: %s: %s" % (error, path)) from None
        if len({card.identity for card in cards}) != len(cards):
            raise StateError("state file names a card twice: %s" % path)
        return cls(folder, cards, new=False)

    def see(self, listed: Iterable[Card]) -> Tuple[List[Card], List[Card]]:
        """Takes in the cards listed now: a remembered one listed again is seen today where it
        is now; one not remembered is learned. Returns the remembered cards not listed (they
        stay remembered) and the cards learned."""
        learned, seen = [], []
        for card in listed:
            known = next((c for c in self.cards if c.same_card(card)), None)
            if known is None:
                if not any(c.same_card(card) for c in learned):   # one card on two platforms
                    learned.append(card)
                continue
            if known in seen:
                continue
            seen.append(known)
            now = Card(**dict(asdict(card), first_seen=known.first_seen))
            if now != known:
                self.cards[self.cards.index(known)] = now
                seen[-1] = now
                self.changed = True
        self.cards += learned
        self.changed = self.changed or bool(learned)
        gone = [c for c in self.cards if c not in seen and c not in learned]
        return gone, learned

    def forget(self, names: List[str]) -> List[Card]:
        """Forgets the cards each name names; raises StateError for a name that names none."""
        unknown = [name for name in names if not any(c.answers_to(name) for c in self.cards)]
        if unknown:
            raise StateError("no card remembered as %s" % ", ".join(unknown))
        gone = [c for c in self.cards if any(c.answers_to(name) for name in names)]
        self.cards = [c for c in self.cards if c not in gone]
        self.changed = self.changed or bool(gone)
        return gone

    def forget_all(self) -> List[Card]:
        gone, self.cards = self.cards, []
        self.changed = self.changed or bool(gone)
        return gone

    def save(self) -> None:
        """Writes the cards to a new file in the folder and renames it over the state file
        (files.write_atomically), so that a reader finds the old file or the new one, whole;
        then lets the next check have the folder."""
        if not self.changed:
            self.release()
            return
        text = json.dumps({"format": FORMAT, "version": VERSION, "cards": [asdict(c) for c in self.cards]},
                          indent=1) + "\n"

        def settled(path: str) -> None:
            # Before the rename: written by its owner alone (whatever the umask), and on disk.
            descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
            try:
                os.fchmod(descriptor, 0o644)
                os.fsync(descriptor)
            finally:
                os.close(descriptor)

        try:
            files.write_atomically(self.path, text.encode(), before_replace=settled)
        except files.Refused as error:
            raise StateError("state file: %s" % error) from None
        except OSError as error:
            raise StateError("state file: %s: %s" % (error.strerror or error, self.path)) from None
        finally:
            self.release()
        self.changed = False
