"""holder() and status(): what the varno tool tells about a lock.

The library itself only takes and gives up locks; looking at a lock without
taking it, or reading the record without waiting, is the tool's. These
functions run it with --json and read its exit status and the object it
prints, in which every name is exact (JSON's own escapes), never the text
the tool escapes for a terminal.
"""

from __future__ import annotations

import enum
import json
import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Union, cast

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
    return name


def _run(command: str, name: str) -> "subprocess.CompletedProcess[bytes]":
    argument = _argument(_native.check_lock_name(name))
    tool = find_tool()
    # "--" ends the options: a name may begin with "-".
    words: List[Union[str, bytes]] = [tool, command, "--json", "--", argument]
    if not _WINDOWS:
        words = [os.fsencode(tool), command.encode(), b"--json", b"--", argument.encode("utf-8")]
    try:
        return subprocess.run(words, stdin=subprocess.DEVNULL, capture_output=True, check=False)
    except OSError as error:
        raise ToolError(f"cannot run {tool}: {error}") from error


def _failure(command: str, name: str, result: "subprocess.CompletedProcess[bytes]") -> ToolError:
    stderr = result.stderr.decode("utf-8", "replace").strip()
    return ToolError(
        f"varno {command} {name!r} failed with exit status {result.returncode}" + (f": {stderr}" if stderr else ""),
        result.returncode,
        stderr,
    )


def _report(command: str, name: str, result: "subprocess.CompletedProcess[bytes]") -> Dict[str, object]:
    """The one JSON object the tool printed, or ToolError."""
    try:
        report = json.loads(result.stdout.decode("utf-8", "surrogatepass"))
    except ValueError as error:
        raise ToolError(
            f"varno {command} --json {name!r} printed no JSON object ({error})", result.returncode
        ) from None
    if not isinstance(report, dict):
        raise ToolError(f"varno {command} --json {name!r} printed {report!r}, not the lock's report", result.returncode)
    fields: Dict[str, object] = {str(key): value for key, value in cast(Dict[object, object], report).items()}
    if fields.get("lock") != name:
        raise ToolError(f"varno {command} --json {name!r} printed {report!r}, not the lock's report", result.returncode)
    return fields


def _holder_of(report: Dict[str, object]) -> Optional[str]:
    holder = report.get("holder")
    return holder if isinstance(holder, str) else None


def holder(name: str) -> Optional[str]:
    """The holder name recorded for the lock ``name``, or None when none is recorded.

    This is who holds the lock or, when it is free, who held it last: the
    record stays after the lock is given up. It runs ``varno holder --json
    NAME`` (the tool from ``VARNO_TOOL``, beside the library, or on
    ``PATH``) and raises :class:`ToolError` when that cannot answer. The
    name comes back exactly as recorded, control characters and all. Names
    the tool cannot take (with an unpaired surrogate) raise ``ValueError``.
    """
    result = _run("holder", name)
    if result.returncode not in (0, 2):
        raise _failure("holder", name, result)
    return _holder_of(_report("holder", name, result))


_STATES = {0: State.FREE, 1: State.HELD, 3: State.ABANDONED}


def status(name: str) -> Status:
    """Whether the lock ``name`` is free, held or abandoned, without taking it or changing the record.

    Held and abandoned locks come with their recorded holder, exactly as
    recorded. It runs ``varno status --json NAME`` as :func:`holder` runs
    the tool, with the same errors; exit status 70 (the tool cannot look)
    raises :class:`ToolError`.
    """
    result = _run("status", name)
    state = _STATES.get(result.returncode)
    if state is None:
        raise _failure("status", name, result)
    report = _report("status", name, result)
    if report.get("state") != state.value:
        raise ToolError(
            f"varno status --json {name!r} exited {result.returncode} but reported {report.get('state')!r}",
            result.returncode,
        )
    return Status(state) if state is State.FREE else Status(state, _holder_of(report))
