"""varno.AsyncLock under asyncio: many cycles with other tasks running, all
released from the thread that took them; a wait that leaves the loop
running; tasks of one AsyncLock excluding each other; a cancelled wait that
leaves nothing held."""

from __future__ import annotations

import asyncio
import threading
import time
from typing import List, Set

import pytest
from conftest import StartHolder

import varno
from varno import State, Status


def test_cycles_release_from_the_thread_that_took(name: str) -> None:
    # Through a shared executor, releases came from whichever thread was
    # free, which the library refuses (most of 40 raised RuntimeError).
    threads: Set[int] = set()
    real = varno.Lock.release

    def release(lock: varno.Lock) -> None:
        threads.add(threading.get_ident())
        real(lock)

    async def cycles() -> int:
        lock = varno.AsyncLock(name, owner="ann", timeout=5)

        async def busy() -> None:  # other work of the loop's, using the default executor
            for _ in range(40):
                await asyncio.get_running_loop().run_in_executor(None, time.sleep, 0.001)

        other = asyncio.ensure_future(busy())
        done = 0
        for _ in range(40):
            async with lock:
                assert varno.status(name) == Status(State.HELD, "ann")
                await asyncio.sleep(0)
            done += 1
        await other
        lock.close()
        return done

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(varno.Lock, "release", release)
        assert asyncio.run(cycles()) == 40
    assert len(threads) == 1 and threading.get_ident() not in threads
    assert varno.status(name) == Status(State.FREE)


def test_a_wait_leaves_the_loop_running(name: str, holder_process: StartHolder) -> None:
    child = holder_process(name, "ann")
    child.release_after(1.0)

    async def wait() -> List[float]:
        ticks: List[float] = []
        stop = asyncio.Event()

        async def tick() -> None:
            while not stop.is_set():
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        ticker = asyncio.ensure_future(tick())
        async with varno.AsyncLock(name, owner="bea", timeout=30):
            assert varno.holder(name) == "bea"
        stop.set()
        await ticker
        return ticks

    ticks = asyncio.run(wait())
    # The holder kept it about a second, during which the loop ran on.
    assert len(ticks) >= 20 and ticks[-1] - ticks[0] >= 0.8
    child.expect("released")


def test_tasks_of_one_async_lock_take_turns(name: str) -> None:
    async def turns() -> List[str]:
        lock = varno.AsyncLock(name, owner="ann", timeout=10)
        order: List[str] = []

        async def task(label: str) -> None:
            async with lock:
                order.append(f"{label} in")
                await asyncio.sleep(0.05)
                order.append(f"{label} out")

        await asyncio.gather(task("a"), task("b"), task("c"))
        async with lock:
            with pytest.raises(varno.LockHeld) as held:  # held by another task: no wait answers at once
                await lock.acquire(timeout=0)
            assert held.value.holder == "ann"
            with pytest.raises(varno.LockHeld):  # or waits its time
                await lock.acquire(timeout=0.2)
        assert await lock.acquire(timeout=0) is lock  # free: no wait takes it
        await lock.release()
        return order

    order = asyncio.run(turns())
    assert [step.split()[1] for step in order] == ["in", "out"] * 3
    assert varno.status(name) == Status(State.FREE)


def test_a_cancelled_wait_leaves_nothing_held(name: str, holder_process: StartHolder) -> None:
    child = holder_process(name, "ann")

    async def cancel() -> None:
        lock = varno.AsyncLock(name, owner="bea", timeout=30)
        waiting = asyncio.ensure_future(lock.acquire())
        await asyncio.sleep(0.3)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        # The holder leaves while the take still runs in the lock's thread,
        # which then takes it and gives it up again.
        child.release_after(0)
        child.expect("released")
        for _ in range(100):
            if varno.status(name).state is State.FREE and varno.holder(name) == "bea":
                break
            await asyncio.sleep(0.05)
        assert not lock.is_locked
        with pytest.raises(varno.NotHeld):
            await lock.release()
        lock.close()

    asyncio.run(cancel())
    assert varno.status(name) == Status(State.FREE)
    assert varno.holder(name) == "bea"
