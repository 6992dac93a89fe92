"""holder() and status(): what the varno tool tells about a lock.

The library itself only takes and gives up locks; looking at a lock without
taking it, or reading the record without waiting, is the tool's. These
functions run it and read its exit status and output.
"""

from __future__ import annotations

import enum
import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Union

from . import _native
from ._errors import ToolError

_WINDOWS = os.name == "nt"
_TOOL_NAME = "varno.exe" if _WINDOWS else "varno"


class State(str, enum.Enum):
    """What :func:`status` found."""

    FREE = "free"
    HELD = "held"
    ABANDONED = "abandoned"


@dataclass(frozen=True)
class Status:
    """A lock's state and, when held or abandoned, its recorded holder (None when none is recorded)."""

    state: State
    holder: Optional[str] = None


def find_tool() -> str:
    """The varno tool: VARNO_TOOL, else beside the library, else on PATH."""
    named = os.environ.get("VARNO_TOOL")
    if named:
        return named
    places: List[Path] = []
    path = _native.library_path()
    if path is not None:
        folder = path.resolve().parent
        places += [folder / _TOOL_NAME, folder.parent / "bin" / _TOOL_NAME]
    for place in places:
        if place.is_file() and os.access(place, os.X_OK):
            return str(place)
    found = shutil.which(_TOOL_NAME)
    if found is None:
        raise ToolError("the varno tool is not found: set VARNO_TOOL to its path or put it on PATH")
    return found


def _argument(name: str) -> str:
    """name as the tool takes it on its command line, or ValueError."""
    # It takes UTF-8 on Linux and turns what it cannot decode into U+FFFD,
    # which would name another lock.
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{name!r} has an unpaired surrogate, which the varno tool cannot take") from None
    if name.startswith("-") and len(name) > 1:
        raise ValueError(f"{name!r} begins with '-', which the varno tool takes for an option")
    return name


def _run(command: str, name: str) -> "subprocess.CompletedProcess[bytes]":
    argument = _argument(_native.check_lock_name(name))
    tool = find_tool()
    words: List[Union[str, bytes]] = [tool, command, argument]
    if not _WINDOWS:
        words = [os.fsencode(tool), command.encode(), argument.encode("utf-8")]
    try:
        return subprocess.run(words, stdin=subprocess.DEVNULL, capture_output=True, check=False)
    except OSError as error:
        raise ToolError(f"cannot run {tool}: {error}") from error


def _line(output: bytes) -> str:
    """The tool's one line of UTF-8 output, without its end."""
    text = output.decode("utf-8", "replace")
    for end in ("\r\n", "\n"):
        if text.endswith(end):
            return text[: -len(end)]
    return text


def _failure(command: str, name: str, result: "subprocess.CompletedProcess[bytes]") -> ToolError:
    stderr = result.stderr.decode("utf-8", "replace").strip()
    return ToolError(
        f"varno {command} {name!r} failed with exit status {result.returncode}" + (f": {stderr}" if stderr else ""),
        result.returncode,
        stderr,
    )


def holder(name: str) -> Optional[str]:
    """The holder name recorded for the lock ``name``, or None when none is recorded.

    This is who holds the lock or, when it is free, who held it last: the
    record stays after the lock is given up. It runs ``varno holder NAME``
    (the tool from ``VARNO_TOOL``, beside the library, or on ``PATH``) and
    raises :class:`ToolError` when that cannot answer. Names the tool cannot
    take (with an unpaired surrogate, or beginning with ``-``) raise
    ``ValueError``. The name comes back as the tool shows it to a person:
    control characters and unpaired surrogates escaped (``\\x1b``,
    ``\\ud83d``), so that no recorded name can drive a terminal.
    """
    result = _run("holder", name)
    if result.returncode == 0:
        return _line(result.stdout)
    if result.returncode == 2:
        return None
    raise _failure("holder", name, result)


def status(name: str) -> Status:
    """Whether the lock ``name`` is free, held or abandoned, without taking it or changing the record.

    Held and abandoned locks come with their recorded holder. It runs
    ``varno status NAME`` as :func:`holder` runs the tool, with the same
    errors; exit status 70 (the tool cannot look) raises :class:`ToolError`.
    """
    result = _run("status", name)
    line = _line(result.stdout)
    if result.returncode == 0:
        return Status(State.FREE)
    if result.returncode == 1:
        held_by = f"{name} is held by "
        return Status(State.HELD, line[len(held_by) :] if line.startswith(held_by) else None)
    if result.returncode == 3:
        last = f"{name} is abandoned (last held by "
        return Status(State.ABANDONED, line[len(last) : -1] if line.startswith(last) and line.endswith(")") else None)
    raise _failure("status", name, result)
