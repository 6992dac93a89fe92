"""Loading the library and calling Lock and Unlock through ctypes.

Texts cross as zero-terminated UTF-16 in the platform's byte order (little
endian on every platform the library is built for); unpaired surrogates of a
Python str pass as the lone units they stand for.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import List, Optional, Tuple

MAX_NAME_UNITS = 260
MAX_HOLDER_NAME_UNITS = 255
LOCK_TAKEN = 0x00000000
LOCK_HELD_ELSEWHERE = 0x00000001
UNLOCKED = 0x00000000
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
    text = check_text(name, "a lock name")
    count = units(text)
    if count == 0 or count > MAX_NAME_UNITS:
        raise ValueError(f"a lock name has 1 to {MAX_NAME_UNITS} UTF-16 units, not {count}: {text[:40]!r}")
    return text


class _Library:
    """The loaded library and the path it was loaded from, when known."""

    def __init__(self, dll: ctypes.CDLL, path: Optional[Path]) -> None:
        self.path = path
        self.lock = dll.Lock
        self.lock.argtypes = [
            ctypes.c_uint32,
            ctypes.c_char_p,
            ctypes.c_char_p,
            ctypes.c_void_p,
            ctypes.POINTER(ctypes.c_void_p),
        ]
        self.lock.restype = ctypes.c_uint32
        self.unlock = dll.Unlock
        self.unlock.argtypes = [ctypes.c_uint32, ctypes.c_char_p]
        self.unlock.restype = ctypes.c_uint32


_library: Optional[_Library] = None
_loading = threading.Lock()


def _candidates() -> List[Tuple[str, Optional[Path]]]:
    """Where to look for the library, in order: (what to load, its path if a file)."""
    named = os.environ.get("VARNO_LIBRARY")
    if named:
        return [(named, Path(named))]
    found: List[Tuple[str, Optional[Path]]] = []
    bundled = Path(__file__).resolve().parent / _FILE_NAME
    if bundled.is_file():
        found.append((str(bundled), bundled))
    # The system's own search: LD_LIBRARY_PATH and the loader's cache, or the
    # DLL search path on Windows.
    found.append((_FILE_NAME, None))
    located = ctypes.util.find_library("varno" if not _WINDOWS else "VARNO")
    if located and located != _FILE_NAME:
        found.append((located, Path(located) if os.path.isabs(located) else None))
    return found


def library() -> _Library:
    """The library, loaded on first use (so a program may set VARNO_LIBRARY first)."""
    global _library
    with _loading:
        if _library is None:
            failures = []
            loader = ctypes.WinDLL if _WINDOWS else ctypes.CDLL  # type: ignore[attr-defined]
            for target, path in _candidates():
                try:
                    _library = _Library(loader(target), path)
                    break
                except (OSError, AttributeError) as error:
                    failures.append(f"{target}: {error}")
            else:
                raise OSError(
                    f"cannot load the varno library ({'; '.join(failures)}); "
                    "set VARNO_LIBRARY to the path of libvarno.so.1 or VARNO.dll"
                )
        return _library


class _HolderBuffer:
    """Tells whether the library's one holder-name buffer still has this call's text.

    Every Lock in the process writes that buffer, and ctypes lets other threads
    run during a call. A call that no other Lock overlapped reads the buffer
    under the guard, before any later Lock can start; one that was overlapped
    learns the holder elsewhere.
    """

    def __init__(self) -> None:
        self.guard = threading.Lock()
        self.started = 0
        self.running = 0


_buffer = _HolderBuffer()


def _read_units(address: int) -> str:
    text = (ctypes.c_uint16 * (MAX_HOLDER_NAME_UNITS + 1)).from_address(address)
    length = next((i for i, unit in enumerate(text) if unit == 0), MAX_HOLDER_NAME_UNITS)
    return ctypes.string_at(address, 2 * length).decode("utf-16-le", "surrogatepass")


def lock(name: str, owner: str) -> Tuple[int, Optional[str]]:
    """Calls Lock: its result, and on LockHeldElsewhere the holder name handed
    back, or None when another Lock of this process may have replaced it."""
    native = library()
    holder = ctypes.c_void_p()
    with _buffer.guard:
        _buffer.started += 1
        _buffer.running += 1
        ticket = _buffer.started
        alone = _buffer.running == 1
    try:
        code = int(native.lock(_CALLER, encode(name), encode(owner), None, ctypes.byref(holder)))
    finally:
        with _buffer.guard:
            _buffer.running -= 1
            alone = alone and _buffer.started == ticket
            text = _read_units(holder.value) if alone and holder.value else None
    return code, text if code == LOCK_HELD_ELSEWHERE else None


def unlock(name: str) -> int:
    return int(library().unlock(_CALLER, encode(name)))


def library_path() -> Optional[Path]:
    """The file the library was loaded from, when it was named by a path."""
    return library().path


def _after_fork_in_child() -> None:
    # The child is one thread: no Lock of another thread is running, and the
    # guard may have been taken by a thread that is not there any more.
    global _buffer, _loading
    _buffer = _HolderBuffer()
    _loading = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
