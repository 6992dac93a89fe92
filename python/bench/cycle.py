"""Per-cycle cost of an uncontended lock: ``with varno.Lock(name)`` beside
``with filelock.FileLock(path)``, in one run, as medians of batches.

    python3 python/bench/cycle.py [--quick]

Each row takes and gives up a lock nobody else holds, made once and entered
again (the usual way) or made anew in every cycle; the ratio column divides
by filelock's figure for the same way.
"""

from __future__ import annotations

import os
import statistics
import sys
import tempfile
import time
from typing import Callable, Dict, List

import filelock

import varno


def per_cycle_us(cycle: Callable[[], None], batches: int, per_batch: int) -> float:
    """The median over batches of one cycle's time, in microseconds."""
    for _ in range(per_batch):  # warm: the library loaded, files and handles made
        cycle()
    figures: List[float] = []
    for _ in range(batches):
        start = time.perf_counter()
        for _ in range(per_batch):
            cycle()
        figures.append((time.perf_counter() - start) / per_batch * 1e6)
    return statistics.median(figures)


def main() -> int:
    quick = "--quick" in sys.argv[1:]
    batches, per_batch = (5, 2000) if quick else (15, 10000)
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

    # Interleaved, so that a change of the machine's pace meets both alike.
    rows: Dict[str, List[float]] = {"reused": [], "anew": []}
    for _ in range(3):
        rows["reused"].append(per_cycle_us(varno_reused, batches, per_batch))
        rows["reused"].append(per_cycle_us(file_reused, batches, per_batch))
        rows["anew"].append(per_cycle_us(varno_anew, batches, per_batch))
        rows["anew"].append(per_cycle_us(file_anew, batches, per_batch))

    print(f"P1  Python, one uncontended cycle (median of {batches} batches of {per_batch}, best of 3 rounds)")
    print(f"    {'way':<34}{'varno.Lock':>12}{'FileLock':>12}{'ratio':>8}")
    for way, label in (("reused", "with lock: (one object)"), ("anew", "with Lock(name): (made each time)")):
        ours = min(rows[way][0::2])
        theirs = min(rows[way][1::2])
        print(f"    {label:<34}{ours:>10.2f}us{theirs:>10.2f}us{ours / theirs:>8.2f}")
    os.remove(path)
    os.rmdir(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
