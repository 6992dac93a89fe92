"""varno.Lock: the library's lock as a context manager."""

from __future__ import annotations

import math
import os
import socket
import time
from types import TracebackType
from typing import Callable, Optional, Tuple, Type

from . import _native
from ._tool import holder as _tool_holder
from ._errors import LockError, LockHeld, NotHeld, VarnoError


def default_owner() -> str:
    """The owner name the varno tool records by default: ``user@host (pid N)``.

    User and host are cut to 100 characters each, so the process id always
    fits the 255 units the library keeps. Worked out once per process (again
    in the child of a fork, which has a pid of its own).
    """
    return _default_owner()[0]


# (the default owner, encoded), or None until first asked for in this process;
# and the encoded part alone, for the fast paths.
_owner_cache: Optional[Tuple[str, bytes]] = None
_owner_bytes: Optional[bytes] = None


def _default_owner() -> Tuple[str, bytes]:
    global _owner_cache, _owner_bytes
    cached = _owner_cache
    if cached is None:
        text = f"{_user()[:100]}@{socket.gethostname()[:100]} (pid {os.getpid()})"
        cached = _owner_cache = (text, _native.encode(text))
        _owner_bytes = cached[1]
    return cached


def _user() -> str:
    if os.name == "nt":
        import ctypes

        size = ctypes.c_uint32(257)
        buffer = ctypes.create_unicode_buffer(size.value)
        # windll exists only on Windows.
        if getattr(ctypes, "windll").advapi32.GetUserNameW(buffer, ctypes.byref(size)):
            return buffer.value
        return ""
    import pwd

    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return str(os.geteuid())


# The calling thread's state (_native resets it in a child of fork, which
# holds none of its parent's locks), and the bookkeeping of the calls in
# flight, which _native keeps and the fast paths below use as it does.
_thread = _native.thread
_in_flight = _native.calls_in_flight
_tickets = _native.call_tickets
_holder_reference = _native.holder_reference
_encoded_names = _native.encoded_names


# The library's attempt of no wait and the Unlock at the end of a with block,
# as _native decides them at the package's first call (probe_call,
# held_unlock_call), kept here where the fast paths reach them at least cost.
def _first_probe(*arguments: object) -> int:
    _take_calls()
    return _native.LOCK_HELD_ELSEWHERE if _probe is None else _probe(*arguments)


def _first_held_unlock(*arguments: object) -> int:
    _take_calls()
    return _held_unlock(*arguments)


def _take_calls() -> None:
    global _probe, _held_unlock
    _native.first_call()
    _probe, _held_unlock = _native.probe_call, _native.held_unlock_call


_probe: Optional[Callable[..., int]] = _first_probe
_held_unlock: Callable[..., int] = _first_held_unlock


def _after_fork_in_child() -> None:
    # Its pid, in the default owner, is the child's own.
    global _owner_cache, _owner_bytes
    _owner_cache = _owner_bytes = None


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


def check_timeout(timeout: object) -> Optional[float]:
    """None (one attempt with the library's wait), -1.0 (no end), or seconds."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    if math.isnan(timeout) or (timeout < 0 and timeout != -1):
        raise ValueError(f"timeout must be a number of seconds, 0 or more, or -1 for no end, not {timeout!r}")
    return float(timeout)


def check_blocking(blocking: object) -> bool:
    if not isinstance(blocking, bool):
        raise TypeError(f"blocking must be True or False, not {type(blocking).__name__}")
    return blocking


# The longest attempt: a KeyboardInterrupt is seen between attempts, as the
# library's call cannot be interrupted.
_ATTEMPT_SECONDS = _native.LOCK_WAIT_MS / 1000.0


class Lock:
    """The named lock ``name``, shared by every program of the user that uses the name.

    ``with varno.Lock("nightly-report"):`` takes the lock, recording ``owner``
    (by default ``user@host (pid N)``) as its holder, and gives it up when the
    block ends. When another thread or process holds it, entering raises
    :class:`LockHeld`, whose ``holder`` is the holder's recorded name.

    How long to wait for the holder to give the lock up: ``timeout=None``
    (the default) is one attempt that waits as the library's ``Lock`` does,
    up to two seconds; ``timeout=0`` or ``blocking=False`` answers at once;
    ``timeout=-1`` waits for as long as the lock is held; any other number is
    the seconds to wait in all. ``wait=`` is the older name of ``timeout=``
    (0 or more). ``acquire()`` takes the same two for one call.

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

    # Fixed attributes: a Lock made for one with block is made faster.
    __slots__ = ("_name", "_encoded_name", "_owner", "_encoded_owner", "_timeout", "_blocking", "_once")

    def __init__(
        self,
        name: str,
        owner: Optional[str] = None,
        timeout: Optional[float] = None,
        blocking: bool = True,
        *,
        wait: Optional[float] = None,
    ) -> None:
        # The usual Lock, of a name used before and no other argument, made
        # with as little as can be: one look-up for the name's encoding.
        encoded = _encoded_names.get(name) if type(name) is str else None
        if encoded is None:
            name, encoded = _native.encode_lock_name(name)
        self._name = name
        self._encoded_name = encoded
        if owner is None and timeout is None and wait is None and blocking is True:
            self._owner = self._encoded_owner = self._timeout = None
            self._blocking = self._once = True
            return
        if owner is None:
            self._owner = self._encoded_owner = None
        else:
            self._owner, self._encoded_owner = _native.encode_owner(owner)
        self._timeout = None if timeout is None else check_timeout(timeout)
        if wait is not None:
            if timeout is not None:
                raise TypeError("give timeout or its older name wait, not both")
            self._timeout = _check_wait(wait)
        self._blocking = blocking is True or check_blocking(blocking)
        # Entering makes one attempt with the library's own wait.
        self._once = self._timeout is None and self._blocking

    @property
    def name(self) -> str:
        """The lock name."""
        return self._name

    @property
    def owner(self) -> str:
        """The owner name recorded when this thread takes the lock."""
        return self._owner if self._owner is not None else default_owner()

    @property
    def timeout(self) -> Optional[float]:
        """Seconds to wait in all, -1.0 for no end, or None for one attempt with the library's wait."""
        return self._timeout

    @property
    def wait(self) -> Optional[float]:
        """The older name of :attr:`timeout`."""
        return self._timeout

    @property
    def blocking(self) -> bool:
        """False: answer at once, whatever the timeout."""
        return self._blocking

    @property
    def held(self) -> bool:
        """Whether the calling thread holds this lock, taken through this package."""
        return _thread.levels.get(self._name, 0) > 0

    @property
    def is_locked(self) -> bool:
        """Whether the calling thread holds this lock (the same as :attr:`held`)."""
        return _thread.levels.get(self._name, 0) > 0

    def check(self) -> bool:
        """Whether the lock the calling thread took is still held: False once
        it is lost (in cluster mode its lease ran out or its key was taken
        out, and another may hold it now; ``release()`` still ends it). In
        cluster mode the cluster is asked. Raises :class:`NotHeld` when the
        calling thread does not hold it, :class:`LockError` when the cluster
        did not answer.
        """
        if _thread.levels.get(self._name, 0) == 0:
            raise NotHeld(self._name, "check")
        code = _native.check(self._encoded_name)
        if code == _native.LOCK_HELD:
            return True
        if code == _native.ERROR_LOCK_LOST:
            return False
        if code == _native.ERROR_NOT_HELD:
            raise NotHeld(self._name, "check")
        raise LockError("Check", self._name, code)

    def fencing_token(self) -> Optional[int]:
        """The fencing token of the calling thread's hold, a number that each
        new holder of the name gets larger than any before, for a resource to
        refuse a holder that lost the lock unknowing; None for a local lock,
        which has none. Raises :class:`NotHeld` when the calling thread does
        not hold the lock, :class:`LockError` (``ErrorLockLost``) once it is
        lost.
        """
        if _thread.levels.get(self._name, 0) == 0:
            raise NotHeld(self._name, "fence")
        code, token = _native.fence(self._encoded_name)
        if code == _native.LOCK_HELD:
            return token
        if code == _native.ERROR_NO_TOKEN:
            return None
        if code == _native.ERROR_NOT_HELD:
            raise NotHeld(self._name, "fence")
        raise LockError("Fence", self._name, code)

    def acquire(self, timeout: Optional[float] = None, blocking: Optional[bool] = None) -> Acquired:
        """Takes the lock for the calling thread, or raises :class:`LockHeld`.

        Returns an :class:`Acquired`, which is true (``== True``) and, used
        as a context manager, gives up this taking at the end of the block:
        ``with lock.acquire(timeout=1):``. ``timeout`` and ``blocking``,
        when given, stand for this call in place of the lock's own. Raises
        :class:`LockError` when the library refuses the lock (for example a
        name the platform cannot take, or too many locks held).
        """
        seconds = self._timeout if timeout is None else check_timeout(timeout)
        if not (self._blocking if blocking is None else check_blocking(blocking)):
            seconds = 0.0
        owner = self._encoded_owner
        if owner is None:
            owner = (_owner_cache or _default_owner())[1]
        if seconds is None:
            code, holder = _native.acquire(self._encoded_name, owner, _native.LOCK_WAIT_MS)
        else:
            code, holder = self._attempts(owner, seconds)
        if code == _native.LOCK_TAKEN:
            levels = _thread.levels
            levels[self._name] = levels.get(self._name, 0) + 1
            return Acquired(self)
        raise self._refusal(code, holder)

    def _refusal(self, code: int, holder: Optional[str]) -> LockError:
        if code != _native.LOCK_HELD_ELSEWHERE:
            return LockError("Lock", self._name, code)
        return LockHeld(self._name, holder if holder is not None else _recorded_holder(self._name))

    def _attempts(self, owner: bytes, seconds: float) -> Tuple[int, Optional[str]]:
        """Attempts whose waits, each at most two seconds, add up to seconds
        (no end for -1): the last attempt's result and holder."""
        end = None if seconds < 0 else time.monotonic() + seconds
        while True:
            left = _ATTEMPT_SECONDS if end is None else min(end - time.monotonic(), _ATTEMPT_SECONDS)
            code, holder = _native.acquire(self._encoded_name, owner, max(0, round(left * 1000)))
            if code != _native.LOCK_HELD_ELSEWHERE or (end is not None and time.monotonic() >= end - 0.0005):
                return code, holder

    def release(self) -> None:
        """Gives up one taking of the lock; the last one gives the lock up.

        Raises :class:`NotHeld` (a ``RuntimeError``) when the calling thread
        does not hold the lock, as ``threading.Lock`` does, rather than
        doing nothing: it is another thread's lock, or one released once
        too often. Raises :class:`LockError` when the library reports a
        failure.
        """
        levels = _thread.levels
        level = levels.get(self._name, 0)
        if level == 0:
            raise NotHeld(self._name)
        if level > 1:
            levels[self._name] = level - 1
            return
        del levels[self._name]
        code = _native.unlock_encoded(self._encoded_name)
        if code != _native.UNLOCKED:
            raise LockError("Unlock", self._name, code)

    def __enter__(self) -> Lock:
        # The common case, one attempt with the library's own wait, written
        # out: a cycle costs little more than the library's two calls. The
        # probe is an attempt of no wait (see _native.probe_call); it is in
        # flight as any call is, but reads nothing the library hands back.
        if not self._once:
            self.acquire()
            return self
        owner = self._encoded_owner or _owner_bytes or _default_owner()[1]
        probe = _probe
        if probe is not None:
            in_flight = _in_flight
            in_flight.append(None)
            next(_tickets)
            try:
                code: int = probe(1, self._encoded_name, owner, None, _holder_reference, 0)
            finally:
                in_flight.pop()
            if not code:
                levels = _thread.levels
                name = self._name
                levels[name] = levels.get(name, 0) + 1
                return self
        self._take_once(owner)
        return self

    def _take_once(self, owner: bytes) -> None:
        """One attempt with the library's own wait, or the error it ends in."""
        in_flight = _in_flight
        in_flight.append(None)
        ticket = next(_tickets)
        alone = len(in_flight) == 1
        try:
            code: int = _native.lock_call(1, self._encoded_name, owner, None, _holder_reference)
        finally:
            in_flight.pop()
        if code:
            held = _native.handed_back(alone, ticket) if code == _native.LOCK_HELD_ELSEWHERE else None
            raise self._refusal(code, held)
        levels = _thread.levels
        name = self._name
        levels[name] = levels.get(name, 0) + 1

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        # release() written out: one look-up of the thread's count.
        levels = _thread.levels
        name = self._name
        level = levels.pop(name, 0)
        if level != 1:
            if level == 0:
                raise NotHeld(name)
            levels[name] = level - 1
            return
        code: int = _held_unlock(1, self._encoded_name)
        if code:
            raise LockError("Unlock", name, code)

    def __repr__(self) -> str:
        return (
            f"varno.Lock({self._name!r}, owner={self._owner!r}, timeout={self._timeout!r}, blocking={self._blocking!r})"
        )


class Acquired:
    """What :meth:`Lock.acquire` returns: true, and a context manager.

    ``if lock.acquire(timeout=0):`` reads as with ``threading.Lock``; it
    compares equal to ``True``. ``with lock.acquire(timeout=1):`` holds the
    lock for the block: entering gives the :class:`Lock` (already taken),
    leaving gives up the taking that ``acquire()`` made.
    """

    __slots__ = ("lock",)

    def __init__(self, lock: Lock) -> None:
        self.lock = lock

    def __bool__(self) -> bool:
        return True

    def __eq__(self, other: object) -> bool:
        return other is True or (isinstance(other, Acquired) and other.lock is self.lock)

    def __hash__(self) -> int:
        return hash(True)

    def __enter__(self) -> Lock:
        return self.lock

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.lock.release()

    def __repr__(self) -> str:
        return f"<varno.Acquired {self.lock.name!r}>"


def _recorded_holder(name: str) -> str:
    """The holder as recorded, when another Lock of this process overwrote the
    one the library handed back; empty when it cannot be learned."""
    try:
        return _tool_holder(name) or ""
    except (VarnoError, ValueError, OSError):  # no tool, or a name it cannot pass: unknown
        return ""
