"""varno.AsyncLock: the library's lock for asyncio, waiting without blocking the loop."""

from __future__ import annotations

import asyncio
import concurrent.futures
import time
from types import TracebackType
from typing import Any, Callable, Optional, Type, TypeVar

from ._errors import LockHeld, NotHeld
from ._lock import Lock, check_blocking, check_timeout

_T = TypeVar("_T")

# One attempt of the library: how long a task waits for another's turn
# when no timeout is given.
_ATTEMPT_SECONDS = 2.0


class AsyncLock:
    """The named lock ``name`` for coroutines: ``async with varno.AsyncLock(name, timeout=10):``.

    It takes the same arguments as :class:`Lock` and waits as it does, but
    in a thread of its own, so that the event loop runs on meanwhile. A lock
    of the library belongs to the thread that took it, so every AsyncLock
    has one thread, made on its first use, that both takes and gives up its
    lock: a release never comes from another thread than the take.

    Tasks of the process contend as other processes do: one AsyncLock is
    held by one task at a time (another task's ``acquire`` waits its
    timeout for it, then raises :class:`LockHeld` naming this process's
    owner), and two AsyncLocks of one name are two threads, of which only
    one holds the lock. A task cancelled while it waits leaves nothing
    held: a take that completes after the cancellation is given up again,
    in the lock's thread.
    """

    def __init__(
        self,
        name: str,
        owner: Optional[str] = None,
        timeout: Optional[float] = None,
        blocking: bool = True,
        *,
        wait: Optional[float] = None,
    ) -> None:
        self._lock = Lock(name, owner, timeout, blocking, wait=wait)
        self._thread: Optional[concurrent.futures.ThreadPoolExecutor] = None
        # Which task holds it (one at a time); made in the running loop.
        self._turn: Optional[asyncio.Lock] = None

    @property
    def name(self) -> str:
        """The lock name."""
        return self._lock.name

    @property
    def lock(self) -> Lock:
        """The :class:`Lock` this takes and gives up, in its own thread."""
        return self._lock

    @property
    def is_locked(self) -> bool:
        """Whether a task holds this AsyncLock."""
        return self._turn is not None and self._turn.locked()

    def _in_thread(self, call: Callable[..., _T], *arguments: Any) -> "asyncio.Future[_T]":
        if self._thread is None:
            # One worker: every call runs in the same thread, in order.
            self._thread = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix=f"varno-{self.name[:40]}")
        return asyncio.get_running_loop().run_in_executor(self._thread, call, *arguments)

    async def acquire(self, timeout: Optional[float] = None, blocking: Optional[bool] = None) -> AsyncLock:
        """Takes the lock, waiting without blocking the loop, or raises :class:`LockHeld`.

        ``timeout`` and ``blocking`` stand for this call in place of the
        lock's own, as for :meth:`Lock.acquire`. Returns this AsyncLock.
        """
        seconds = self._lock.timeout if timeout is None else check_timeout(timeout)
        if not (self._lock.blocking if blocking is None else check_blocking(blocking)):
            seconds = 0.0
        if self._turn is None:
            self._turn = asyncio.Lock()
        turn = self._turn
        start = time.monotonic()
        if not turn.locked():
            await turn.acquire()  # at once, but for a task just woken to take it
        elif seconds == 0.0:
            raise LockHeld(self.name, self._lock.owner)
        else:
            # Another task's turn: as long as one attempt of the library
            # waits, or the whole timeout.
            budget = _ATTEMPT_SECONDS if seconds is None else (None if seconds < 0 else seconds)
            try:
                await asyncio.wait_for(turn.acquire(), budget)
            except asyncio.TimeoutError:
                raise LockHeld(self.name, self._lock.owner) from None
        try:
            left = seconds if seconds is None or seconds < 0 else max(0.0, seconds - (time.monotonic() - start))
            taking = self._in_thread(self._lock.acquire, left)
            try:
                await asyncio.shield(taking)
            except asyncio.CancelledError:
                # The take runs on in the lock's thread: give up there what
                # it took, once it has.
                taking.add_done_callback(self._give_up_if_taken)
                raise
        except BaseException:
            turn.release()
            raise
        return self

    def _give_up_if_taken(self, taking: "asyncio.Future[Any]") -> None:
        if not taking.cancelled() and taking.exception() is None and self._thread is not None:
            self._thread.submit(self._lock.release)

    async def release(self) -> None:
        """Gives the lock up, in the thread that took it.

        Raises :class:`NotHeld` (a ``RuntimeError``) when no task holds this
        AsyncLock, and :class:`LockError` when the library reports a failure.
        """
        turn = self._turn
        if turn is None or not turn.locked():
            raise NotHeld(self.name)
        try:
            await asyncio.shield(self._in_thread(self._lock.release))
        finally:
            turn.release()

    async def __aenter__(self) -> AsyncLock:
        return await self.acquire()

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        await self.release()

    def close(self) -> None:
        """Ends the lock's thread once its calls are done, while no task holds
        the lock (the thread also ends when the AsyncLock is collected)."""
        if self._thread is not None:
            self._thread.shutdown(wait=False)
            self._thread = None

    def __repr__(self) -> str:
        return f"varno.AsyncLock({self._lock.name!r}, timeout={self._lock.timeout!r})"

