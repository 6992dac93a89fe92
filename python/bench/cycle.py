"""Per-cycle cost of an uncontended lock: ``with varno.Lock(name)`` beside
``with filelock.FileLock(path)``, in one run, as medians of batches.

    python3 python/bench/cycle.py [--quick]

Each row takes and gives up a lock nobody else holds, made once and entered
again (the usual way) or made anew in every cycle; the ratio is the median
of the ratios of batches run one after the other, varno's then filelock's.
A last row is the floor under varno.Lock: the library's two calls as a cycle
makes them (in local mode on POSIX an Acquire of no wait and an Unlock that
keep the interpreter's lock, else Lock and Unlock) called through ctypes
with nothing around them.
"""

from __future__ import annotations

import os
import statistics
import sys
import tempfile
import time
from typing import Callable, Tuple

import filelock

import varno
from varno import _lock, _native


def batch_us(cycle: Callable[[], None], per_batch: int) -> float:
    """One batch's time per cycle, in microseconds."""
    start = time.perf_counter()
    for _ in range(per_batch):
        cycle()
    return (time.perf_counter() - start) / per_batch * 1e6


def side_by_side(
    ours: Callable[[], None], theirs: Callable[[], None], batches: int, per_batch: int
) -> Tuple[float, float, float]:
    """Medians of ours and theirs per cycle, and the median of the batch pairs'
    ratios: the batches alternate, so that a change of the machine's pace (other
    work beside the run) meets both alike."""
    for cycle in (ours, theirs):  # warm: the library loaded, files and handles made
        batch_us(cycle, per_batch)
    pairs = [(batch_us(ours, per_batch), batch_us(theirs, per_batch)) for _ in range(batches)]
    return (
        statistics.median(a for a, _ in pairs),
        statistics.median(b for _, b in pairs),
        statistics.median(a / b for a, b in pairs),
    )


def main() -> int:
    quick = "--quick" in sys.argv[1:]
    batches, per_batch = (11, 2000) if quick else (41, 5000)
    folder = tempfile.mkdtemp(prefix="varno-bench-")
    path = os.path.join(folder, "bench.lock")
    name = f"bench-python-{os.getpid()}"

    reused_varno = varno.Lock(name)
    reused_file = filelock.FileLock(path)

    def varno_reused() -> None:
        with reused_varno:
            pass

    def file_reused() -> None:
        with reused_file:
            pass

    def varno_anew() -> None:
        with varno.Lock(name):
            pass

    def file_anew() -> None:
        with filelock.FileLock(path):
            pass

    native = _native.library()
    encoded_name = reused_varno._encoded_name
    owner = _lock._default_owner()[1]
    reference = _native.holder_reference
    lock, probe, unlock = native.lock, native.probe, native.unlock
    if os.environ.get("VARNO_CLUSTER"):
        probe = None
    elif native.held_unlock is not None:
        unlock = native.held_unlock

    def library_calls() -> None:
        if probe is not None:
            probe(1, encoded_name, owner, None, reference, 0)
        else:
            lock(1, encoded_name, owner, None, reference)
        unlock(1, encoded_name)

    print(f"P1  Python, one uncontended cycle (medians of {batches} alternating batches of {per_batch})")
    print(f"    {'way':<34}{'varno.Lock':>12}{'FileLock':>12}{'ratio':>8}")
    for label, ours, theirs in (
        ("with lock: (one object)", varno_reused, file_reused),
        ("with Lock(name): (made each time)", varno_anew, file_anew),
        ("the library's two calls alone", library_calls, file_reused),
    ):
        ours_us, theirs_us, ratio = side_by_side(ours, theirs, batches, per_batch)
        print(f"    {label:<34}{ours_us:>10.2f}us{theirs_us:>10.2f}us{ratio:>8.2f}")
    os.remove(path)
    os.rmdir(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
