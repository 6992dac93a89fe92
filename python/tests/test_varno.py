"""The package against the native library: taking and giving up, a second
process told the holder, waiting for a turn, a killed holder, errors, re-entry,
threads and fork, and texts beyond ASCII."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Dict, Optional, Tuple, Type

import pytest
from conftest import StartHolder

import varno
from varno import State, Status


def test_take_and_give_up(name: str) -> None:
    lock = varno.Lock(name, owner="ann")
    with lock as entered:
        assert entered is lock and lock.held
        assert varno.status(name) == Status(State.HELD, "ann")
    assert not lock.held
    assert varno.status(name) == Status(State.FREE)
    assert varno.holder(name) == "ann"  # the record outlives the hold
    with varno.Lock(name, owner="bea"):  # and the lock can be taken again
        assert varno.holder(name) == "bea"


def test_no_record_before_the_first_holder(name: str) -> None:
    assert varno.holder(name) is None
    assert varno.status(name) == Status(State.FREE)


@pytest.mark.parametrize(
    "owner, message, recorded",
    [("ann on host7", "{!r} is held by ann on host7", "ann on host7"), ("", "{!r} is held; no holder is recorded", None)],
    ids=["named", "empty"],
)
def test_a_second_process_is_told_the_holder(
    name: str, owner: str, message: str, recorded: Optional[str], holder_process: StartHolder
) -> None:
    holder_process(name, owner)
    with pytest.raises(varno.LockHeld) as raised:
        varno.Lock(name).acquire()
    assert raised.value.holder == owner
    assert raised.value.code == 1 and raised.value.code_name == "LockHeldElsewhere"
    assert str(raised.value) == message.format(name)
    assert varno.holder(name) == recorded  # a failed attempt records nothing
    assert varno.status(name) == Status(State.HELD, recorded)


def test_wait_takes_over_when_the_holder_leaves(name: str, holder_process: StartHolder) -> None:
    child = holder_process(name, "ann")
    # Longer than one attempt's two seconds: only a wait that keeps trying gets it.
    child.release_after(3)
    with varno.Lock(name, owner="bea", wait=30) as lock:
        assert lock.held and varno.holder(name) == "bea"
    child.expect("released")


def test_entering_waits_as_one_attempt_does(name: str, holder_process: StartHolder) -> None:
    # Entering tries at once first; a lock held elsewhere then has the
    # library's whole wait, and is told the holder at its end.
    child = holder_process(name, "ann")
    started = time.monotonic()
    with pytest.raises(varno.LockHeld) as raised:
        with varno.Lock(name):
            pass
    assert raised.value.holder == "ann" and time.monotonic() - started >= 1.9
    child.release_after(0.5)
    with varno.Lock(name, owner="bea"):
        assert varno.status(name) == Status(State.HELD, "bea")
    child.expect("released")


def test_a_killed_holder_leaves_the_lock_to_the_next_attempt(name: str, holder_process: StartHolder) -> None:
    holder_process(name, "ann").kill()
    with varno.Lock(name, owner="bea"):  # one attempt, no wait=
        assert varno.status(name) == Status(State.HELD, "bea")


@pytest.mark.parametrize(
    "arguments, error, words",
    [
        ((b"bytes",), TypeError, "a lock name must be a str, not bytes"),
        ((None,), TypeError, "a lock name must be a str, not NoneType"),
        (("",), ValueError, "1 to 260 UTF-16 units, not 0"),
        (("x" * 261,), ValueError, "not 261"),
        (("\U0001f512" * 131,), ValueError, "not 262"),  # astral characters count two units
        (("a\0b",), ValueError, "zero character"),
        (("name", 7), TypeError, "an owner name must be a str, not int"),
        (("name", "a\0b"), ValueError, "zero character"),
        # wait=, the older name of timeout=, by keyword (a dict ends the arguments)
        (("name", None, {"wait": -1}), ValueError, "0 or more"),
        (("name", None, {"wait": float("nan")}), ValueError, "0 or more"),
        (("name", None, {"wait": "10"}), TypeError, "wait must be a number"),
        (("name", None, {"wait": True}), TypeError, "wait must be a number"),
        (("name", None, float("nan")), ValueError, "0 or more"),
        (("name", None, -2), ValueError, "or -1 for no end"),
        (("name", None, "10"), TypeError, "timeout must be a number"),
        (("name", None, True), TypeError, "timeout must be a number"),
        (("name", None, None, "yes"), TypeError, "blocking must be True or False"),
        (("name", None, 5, {"wait": 5}), TypeError, "not both"),
    ],
)
def test_bad_arguments_are_refused_before_any_call(
    arguments: Tuple[Any, ...], error: Type[Exception], words: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    def no_call(*_: object) -> None:
        raise AssertionError("the library or the tool was called")

    monkeypatch.setattr(varno._native, "lock", no_call)
    monkeypatch.setattr(varno._native, "acquire", no_call)
    monkeypatch.setattr(varno._tool, "find_tool", no_call)
    keywords = arguments[-1] if isinstance(arguments[-1], dict) else {}
    positional = arguments[:-1] if keywords else arguments
    with pytest.raises(error, match=words):
        varno.Lock(*positional, **keywords)
    if len(arguments) == 1:
        for look in (varno.holder, varno.status):
            with pytest.raises(error, match=words):
                look(*arguments)


def test_names_of_260_units_reach_the_library() -> None:
    # Whether the platform takes them is the library's to say: the package
    # lets them through.
    for longest in ("x" * 260, "\U0001f512" * 130):
        assert varno.Lock(longest).name == longest
    with varno.Lock("x" * 255) as lock:
        assert lock.held


def test_every_lock_takes_its_own_name(name: str) -> None:
    # Lock and owner names are encoded once and remembered: a str of another
    # type whose hash and comparison match a remembered name, a name refused
    # before, and names beyond as many as are remembered still go to the
    # library as their own text.
    class Alike(str):
        def __eq__(self, other: object) -> bool:
            return True

        def __hash__(self) -> int:
            return hash(name)

    with varno.Lock(name, owner=name):
        pass
    alike = Alike(f"{name}-alike")
    with varno.Lock(alike, owner=Alike("bea")) as lock:
        assert lock.name == f"{name}-alike" and lock.owner == "bea"
        assert varno.status(f"{name}-alike") == Status(State.HELD, "bea")
        assert varno.status(name) == Status(State.FREE)
    for _ in range(2):
        with pytest.raises(ValueError, match="zero character"):
            varno.Lock(f"{name}\0refused")
        with pytest.raises(ValueError, match="zero character"):
            varno.Lock(name, owner="a\0b")
    many = [f"{name}-{number}" for number in range(300)]
    for each in many:
        varno.Lock(each)
    for each in (many[0], many[-1]):
        with varno.Lock(each, owner=each):
            assert varno.status(each) == Status(State.HELD, each)


def test_library_errors_carry_the_code_and_its_meaning() -> None:
    # A backslash is refused on every platform (Windows takes only its own
    # Local\ and Global\ prefixes).
    name = "varno-test\\refused"
    with pytest.raises(varno.LockError) as raised:
        varno.Lock(name).acquire()
    assert type(raised.value) is varno.LockError
    assert (raised.value.operation, raised.value.code, raised.value.code_name) == (
        "Lock",
        0x8DC00005,
        "ErrorCreateFailed",
    )
    assert "returned 0x8DC00005 (ErrorCreateFailed): the lock could not be made" in str(raised.value)


def test_release_without_holding(name: str) -> None:
    # Not a quiet no-op: a fault of the program, as for threading.Lock.
    with pytest.raises(varno.NotHeld, match="does not hold it") as raised:
        varno.Lock(name).release()
    assert isinstance(raised.value, RuntimeError) and isinstance(raised.value, varno.VarnoError)
    assert raised.value.name == name
    lock = varno.Lock(name)
    with lock:
        pass
    with pytest.raises(varno.NotHeld):  # once too often
        lock.release()


def test_check_and_fencing_token_speak_of_the_calling_threads_hold(name: str) -> None:
    lock = varno.Lock(name, owner="ann")
    with lock:
        assert lock.check() is True
        assert lock.fencing_token() is None  # a local lock has no token
        seen: Dict[str, Any] = {}

        def other_thread() -> None:
            try:
                lock.check()
            except varno.NotHeld as error:
                seen["error"] = error

        thread = threading.Thread(target=other_thread)
        thread.start()
        thread.join()
        assert "check" in str(seen["error"])
        assert varno.status(name).state is State.HELD  # asking gave nothing up
    for ask in (lock.check, lock.fencing_token):
        with pytest.raises(varno.NotHeld, match="does not hold it"):
            ask()


def test_reentry_and_the_holding_thread(name: str) -> None:
    outer, other = varno.Lock(name, owner="ann"), varno.Lock(name, owner="ann")
    with outer:
        with outer, other:  # the same thread, through this and another Lock of the name
            assert varno.status(name).state is State.HELD
        assert outer.held and other.held
        assert varno.status(name).state is State.HELD  # the inner exits did not give it up

        seen: dict[str, object] = {}

        def another_thread() -> None:
            seen["held"] = outer.held
            try:
                outer.release()
            except RuntimeError as error:
                seen["release"] = error
            try:
                varno.Lock(name, owner="bea").acquire()
            except varno.LockHeld as held:
                seen["holder"] = held.holder

        thread = threading.Thread(target=another_thread)
        thread.start()
        thread.join()
        assert seen["held"] is False
        assert isinstance(seen["release"], RuntimeError)
        assert seen["holder"] == "ann"
    assert not outer.held
    assert varno.status(name) == Status(State.FREE)


def test_the_holder_is_right_while_other_threads_lock(name: str, holder_process: StartHolder) -> None:
    # The library hands the holder back in one buffer that every Lock of the
    # process rewrites: a thread locking its own names all the while must not
    # change what this thread is told.
    holder_process(name, "ann")
    stop = threading.Event()

    def busy() -> None:
        with varno.Lock(f"{name}-busy", owner="not the holder"):
            pass
        while not stop.is_set():
            with varno.Lock(f"{name}-busy", owner="not the holder"):
                pass

    thread = threading.Thread(target=busy)
    thread.start()
    try:
        with pytest.raises(varno.LockHeld) as raised:
            varno.Lock(name).acquire()
    finally:
        stop.set()
        thread.join()
    assert raised.value.holder == "ann"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_a_forked_child_holds_none_of_its_parents_locks(name: str) -> None:
    with varno.Lock(name, owner="ann") as lock:
        child = os.fork()
        if child == 0:
            code = 1
            try:
                if not lock.held:
                    try:
                        lock.release()
                    except RuntimeError:
                        with varno.Lock(f"{name}-child", owner="the child"):  # locks of its own
                            code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert lock.held and varno.status(name) == Status(State.HELD, "ann")
    assert varno.status(name) == Status(State.FREE)


@pytest.mark.parametrize(
    "lock_name, owner",
    [
        ("verrou-\u00e9t\u00e9-\u9501", "Zo\u00eb \u738b"),
        ("astral-\U0001f512-\U00010348", "\U0001d518\U0001f600 owner"),
        ("lone-surrogate", "half \ud83d pair"),
    ],
)
def test_texts_round_trip(name: str, lock_name: str, owner: str, holder_process: StartHolder) -> None:
    lock_name = f"{name}-{lock_name}"
    holder_process(lock_name, owner)
    with pytest.raises(varno.LockHeld) as raised:
        varno.Lock(lock_name).acquire()
    assert raised.value.holder == owner
    # Exact through the tool too: its JSON, not the text it escapes for a terminal.
    assert varno.holder(lock_name) == owner
    assert varno.status(lock_name) == Status(State.HELD, owner)


@pytest.mark.parametrize(
    "owner",
    ["\x1b[31mred\x1b[0m", "line\nbreak", "tab\there \x7f \x85", "rtl \u202e mark"],
    ids=["csi", "newline", "c0-c1", "bidi"],
)
def test_holder_and_status_give_control_characters_exactly(name: str, owner: str, holder_process: StartHolder) -> None:
    holder_process(name, owner)
    assert varno.holder(name) == owner
    assert varno.status(name) == Status(State.HELD, owner)


def test_names_the_tool_cannot_take_are_refused() -> None:
    for look in (varno.holder, varno.status):
        with pytest.raises(ValueError, match="unpaired surrogate"):
            look("half \ud83d pair")


def test_a_name_beginning_with_a_dash_is_looked_at(name: str) -> None:
    dashed = f"-{name}"
    assert varno.status(dashed) == Status(State.FREE) and varno.holder(dashed) is None
    with varno.Lock(dashed, owner="ann"):
        assert varno.status(dashed) == Status(State.HELD, "ann") and varno.holder(dashed) == "ann"


def test_default_owner_is_the_tools(name: str) -> None:
    subprocess.run([varno._tool.find_tool(), "run", name, "--", sys.executable, "-c", ""], check=True)
    by_tool = varno.holder(name)
    with varno.Lock(name):
        by_package = varno.holder(name)
    assert by_package == varno.default_owner()
    assert by_package is not None and by_package.endswith(f" (pid {os.getpid()})")
    assert by_tool is not None and re.sub(r" \(pid \d+\)$", "", by_tool) == re.sub(r" \(pid \d+\)$", "", by_package)


def test_a_thread_that_ends_holding_leaves_the_lock_abandoned(name: str) -> None:
    thread = threading.Thread(target=varno.Lock(name, owner="gone").acquire)
    thread.start()
    thread.join()
    assert varno.status(name) == Status(State.ABANDONED, "gone")
    with varno.Lock(name, owner="next") as lock:  # one attempt takes it
        assert lock.held and varno.status(name) == Status(State.HELD, "next")
    assert varno.status(name) == Status(State.FREE)


def _timed_attempt(lock: varno.Lock, **arguments: Any) -> Tuple[varno.LockHeld, float]:
    start = time.monotonic()
    with pytest.raises(varno.LockHeld) as raised:
        lock.acquire(**arguments)
    return raised.value, time.monotonic() - start


@pytest.mark.parametrize(
    "made, called",
    [
        ({"timeout": 0}, {}),
        ({"blocking": False}, {}),
        ({"timeout": 30, "blocking": False}, {}),
        ({"wait": 0}, {}),
        ({}, {"timeout": 0}),
        ({}, {"blocking": False}),
        ({"timeout": -1}, {"blocking": False}),
    ],
    ids=[
        "timeout=0",
        "blocking=False",
        "timeout-and-nonblocking",
        "wait=0",
        "acquire-timeout=0",
        "acquire-nonblocking",
        "acquire-over-lock",
    ],
)
def test_no_wait_answers_at_once(
    name: str, made: Dict[str, Any], called: Dict[str, Any], holder_process: StartHolder
) -> None:
    holder_process(name, "ann")
    held, seconds = _timed_attempt(varno.Lock(name, **made), **called)
    assert held.holder == "ann" and isinstance(held, TimeoutError)
    assert seconds < 1.0  # one attempt of the library waits two seconds


def test_a_timeout_is_the_whole_wait(name: str, holder_process: StartHolder) -> None:
    holder_process(name, "ann")
    held, seconds = _timed_attempt(varno.Lock(name, timeout=0.4))
    assert 0.38 <= seconds < 1.5 and held.holder == "ann"
    held, seconds = _timed_attempt(varno.Lock(name), timeout=2.5)
    assert 2.45 <= seconds < 4.0  # not two attempts of two seconds each
    held, seconds = _timed_attempt(varno.Lock(name))
    assert seconds >= 1.9  # timeout=None: the library's own wait


def test_timeout_minus_one_waits_until_the_holder_leaves(name: str, holder_process: StartHolder) -> None:
    child = holder_process(name, "ann")
    child.release_after(2.6)
    lock = varno.Lock(name, owner="bea", timeout=-1)
    start = time.monotonic()
    assert lock.acquire()
    assert time.monotonic() - start >= 2.4
    assert lock.is_locked and varno.holder(name) == "bea"
    lock.release()
    assert not lock.is_locked
    child.expect("released")


def test_acquire_returns_true_and_lock_held_is_a_timeout_error(name: str, holder_process: StartHolder) -> None:
    lock = varno.Lock(name, owner="ann")
    assert not lock.is_locked
    taken = lock.acquire(timeout=0)
    assert taken == True and bool(taken) and lock.is_locked  # noqa: E712 (compares as True does)
    assert lock.acquire()  # again, by the holding thread
    lock.release()
    lock.release()
    assert issubclass(varno.LockHeld, TimeoutError) and issubclass(varno.LockHeld, varno.LockError)
    holder_process(name, "bea")
    with pytest.raises(TimeoutError):
        varno.Lock(name, blocking=False).acquire()
    assert varno.Lock(name, wait=3).timeout == 3.0 and varno.Lock(name, wait=3).wait == 3.0


def test_acquire_used_as_a_context_manager_gives_up_its_taking(name: str) -> None:
    lock = varno.Lock(name, owner="ann")
    with lock.acquire(timeout=1) as entered:
        assert entered is lock and lock.is_locked
        assert varno.status(name) == Status(State.HELD, "ann")
        with lock.acquire():  # a second taking, given up at its block's end
            pass
        assert lock.is_locked
    assert not lock.is_locked and varno.status(name) == Status(State.FREE)
    with pytest.raises(KeyError):
        with lock.acquire(timeout=0):
            raise KeyError("inside")
    assert not lock.is_locked and varno.status(name) == Status(State.FREE)


def test_the_default_owner_is_worked_out_once_per_process(name: str, monkeypatch: pytest.MonkeyPatch) -> None:
    varno._lock._after_fork_in_child()  # forget it, as a new process has not worked it out
    looked_up = []
    real = varno._lock.socket.gethostname
    monkeypatch.setattr(varno._lock.socket, "gethostname", lambda: looked_up.append(1) or real())
    for _ in range(3):
        with varno.Lock(name):
            pass
    assert len(looked_up) == 1 and varno.holder(name) == varno.default_owner()
    if hasattr(os, "fork"):
        reader, writer = os.pipe()
        child = os.fork()
        if child == 0:
            os.write(writer, varno.default_owner().encode())
            os._exit(0)
        os.close(writer)
        told = os.read(reader, 1000).decode()
        os.close(reader)
        os.waitpid(child, 0)
        assert told.endswith(f" (pid {child})") and varno.default_owner().endswith(f" (pid {os.getpid()})")


def _loaded_from(environment: Dict[str, str]) -> str:
    """The library path a fresh interpreter loads, with environment as its own."""
    program = "import varno._native as n; n.library(); print(n.library_path())"
    return subprocess.run(
        [sys.executable, "-c", program], env=environment, capture_output=True, text=True, check=True
    ).stdout.strip()


def test_the_library_is_found_by_its_soname_and_beside_the_tool(tmp_path: Path) -> None:
    built = varno._native.library_path()
    assert built is not None
    base = {key: value for key, value in os.environ.items() if key not in ("VARNO_LIBRARY", "LD_LIBRARY_PATH")}
    # An installation: the tool in bin/, the library in lib/<multiarch>/.
    (tmp_path / "bin").mkdir()
    (tmp_path / "lib" / "x86_64-linux-gnu").mkdir(parents=True)
    shutil.copy2(varno._tool.find_tool(), tmp_path / "bin" / "varno")
    os.symlink(built, tmp_path / "lib" / "x86_64-linux-gnu" / "libvarno.so.1")
    beside = _loaded_from({**base, "PATH": f"{tmp_path / 'bin'}:{base.get('PATH', '')}"})
    assert beside == str(tmp_path / "lib" / "x86_64-linux-gnu" / "libvarno.so.1")
    # The system loader's search by the soname (here through LD_LIBRARY_PATH).
    assert _loaded_from({**base, "LD_LIBRARY_PATH": str(built.parent)}) == "None"
    assert _loaded_from({**base, "VARNO_LIBRARY": str(built)}) == str(built)


_MOUNTS = """\
22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw
23 22 0:20 / /run rw,nosuid shared:5 - tmpfs tmpfs rw
24 22 0:30 / /homes rw,relatime shared:9 - nfs4 server:/homes rw
25 22 0:31 / /mnt/my\\040share rw,relatime shared:10 - cifs //server/share rw
26 22 0:32 / /srv/remote rw,relatime shared:11 - fuse.sshfs me@server: rw
27 22 0:33 / /tmp rw,relatime shared:12 - nfs server:/tmp rw
28 22 0:34 / /tmp rw,relatime shared:13 - tmpfs tmpfs rw
"""


@pytest.mark.parametrize(
    "folder, local",
    [
        ("/home/ann/.config", True),
        ("/homesick/.config", True),  # under / (ext4): /homes, remote, is not over it
        ("/run/lock", True),
        ("/tmp/varno", True),  # the tmpfs mounted over the remote /tmp
        ("/homes/ann/.config", False),
        ("/homes", False),
        ("/mnt/my share/locks", False),  # a mount point with a space, written \040
        ("/srv/remote/x", False),  # FUSE: a daemon answers
    ],
)
def test_the_interpreter_is_kept_only_over_local_files(folder: str, local: bool) -> None:
    # A call that keeps the interpreter's lock must not wait on a network:
    # every folder the library works in is looked up among the mounts.
    assert varno._native.on_local_files([folder], _MOUNTS) is local
    assert varno._native.on_local_files(["/run/lock", folder, "/tmp"], _MOUNTS) is local
    assert varno._native.on_local_files([folder], "") is False  # no mount known: not local


@pytest.mark.skipif(os.name == "nt", reason="no attempt that keeps the interpreter's lock on Windows")
@pytest.mark.parametrize("cluster, probes", [("", True), ("not a member list", False)], ids=["local", "cluster"])
def test_only_local_mode_keeps_the_interpreter_for_a_call(name: str, cluster: str, probes: bool) -> None:
    # A call in cluster mode waits on the network, which the other threads
    # must not wait for: the attempt of no wait on entering and the Unlock on
    # leaving keep the interpreter's lock only in local mode, decided as the
    # library reads its settings, at the package's first call (a look before
    # loads the library without calling it), and kept when the setting
    # changes later, as the library keeps it.
    program = (
        "import os, sys, varno\n"
        "from varno import _native\n"
        "name, cluster = sys.argv[1:]\n"
        "varno.status(name)\n"
        "os.environ['VARNO_CLUSTER'] = cluster\n"
        "try:\n"
        "    varno.Lock(name).acquire().lock.release()\n"
        "except varno.LockError as error:\n"
        "    assert cluster and error.code_name == 'ErrorCreateFailed', error\n"
        "os.environ.pop('VARNO_CLUSTER')\n"
        "try:\n"
        "    with varno.Lock(name):\n"
        "        pass\n"
        "except varno.LockError:\n"
        "    assert cluster\n"
        "print(_native.probe_call is not None, _native.probe_call is not _native._decide_then_probe)\n"
        "print(_native.held_unlock_call is not _native.library().unlock)\n"
        "print(_native._folders_on_local_files())\n"
    )
    result = subprocess.run([sys.executable, "-c", program, name, cluster], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    *seen, on_local_files = result.stdout.split()
    probes = probes and on_local_files == "True"  # the test's folders may lie on a network
    assert seen == [str(probes), "True", str(probes)]


def test_a_library_that_cannot_be_loaded_is_named(tmp_path: Path) -> None:
    missing = tmp_path / "no-such-libvarno.so.1"
    program = (
        "import varno\n"
        "try:\n"
        "    varno.Lock('x').acquire()\n"
        "except varno.LibraryNotFound as error:\n"
        "    assert isinstance(error, varno.VarnoError) and isinstance(error, OSError)\n"
        "    print(error.tried[0][0]); print(error)\n"
    )
    environment = {**os.environ, "VARNO_LIBRARY": str(missing)}
    result = subprocess.run([sys.executable, "-c", program], env=environment, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    first, message = result.stdout.splitlines()[:2]
    assert first == str(missing)
    assert str(missing) in message and "build or install it first" in message


@pytest.mark.parametrize("readme", ["README.md", "python/README.md"])
def test_the_readme_python_examples_run_as_written(readme: str, name: str) -> None:
    text = (Path(__file__).resolve().parents[2] / readme).read_text(encoding="utf-8")
    examples = re.findall(r"```python\n(.*?)```", text, re.S)
    assert len(examples) == 2  # the lock, and the lock under asyncio
    for example in examples:
        result = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip()
