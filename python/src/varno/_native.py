"""Loading the library and calling Acquire, Unlock, Fence and Check through ctypes.

Texts cross as zero-terminated UTF-16 in the platform's byte order (little
endian on every platform the library is built for); unpaired surrogates of a
Python str pass as the lone units they stand for.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import itertools
import os
import re
import shutil
import threading
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

from ._errors import LibraryNotFound

MAX_NAME_UNITS = 260
MAX_HOLDER_NAME_UNITS = 255
LOCK_TAKEN = 0x00000000
LOCK_HELD_ELSEWHERE = 0x00000001
UNLOCKED = 0x00000000
LOCK_HELD = 0x00000000
ERROR_NOT_HELD = 0x8DC00013
ERROR_LOCK_LOST = 0x8DC00014
ERROR_NO_TOKEN = 0x8DC00015
# Acquire's waits: Lock's own, and one without end.
LOCK_WAIT_MS = 2000
INFINITE = 0xFFFFFFFF
_CALLER = 1

_WINDOWS = os.name == "nt"
_FILE_NAME = "VARNO.dll" if _WINDOWS else "libvarno.so.1"


def encode(text: str) -> bytes:
    """text as the library takes it: UTF-16-LE with a terminating zero unit."""
    return text.encode("utf-16-le", "surrogatepass") + b"\0\0"


def units(text: str) -> int:
    """The number of UTF-16 units of text."""
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def check_text(text: object, what: str) -> str:
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}")
    if "\0" in text:
        raise ValueError(f"{what} must not contain a zero character")
    return text


def check_lock_name(name: object) -> str:
    """name when the library can take it as a lock name: 1 to 260 UTF-16 units."""
    return encode_lock_name(name)[0]


def encode_lock_name(name: object) -> Tuple[str, bytes]:
    """name, checked as check_lock_name checks it, and encoded."""
    # check_text and encode written out: this runs for every Lock made.
    if type(name) is str:
        encoded = encoded_names.get(name)
        if encoded is not None:
            return name, encoded
        text = name
    else:
        text = check_text(name, "a lock name")
    if "\0" in text:
        check_text(text, "a lock name")
    encoded = text.encode("utf-16-le", "surrogatepass") + b"\0\0"
    count = len(encoded) // 2 - 1
    if count == 0 or count > MAX_NAME_UNITS:
        raise ValueError(f"a lock name has 1 to {MAX_NAME_UNITS} UTF-16 units, not {count}: {text[:40]!r}")
    if type(text) is str:
        if len(encoded_names) >= _ENCODED_NAMES_KEPT:
            encoded_names.clear()
        encoded_names[text] = encoded
    return text, encoded


def encode_owner(owner: object) -> Tuple[str, bytes]:
    """owner, checked as an owner name (any length: the library cuts it), and encoded."""
    if type(owner) is str:
        encoded = _encoded_owners.get(owner)
        if encoded is not None:
            return owner, encoded
    text = check_text(owner, "an owner name")
    encoded = encode(text)
    if type(text) is str:
        if len(_encoded_owners) >= _ENCODED_NAMES_KEPT:
            _encoded_owners.clear()
        _encoded_owners[text] = encoded
    return text, encoded


# Lock and owner names already checked and encoded (a program uses a few
# names over and over, and the UTF-16 codec is looked up on every encode).
# Only names that passed the checks, of type str itself, are kept; a
# program that makes ever new names empties them now and then. Any thread
# may add or empty them: each get, store and clear is one step, and a name
# that another thread's clear lost is encoded again.
_ENCODED_NAMES_KEPT = 256
encoded_names: Dict[str, bytes] = {}
_encoded_owners: Dict[str, bytes] = {}


class _Library:
    """The loaded library and the path it was loaded from, when known."""

    def __init__(self, dll: ctypes.CDLL, path: Optional[Path]) -> None:
        self.path = path
        # No argtypes: the calls take only bytes (as pointers), None, a
        # byref and ints below 2**31, which ctypes passes as they are,
        # without the conversion per argument that argtypes costs each call.
        self.acquire = dll.Acquire
        self.acquire.restype = ctypes.c_uint32
        # Acquire with the library's own wait: one argument fewer to convert
        # in the most common call.
        self.lock = dll.Lock
        self.lock.restype = ctypes.c_uint32
        self.unlock = dll.Unlock
        self.unlock.restype = ctypes.c_uint32
        # Since 1.1: a library of 1.0 loads all the same, without them.
        self.fence: Optional[Callable[..., int]] = None
        self.check: Optional[Callable[..., int]] = None
        if hasattr(dll, "Fence") and hasattr(dll, "Check"):
            fence, check = dll.Fence, dll.Check
            fence.restype = check.restype = ctypes.c_uint32
            self.fence, self.check = fence, check
        # Acquire and Unlock again, through functions that keep the
        # interpreter's lock for the call: see probe_call and
        # held_unlock_call. Not on Windows, whose settings may name a
        # cluster from the registry.
        self.probe: Optional[Callable[..., int]] = None
        self.held_unlock: Optional[Callable[..., int]] = None
        if not _WINDOWS:
            keeping = ctypes.PyDLL(dll._name, handle=dll._handle)
            probe, held_unlock = keeping.Acquire, keeping.Unlock
            probe.restype = held_unlock.restype = ctypes.c_uint32
            self.probe, self.held_unlock = probe, held_unlock


_library: Optional[_Library] = None
_loading = threading.Lock()


# The library's calls, for the paths that run once per cycle: a module
# global costs less to reach than the loaded library's attribute. Until the
# package first calls the library, each loads it first (first_call).
def _load_then_acquire(*arguments: object) -> int:
    first_call()
    return acquire_call(*arguments)


def _load_then_lock(*arguments: object) -> int:
    first_call()
    return lock_call(*arguments)


def _load_then_unlock(*arguments: object) -> int:
    first_call()
    return unlock_call(*arguments)


def _load_then_held_unlock(*arguments: object) -> int:
    first_call()
    return held_unlock_call(*arguments)


acquire_call: Callable[..., int] = _load_then_acquire
lock_call: Callable[..., int] = _load_then_lock
unlock_call: Callable[..., int] = _load_then_unlock
# Unlock of a lock the calling thread holds, at the end of a with block: in
# local mode it keeps the interpreter's lock (as probe_call does), since the
# library gives up what the thread owns without a wait for another holder
# (only for the namespace's guard, which a call keeps for microseconds);
# else it is unlock_call. release() and AsyncLock call unlock_call.
held_unlock_call: Callable[..., int] = _load_then_held_unlock


# An attempt of no wait that keeps the interpreter's lock while the library
# works: ctypes gives that lock up and takes it back around every other call,
# a good part of what a cycle costs beside the library's own work. Only in
# local mode, where such an attempt answers in microseconds, with nothing to
# wait for (the namespace too is waited for within the call's wait); in
# cluster mode the library talks to the cluster, and the other threads must
# run meanwhile. None where there is none: the caller makes the ordinary
# call. Any answer but LockTaken is the ordinary call's to give, so the
# caller makes it then too.
def _decide_then_probe(*arguments: object) -> int:
    first_call()
    return LOCK_HELD_ELSEWHERE if probe_call is None else probe_call(*arguments)


def first_call() -> None:
    """Loads the library, and decides on the probe as the package first calls
    it: the library reads its settings (VARNO_CLUSTER) at its first call and
    keeps them for the life of the process."""
    global acquire_call, lock_call, unlock_call, held_unlock_call, probe_call
    loaded = library()
    acquire_call, lock_call, unlock_call = loaded.acquire, loaded.lock, loaded.unlock
    if probe_call is _decide_then_probe:
        local = loaded.probe is not None and not os.environ.get("VARNO_CLUSTER") and _folders_on_local_files()
        probe_call = loaded.probe if local else None
        held_unlock_call = (loaded.held_unlock if local else None) or loaded.unlock


probe_call: Optional[Callable[..., int]] = _decide_then_probe


# File systems whose calls may wait on a network or on another process (a
# FUSE daemon), by the kind /proc/self/mountinfo names: a call that keeps
# the interpreter's lock must not touch them, or every thread would wait.
_REMOTE_KINDS = ("nfs", "cifs", "smb", "ceph", "glusterfs", "9p", "afs", "lustre", "gpfs", "ocfs2", "gfs2",
                 "beegfs", "orangefs", "fuse", "virtiofs", "davfs")


def _folders_on_local_files() -> bool:
    """Whether the folders the library works in (the namespace, VARNO_NAMESPACE
    or else /run/lock or /tmp, and the holder record's, $XDG_CONFIG_HOME or
    else $HOME/.config) lie on local file systems; False when unknown."""
    home = os.environ.get("HOME")
    config = os.environ.get("XDG_CONFIG_HOME") or (os.path.join(home, ".config") if home else None)
    if config is None:
        return False
    folders = [os.environ.get("VARNO_NAMESPACE") or "/run/lock", "/tmp", config]
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as mounts:
            return on_local_files(folders, mounts.read())
    except OSError:
        return False


def on_local_files(folders: List[str], mountinfo: str) -> bool:
    """Whether every folder lies on a mount of a kind not in _REMOTE_KINDS,
    by the mounts listed (in the form of /proc/self/mountinfo)."""
    mounts: List[Tuple[str, str]] = []
    for line in mountinfo.splitlines():
        fields, _, rest = line.partition(" - ")
        points, kinds = fields.split(" ")[4:5], rest.split(" ")[:1]
        if points and kinds:
            point = re.sub(r"\\([0-7]{3})", lambda digits: chr(int(digits.group(1), 8)), points[0])
            mounts.append((point, kinds[0]))
    for folder in folders:
        path = os.path.realpath(folder)
        # The mount that serves path: the longest mount point over it, the
        # later of two at one place (mounted over the earlier).
        found = None
        for place, kind in mounts:
            inside = path == place or path.startswith(place.rstrip("/") + "/")
            if inside and (found is None or len(place) >= len(found[0])):
                found = (place, kind)
        if found is None or found[1].split(".")[0].startswith(_REMOTE_KINDS):
            return False
    return True


def _beside_the_tool() -> List[Path]:
    """The library where an installation puts it beside the varno tool on PATH:
    the tool's own folder (Windows, a build tree), ../lib and ../lib/<multiarch>."""
    tool = shutil.which("varno.exe" if _WINDOWS else "varno")
    if tool is None:
        return []
    folder = Path(os.path.abspath(tool)).parent
    places = [folder / _FILE_NAME, folder.parent / "lib" / _FILE_NAME]
    lib = folder.parent / "lib"
    if lib.is_dir():
        places += sorted(lib.glob(f"*-linux-gnu/{_FILE_NAME}"))
    return [place for place in places if place.is_file()]


def _candidates() -> List[Tuple[str, Optional[Path]]]:
    """Where to look for the library, in order: (what to load, its path if a file)."""
    named = os.environ.get("VARNO_LIBRARY")
    if named:
        return [(named, Path(named))]
    found: List[Tuple[str, Optional[Path]]] = []
    bundled = Path(__file__).resolve().parent / _FILE_NAME
    if bundled.is_file():
        found.append((str(bundled), bundled))
    # The system's own search by the soname: LD_LIBRARY_PATH and the loader's
    # cache (where the system package puts it), or the DLL search path on Windows.
    found.append((_FILE_NAME, None))
    found += [(str(place), place) for place in _beside_the_tool()]
    located = ctypes.util.find_library("varno" if not _WINDOWS else "VARNO")
    if located and located != _FILE_NAME:
        found.append((located, Path(located) if os.path.isabs(located) else None))
    return found


def library() -> _Library:
    """The library, loaded on first use (so a program may set VARNO_LIBRARY first)."""
    global _library
    with _loading:
        if _library is None:
            tried: List[Tuple[str, str]] = []
            # WinDLL exists only on Windows, where the calls are stdcall.
            loader: Callable[[str], ctypes.CDLL] = getattr(ctypes, "WinDLL") if _WINDOWS else ctypes.CDLL
            for target, path in _candidates():
                try:
                    _library = _Library(loader(target), path)
                    break
                except (OSError, AttributeError) as error:
                    tried.append((target, str(error)))
            else:
                raise LibraryNotFound(tried)
        return _library


# Whether the library's one holder-name buffer still has a call's text.
# Every Acquire in the process writes that buffer, and the pointer it is
# handed back through, and ctypes lets other threads run during a call. A
# call that found no other in flight when it began, and after which none
# began until it had read the buffer, read its own text and its own pointer;
# one that was overlapped learns the holder elsewhere. So one pointer serves
# the whole process: whenever its value is read it is the reader's own.
# Each call is in calls_in_flight (an entry of its own, an entry being only
# counted) from before it takes its ticket until its library call has
# returned; the list's append, pop and len and the count's next are each one
# step that no other thread interleaves, so no lock is taken per call.
calls_in_flight: List[None] = []
call_tickets = itertools.count()
holder_pointer = ctypes.c_void_p()
holder_reference = ctypes.byref(holder_pointer)


class _Thread(threading.local):
    """What is the calling thread's: the locks it holds through the package
    (lock name -> times taken)."""

    def __init__(self) -> None:
        self.levels: Dict[str, int] = {}


thread = _Thread()


def _read_units(address: int) -> str:
    text = (ctypes.c_uint16 * (MAX_HOLDER_NAME_UNITS + 1)).from_address(address)
    length = next((i for i, unit in enumerate(text) if unit == 0), MAX_HOLDER_NAME_UNITS)
    return ctypes.string_at(address, 2 * length).decode("utf-16-le", "surrogatepass")


def handed_back(alone: bool, ticket: int) -> Optional[str]:
    """After an Acquire that answered LockHeldElsewhere: the holder name it
    handed back, or None when another Acquire of this process may have
    replaced it (one was in flight when it began, or began since)."""
    address = holder_pointer.value
    if not alone or not address:
        return None
    text = _read_units(address)
    # Read before any later call could write: no ticket was taken since.
    return text if next(call_tickets) == ticket + 1 else None


def acquire(name: bytes, owner: bytes, wait_ms: int) -> Tuple[int, Optional[str]]:
    """Calls Acquire with texts already encoded: its result, and on
    LockHeldElsewhere the holder name handed back, or None when another
    Acquire of this process may have replaced it."""
    in_flight = calls_in_flight
    in_flight.append(None)
    ticket = next(call_tickets)
    alone = len(in_flight) == 1
    try:
        code: int = acquire_call(_CALLER, name, owner, None, holder_reference, wait_ms)
    finally:
        in_flight.pop()
    if code != LOCK_HELD_ELSEWHERE:
        return code, None
    return code, handed_back(alone, ticket)


def lock(name: str, owner: str) -> Tuple[int, Optional[str]]:
    """Calls Lock (Acquire with the library's own wait)."""
    return acquire(encode(name), encode(owner), LOCK_WAIT_MS)


def unlock(name: str) -> int:
    return unlock_encoded(encode(name))


def unlock_encoded(name: bytes) -> int:
    code: int = unlock_call(_CALLER, name)
    return code


def fence(name: bytes) -> Tuple[int, int]:
    """Calls Fence: its result and the token it wrote."""
    native = _library if _library is not None else library()
    if native.fence is None:
        raise AttributeError("the loaded varno library has no Fence (it is older than 1.1)")
    token = ctypes.c_uint64(0)
    code: int = native.fence(_CALLER, name, ctypes.byref(token))
    return code, token.value


def check(name: bytes) -> int:
    """Calls Check: its result."""
    native = _library if _library is not None else library()
    if native.check is None:
        raise AttributeError("the loaded varno library has no Check (it is older than 1.1)")
    code: int = native.check(_CALLER, name)
    return code


def library_path() -> Optional[Path]:
    """The file the library was loaded from, when it was named by a path."""
    return library().path


def _after_fork_in_child() -> None:
    # The child is one thread, the one that forked: no Acquire of another
    # thread is in flight (emptied in place, as callers keep the list), the
    # library's locks belong to the parent's threads (the child holds none),
    # and the loading lock may have been taken by a thread that is not there
    # any more. The tickets only ever rise, in the child too.
    global _loading
    calls_in_flight.clear()
    thread.levels = {}
    _loading = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
