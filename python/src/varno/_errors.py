"""The exceptions of the package, and what the library's result codes mean."""

from __future__ import annotations

from typing import Dict, List, Optional, Tuple

# Result codes of the library: (name, meaning).
RESULTS: Dict[int, Tuple[str, str]] = {
    0x00000000: ("LockTaken", "the calling thread holds the lock"),
    0x00000001: ("LockHeldElsewhere", "another thread holds the lock"),
    0x8DC00002: ("ErrorNoCaller", "no caller was given"),
    0x8DC00005: (
        "ErrorCreateFailed",
        "the lock could not be made or kept: a bad lock name, a name used by another kind of object, "
        "too many locks held, or a refused namespace",
    ),
    0x8DC00011: ("ErrorStillHeld", "another thread holds the lock"),
    0x8DC00012: ("ErrorAbandoned", "the holder's thread ended without unlocking; the lock is now free"),
    0x8DC00013: ("ErrorNotHeld", "the calling thread does not hold the lock"),
    0x8DC00014: ("ErrorLockLost", "the lock was lost (its lease ended or its key was taken out); another may hold it now"),
    0x8DC00015: ("ErrorNoToken", "the lock is held, but local locks have no fencing token (cluster mode only)"),
    0x8DC00016: ("ErrorNotKnown", "whether the lock is still held is not known: the cluster did not answer"),
}


def describe(code: int) -> Tuple[str, str]:
    """The name and meaning of a result code."""
    return RESULTS.get(code, ("unknown result", "a result this package does not know"))


class VarnoError(Exception):
    """Base of the exceptions that report what the lock service said."""


class LockError(VarnoError):
    """The library returned a result other than success.

    ``code`` is the result code, ``code_name`` its name in the library's
    header (``ErrorCreateFailed``, ...), ``meaning`` what it means,
    ``operation`` ``"Lock"`` or ``"Unlock"`` and ``name`` the lock name.
    """

    def __init__(self, operation: str, name: str, code: int, message: Optional[str] = None) -> None:
        self.operation = operation
        self.name = name
        self.code = code
        self.code_name, self.meaning = describe(code)
        if message is None:
            message = f"{operation}({name!r}) returned 0x{code:08X} ({self.code_name}): {self.meaning}"
        super().__init__(message)


class LockHeld(LockError, TimeoutError):
    """Another thread, usually of another process, holds the lock.

    ``holder`` is the holder's recorded owner name, ``""`` when none is
    recorded; the message says it: ``'NAME' is held by HOLDER``. It is a
    ``TimeoutError``, as the lock modules of Python raise when the wait for
    a lock ends without it.
    """

    def __init__(self, name: str, holder: str) -> None:
        self.holder = holder
        message = f"{name!r} is held by {holder}" if holder else f"{name!r} is held; no holder is recorded"
        super().__init__("Lock", name, 0x00000001, message)


class LibraryNotFound(VarnoError, OSError):
    """The varno library could not be loaded.

    ``tried`` lists what was tried, in order, each as ``(what, why)``: the
    file or soname given to the loader and the loader's error. Build or
    install the library first (``cmake --workflow --preset linux``, or the
    ``libvarno1`` package), or name it by ``VARNO_LIBRARY``.
    """

    def __init__(self, tried: List[Tuple[str, str]]) -> None:
        self.tried = tried
        places = "; ".join(f"{what}: {why}" for what, why in tried)
        super().__init__(
            f"cannot load the varno library (tried {places}); build or install it first, "
            "or set VARNO_LIBRARY to the path of libvarno.so.1 or VARNO.dll"
        )


class NotHeld(VarnoError, RuntimeError):
    """``release()`` (or ``check()``, ``fencing_token()``) of a lock that the calling thread does not hold.

    A ``RuntimeError``, as ``threading.Lock().release()`` raises for a lock
    that is not held: giving up a lock one does not hold is a fault in the
    program (another thread's lock, or one released once too often), which
    a quiet no-op would hide. ``name`` is the lock name.
    """

    def __init__(self, name: str, doing: str = "release") -> None:
        self.name = name
        super().__init__(f"cannot {doing} {name!r}: the calling thread does not hold it")


class ToolError(VarnoError):
    """The ``varno`` tool, which ``holder()`` and ``status()`` run, could not answer.

    ``status`` is its exit status (``None`` when it could not be started) and
    ``stderr`` what it wrote there.
    """

    def __init__(self, message: str, status: Optional[int] = None, stderr: str = "") -> None:
        self.status = status
        self.stderr = stderr
        super().__init__(message)
