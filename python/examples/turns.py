"""Takes turns at a lock with other copies of itself:

    python3 turns.py OWNER HOLD_SECONDS

tries the lock "varno-example-python" once; when another copy holds it, says
who and waits up to 10 s for its turn; holds the lock for HOLD_SECONDS, then
gives it up.
"""

import sys
import time

import varno

NAME = "varno-example-python"


def hold(owner: str, seconds: float) -> None:
    print(f"{owner}: took the lock; holding it for {seconds:g} s", flush=True)
    time.sleep(seconds)


def main() -> int:
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} OWNER HOLD_SECONDS", file=sys.stderr)
        return 64
    owner, seconds = sys.argv[1], float(sys.argv[2])
    try:
        with varno.Lock(NAME, owner=owner):
            hold(owner, seconds)
    except varno.LockHeld as held:
        print(f"{owner}: the lock is held by {held.holder}; waiting up to 10 s", flush=True)
        with varno.Lock(NAME, owner=owner, wait=10):
            hold(owner, seconds)
    print(f"{owner}: gave the lock up", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
