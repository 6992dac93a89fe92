"""Named locks shared by the programs of one user, telling a contender who holds the lock.

    import varno

    try:
        with varno.Lock("nightly-report", timeout=60):
            make_report()
    except varno.LockHeld as held:  # a TimeoutError
        print(f"the report is being made by {held.holder}")

    async with varno.AsyncLock("nightly-report", timeout=60):  # the loop runs on while it waits
        await make_report_async()

The package calls the varno library (``libvarno.so.1``, or ``VARNO.dll`` on
Windows) through ctypes. It loads, on first use, the file named by the
``VARNO_LIBRARY`` environment variable, else one placed inside the package,
else the one the system's loader finds by its soname, else the one beside
the ``varno`` tool on ``PATH``.
"""

from ._async import AsyncLock
from ._errors import LibraryNotFound, LockError, LockHeld, NotHeld, ToolError, VarnoError
from ._lock import Acquired, Lock, default_owner
from ._tool import State, Status, holder, status

__version__ = "1.0.0"

__all__ = [
    "Acquired",
    "AsyncLock",
    "LibraryNotFound",
    "Lock",
    "LockError",
    "LockHeld",
    "NotHeld",
    "State",
    "Status",
    "ToolError",
    "VarnoError",
    "default_owner",
    "holder",
    "status",
]
