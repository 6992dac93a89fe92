"""Every test session gets folders of its own for the lock namespace and the
holder record, so the user's own locks and record are never touched; the
processes the tests start inherit them."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import threading
from pathlib import Path
from typing import Callable, Iterator, Optional

import pytest

from varno import _native

HOLDER_PROCESS = Path(__file__).with_name("holder_process.py")
# Bounds a wait for a child's answer; the longest legitimate one is a lock's two-second attempt.
ANSWER_SECONDS = 30


@pytest.fixture(scope="session", autouse=True)
def private_folders(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Path]:
    assert _native._library is None, "the library was loaded before the test folders were set"
    root = tmp_path_factory.mktemp("varno")
    folders = (("XDG_RUNTIME_DIR", "run"), ("VARNO_NAMESPACE", "locks"), ("XDG_CONFIG_HOME", "config"), ("HOME", "home"))
    saved = {key: os.environ.get(key) for key, _ in folders}
    for key, folder in folders:
        (root / folder).mkdir(mode=0o700)
        os.environ[key] = str(root / folder)
    yield root
    for key, value in saved.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


@pytest.fixture
def name(request: pytest.FixtureRequest) -> str:
    """A lock name of this test's own (pytest writes parameters with backslash
    escapes, and natively a lock name may not hold a backslash)."""
    return f"py-{re.sub(r'[^A-Za-z0-9_.-]', '_', request.node.name)}-{os.getpid()}"


class HolderProcess:
    """A second process holding one lock until told to give it up."""

    def __init__(self, name: str, owner: str) -> None:
        self.process = subprocess.Popen(
            [sys.executable, str(HOLDER_PROCESS)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            encoding="utf-8",
        )
        self.send(json.dumps({"name": name, "owner": owner}))
        self.expect("taken")

    def send(self, line: str) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def expect(self, word: str) -> None:
        answer: list[Optional[str]] = [None]

        def read() -> None:
            assert self.process.stdout is not None
            answer[0] = self.process.stdout.readline().strip()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(ANSWER_SECONDS)
        assert answer[0] == word, f"the holder process answered {answer[0]!r}, not {word!r}"

    def release_after(self, seconds: float) -> None:
        self.send(f"release-after {seconds}")

    def kill(self) -> None:
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(ANSWER_SECONDS)

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(ANSWER_SECONDS)
        for stream in (self.process.stdin, self.process.stdout):
            if stream is not None:
                stream.close()


StartHolder = Callable[[str, str], HolderProcess]


@pytest.fixture
def holder_process() -> Iterator[StartHolder]:
    """Starts HolderProcess(name, owner) children, ended after the test."""
    started: list[HolderProcess] = []

    def start(name: str, owner: str) -> HolderProcess:
        child = HolderProcess(name, owner)
        started.append(child)
        return child

    yield start
    for child in started:
        child.close()

