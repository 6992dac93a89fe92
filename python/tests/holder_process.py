"""A second process for the tests: takes one lock and holds it as told.

Reads one JSON line {"name": ..., "owner": ...} (JSON carries unpaired
surrogates), takes the lock, prints "taken", then holds it until it reads a
line: "release" gives the lock up, prints "released" and exits;
"release-after SECONDS" does so after that many seconds.
"""

import json
import sys
import time

import varno

request = json.loads(sys.stdin.readline())
lock = varno.Lock(request["name"], owner=request["owner"])
lock.acquire()
print("taken", flush=True)
command = sys.stdin.readline().split()
if command and command[0] == "release-after":
    time.sleep(float(command[1]))
lock.release()
print("released", flush=True)
