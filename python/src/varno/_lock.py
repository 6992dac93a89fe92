"""varno.Lock: the library's lock as a context manager."""

from __future__ import annotations

import math
import os
import socket
import threading
import time
from types import TracebackType
from typing import Dict, Optional, Type

from . import _native, _tool
from ._errors import LockError, LockHeld, VarnoError


def default_owner() -> str:
    """The owner name the varno tool records by default: ``user@host (pid N)``.

    User and host are cut to 100 characters each, so the process id always
    fits the 255 units the library keeps.
    """
    return f"{_user()[:100]}@{socket.gethostname()[:100]} (pid {os.getpid()})"


def _user() -> str:
    if os.name == "nt":
        import ctypes

        size = ctypes.c_uint32(257)
        buffer = ctypes.create_unicode_buffer(size.value)
        if ctypes.windll.advapi32.GetUserNameW(buffer, ctypes.byref(size)):  # type: ignore[attr-defined]
            return buffer.value
        return ""
    import pwd

    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return str(os.geteuid())


class _Held(threading.local):
    """The locks the current thread holds through this package: name -> times taken."""

    def __init__(self) -> None:
        self.levels: Dict[str, int] = {}


_held = _Held()


def _after_fork_in_child() -> None:
    # The library's locks belong to the parent's threads: the child holds none.
    global _held
    _held = _Held()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _check_wait(wait: object) -> Optional[float]:
    if wait is None:
        return None
    if isinstance(wait, bool) or not isinstance(wait, (int, float)):
        raise TypeError(f"wait must be a number of seconds or None, not {type(wait).__name__}")
    if math.isnan(wait) or wait < 0:
        raise ValueError(f"wait must be a number of seconds, 0 or more, not {wait!r}")
    return float(wait)


class Lock:
    """The named lock ``name``, shared by every program of the user that uses the name.

    ``with varno.Lock("nightly-report"):`` takes the lock, recording ``owner``
    (by default ``user@host (pid N)``) as its holder, and gives it up when the
    block ends. When another thread or process holds it, entering raises
    :class:`LockHeld`, whose ``holder`` is the holder's recorded name. One
    attempt waits up to two seconds for the holder to give the lock up; with
    ``wait`` seconds, attempts are made until that time has passed.

    The lock belongs to the thread that took it, as a lock of the library does:
    another thread of the process contends like another process, and only the
    holding thread can release it. That thread may take it again, through this
    or any other ``Lock`` of the same name; the lock is given up when it has
    been released as often as it was taken. A holder whose thread or process
    ends without releasing leaves the lock abandoned, and the next attempt
    anywhere takes it at once.

    After ``os.fork()`` the child holds none of the parent's locks (the parent
    still does): in the child, ``release()`` of a lock taken before the fork
    raises ``RuntimeError``, and so does leaving its ``with`` block.

    Names are 1 to 260 UTF-16 units; owner names over 255 units are cut by
    the library, and the cut name is what is recorded.
    """

    def __init__(self, name: str, owner: Optional[str] = None, wait: Optional[float] = None) -> None:
        self._name = _native.check_lock_name(name)
        self._owner = None if owner is None else _native.check_text(owner, "an owner name")
        self._wait = _check_wait(wait)

    @property
    def name(self) -> str:
        """The lock name."""
        return self._name

    @property
    def owner(self) -> str:
        """The owner name recorded when this thread takes the lock."""
        return self._owner if self._owner is not None else default_owner()

    @property
    def wait(self) -> Optional[float]:
        """Seconds to keep trying, or None for one attempt."""
        return self._wait

    @property
    def held(self) -> bool:
        """Whether the calling thread holds this lock, taken through this package."""
        return _held.levels.get(self._name, 0) > 0

    def acquire(self) -> None:
        """Takes the lock for the calling thread, or raises :class:`LockHeld`.

        Raises :class:`LockError` when the library refuses the lock (for
        example a name the platform cannot take, or too many locks held).
        """
        owner = self.owner
        start = time.monotonic()
        while True:
            code, holder = _native.lock(self._name, owner)
            if code == _native.LOCK_TAKEN:
                levels = _held.levels
                levels[self._name] = levels.get(self._name, 0) + 1
                return
            if code != _native.LOCK_HELD_ELSEWHERE:
                raise LockError("Lock", self._name, code)
            if self._wait is None or time.monotonic() - start >= self._wait:
                raise LockHeld(self._name, holder if holder is not None else _recorded_holder(self._name))

    def release(self) -> None:
        """Gives up one taking of the lock; the last one gives the lock up.

        Raises ``RuntimeError`` when the calling thread does not hold the
        lock, and :class:`LockError` when the library reports a failure.
        """
        levels = _held.levels
        level = levels.get(self._name, 0)
        if level == 0:
            raise RuntimeError(f"cannot release {self._name!r}: the calling thread does not hold it")
        if level > 1:
            levels[self._name] = level - 1
            return
        del levels[self._name]
        code = _native.unlock(self._name)
        if code != _native.UNLOCKED:
            raise LockError("Unlock", self._name, code)

    def __enter__(self) -> Lock:
        self.acquire()
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.release()

    def __repr__(self) -> str:
        return f"varno.Lock({self._name!r}, owner={self._owner!r}, wait={self._wait!r})"


def _recorded_holder(name: str) -> str:
    """The holder as recorded, when another Lock of this process overwrote the
    one the library handed back; empty when it cannot be learned."""
    try:
        return _tool.holder(name) or ""
    except (VarnoError, ValueError, OSError):  # no tool, or a name it cannot pass: unknown
        return ""
