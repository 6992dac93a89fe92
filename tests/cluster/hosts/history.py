"""Contending `varno run` processes on the client hosts, what each saw
(hold intervals, fencing tokens, exit statuses, times), and the checks of
that history against the cluster's own.

Every process runs one command while holding the lock: it writes the token
and the time it started, sleeps, and writes the time it ended. One machine's
clock serves every host, so the intervals of different hosts compare.
"""

import os
import threading
import time

OK, HELD, FAILED, LOST = 0, 1, 70, 75
# The time a process takes to start and its shell to write the time: on top
# of the bounds the library promises.
START_SLACK = 0.3
MARGIN = 0.5  # past a wait, as promised
# A process that ends revokes its lease after its last call, within a
# deadline of its own (a second), so that its places in lines go with it:
# runs are timed to their exit, which includes it.
EXIT_REVOKE = 1.0


class Run:
    def __init__(self, worker, host, number, log):
        self.worker = worker
        self.host = host
        self.number = number
        self.log = log
        self.began = self.ended = None
        self.status = None
        self.err = ""
        self.token = None
        self.held_from = self.held_to = None
        self.paused = False  # the test stopped it: its times say nothing of the library

    def read(self):
        try:
            lines = open(self.log).read().split("\n")
        except OSError:
            return
        for line in lines:
            words = line.split()
            if len(words) == 3 and words[0] == "s":
                self.token = int(words[1]) if words[1].isdigit() else words[1]
                self.held_from = float(words[2])
            elif len(words) == 2 and words[0] == "e":
                self.held_to = float(words[1])

    def holding(self):
        if self.held_from is None:
            self.read()
        return self.held_from is not None and self.ended is None

    def interval(self):
        """The hold, ended when the command wrote so or, ended by the tool,
        when the tool was: the later, to miss no overlap."""
        if self.held_from is None:
            return None
        return self.held_from, self.held_to if self.held_to is not None else self.ended

    def describe(self):
        return "%s run %d on %s: status %s, %.2f s, token %s, held %s%s" % (
            self.worker, self.number, self.host.name, self.status, (self.ended or 0) - (self.began or 0), self.token,
            "%.3f-%.3f" % self.interval() if self.interval() else "never", (" [" + self.err.strip()[-200:] + "]")
            if self.err.strip() else "")


class Worker(threading.Thread):
    def __init__(self, name, host, tool, env, lock, wait, hold, folder):
        super().__init__(daemon=True)
        self.name_ = name
        self.host = host
        self.tool = tool
        self.env = env
        self.lock = lock
        self.wait = wait
        self.hold = hold
        self.folder = folder
        self.stop = threading.Event()
        self.runs = []
        self.current = None  # (Run, Popen)
        self.guard = threading.Lock()

    def run(self):
        number = 0
        while not self.stop.is_set():
            number += 1
            log = os.path.join(self.folder, "%s-%d.hold" % (self.name_, number))
            err = os.path.join(self.folder, "%s-%d.err" % (self.name_, number))
            command = ('echo "s $VARNO_FENCING_TOKEN $(date +%%s.%%N)" >%s; sleep %s; echo "e $(date +%%s.%%N)" >>%s'
                       % (log, self.hold, log))
            entry = Run(self.name_, self.host, number, log)
            entry.began = time.time()
            process = self.host.spawn([self.tool, "run", self.lock, "--owner", "%s/%d" % (self.name_, number),
                                       "--wait", str(self.wait), "--", "sh", "-c", command], err, env=self.env)
            with self.guard:
                self.current = (entry, process)
            status = process.wait()
            entry.ended = time.time()
            entry.status = status
            try:
                entry.err = open(err).read()
            except OSError:
                pass
            entry.read()
            with self.guard:
                self.current = None
                self.runs.append(entry)
            # A little apart, as jobs started by a scheduler would be.
            time.sleep(0.05)

    def holding_now(self):
        with self.guard:
            if self.current is not None and self.current[0].holding():
                return self.current
        return None


def folder_key(prefix, lock):
    return prefix + "lock/" + lock + "/"


def first_in_line(events, folder):
    """The create revisions of every key that was first in the lock's line
    (the oldest live key of its folder) after some revision."""
    live = {}
    firsts = set()
    by_revision = {}
    for event in events:
        if event["key"].startswith(folder):
            by_revision.setdefault(event["mod"], []).append(event)
    for revision in sorted(by_revision):
        for event in by_revision[revision]:
            if event["type"] == "DELETE":
                live.pop(event["key"], None)
            else:
                live[event["key"]] = event["create"]
        if live:
            firsts.add(min(live.values()))
    return firsts


def check(runs, events, folder, wait, stale_allowed=False, failures_allowed=True):
    """The problems of a history, each a line; none when it is sound.

    stale_allowed: the scenario paused or cut a holder, which may then have
    held on past its lease; it must have been told (exit 75).
    failures_allowed: exit 70 (and 1) may come, but only once the whole wait
    was tried."""
    problems = []
    for run in runs:
        elapsed = run.ended - run.began
        if run.status is None or run.status < 0 or run.status >= 128 or run.status not in (OK, HELD, FAILED, LOST):
            problems.append("died or failed oddly: " + run.describe())
            continue
        if run.status == LOST and not stale_allowed:
            problems.append("lost a lock with no pause or cut: " + run.describe())
        if run.status in (HELD, FAILED):
            if not failures_allowed and run.status == FAILED:
                problems.append("failed on a healthy cluster: " + run.describe())
            elif elapsed < wait - 0.05:
                problems.append("gave up before its wait: " + run.describe())
        if run.status in (OK, LOST) and run.held_from is None and run.status == OK:
            problems.append("exited 0 without running its command: " + run.describe())
        if run.paused:
            continue
        if run.held_from is None:
            if elapsed > wait + MARGIN + START_SLACK + EXIT_REVOKE:
                problems.append("took longer than its wait: " + run.describe())
        else:
            if run.held_from - run.began > wait + MARGIN + START_SLACK:
                problems.append("took the lock after its wait: " + run.describe())
            if run.held_to is not None and run.ended - run.held_to > 2 + MARGIN + START_SLACK + EXIT_REVOKE:
                problems.append("took longer than one call to give the lock up: " + run.describe())
    holds = sorted((r for r in runs if r.interval() is not None), key=lambda r: r.interval()[0])
    for i, a in enumerate(holds):
        for b in holds[i + 1:]:
            if b.interval()[0] >= a.interval()[1]:
                continue
            if a.status == LOST or b.status == LOST:
                continue
            problems.append("two holders at once, neither told: %s | %s" % (a.describe(), b.describe()))
    firsts = first_in_line(events, folder)
    previous = None
    for run in holds:
        if not isinstance(run.token, int):
            problems.append("no fencing token: " + run.describe())
            continue
        if run.token not in firsts:
            problems.append("token of no key first in line: " + run.describe())
        if previous is not None and run.token <= previous.token:
            problems.append("token not above the one before: %s after %s" % (run.describe(), previous.describe()))
        previous = run
    return problems


def summary(runs):
    counts = {}
    for run in runs:
        counts[run.status] = counts.get(run.status, 0) + 1
    holds = [r for r in runs if r.interval() is not None]
    waits = sorted(r.held_from - r.began for r in holds if not r.paused)
    longest = max((r.ended - r.began for r in runs if not r.paused), default=0)
    return "%d runs, %d holds, exits %s, longest run %.2f s, median wait for the lock %.2f s" % (
        len(runs), len(holds), ", ".join("%s: %d" % (k, v) for k, v in sorted(counts.items(), key=str)),
        longest, waits[len(waits) // 2] if waits else 0)
