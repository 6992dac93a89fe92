"""The package's build backend (PEP 517 and PEP 660), standard library only.

The package is pure Python, so a wheel is a zip of src/varno/ and its
metadata. Keeping the backend in the tree means pip needs no package index to
install from a checkout.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "src"
PACKAGE = SOURCE / "varno"
TAG = "py3-none-any"
# Zip and tar entries carry one fixed time, so a build of one tree is one file.
EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))


def _project() -> Dict[str, Any]:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:  # before 3.11
        return _read_project_table(text)
    return dict(tomllib.loads(text)["project"])


# The part of TOML that the [project] table of pyproject.toml is written in:
# keys with basic strings, arrays of them (over several lines), inline
# tables of them, and comments. Anything else is refused, so that no
# interpreter builds a wheel whose metadata lack what another one reads.
_STRING = r'"(?:[^"\\]|\\.)*"'
_TOKEN = re.compile(rf"\s*(?:({_STRING})|([\[\]{{}},=])|([\w.-]+)|(#[^\n]*))", re.S)
_ESCAPES = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}


def _string(token: str) -> str:
    body = token[1:-1]
    out, i = [], 0
    while i < len(body):
        if body[i] != "\\":
            out.append(body[i])
            i += 1
        elif body[i + 1] in _ESCAPES:
            out.append(_ESCAPES[body[i + 1]])
            i += 2
        elif body[i + 1] in "uU":
            width = 4 if body[i + 1] == "u" else 8
            out.append(chr(int(body[i + 2 : i + 2 + width], 16)))
            i += 2 + width
        else:
            raise ValueError(f"pyproject.toml: an escape this backend cannot read: {token}")
    return "".join(out)


def _tokens(text: str) -> List[str]:
    """The [project] table's tokens: strings (quoted), punctuation, bare keys, newlines as "\n"."""
    found: List[str] = []
    for line in text.splitlines():
        position = 0
        while position < len(line):
            match = _TOKEN.match(line, position)
            if match is None or match.end() == position:
                if line[position:].strip() == "":
                    break
                raise ValueError(f"pyproject.toml: cannot read {line[position:]!r}")
            if match.group(4) is None:
                found.append(next(group for group in match.groups()[:3] if group is not None))
            position = match.end()
        found.append("\n")
    return found


def _read_project_table(text: str) -> Dict[str, Any]:
    # The table's lines: from its header to the next one. A header starts
    # its line with "["; the lines of a value that goes on over several
    # start otherwise ("]" or an indented item).
    lines: List[str] = []
    inside = False
    for line in text.splitlines():
        if line.startswith("["):
            inside = line.split("#", 1)[0].strip() == "[project]"
        elif inside:
            lines.append(line)
    tokens = _tokens("\n".join(lines))
    position = 0

    def skip_newlines() -> None:
        nonlocal position
        while tokens[position] == "\n":
            position += 1

    def value() -> Any:
        nonlocal position
        skip_newlines()
        token = tokens[position]
        position += 1
        if token.startswith('"'):
            return _string(token)
        if token not in ("[", "{"):
            raise ValueError(f"pyproject.toml: a value this backend cannot read: {token!r}")
        closing = "]" if token == "[" else "}"
        items: List[Any] = []
        entries: Dict[str, Any] = {}
        while True:
            skip_newlines()
            if tokens[position] == closing:
                position += 1
                return items if token == "[" else entries
            if token == "[":
                items.append(value())
            else:
                key = tokens[position]
                if tokens[position + 1] != "=":
                    raise ValueError(f"pyproject.toml: {key!r} in an inline table has no value")
                position += 2
                entries[key] = value()
            skip_newlines()
            if tokens[position] == ",":
                position += 1

    table: Dict[str, Any] = {}
    while position < len(tokens):
        token = tokens[position]
        if token == "\n":
            position += 1
            continue
        if position + 1 >= len(tokens) or tokens[position + 1] != "=":
            raise ValueError(f"pyproject.toml: {token!r} in [project] has no value")
        position += 2
        table[token] = value()
    return table


def _metadata() -> Tuple[str, str, str]:
    """The distribution name, its version, and the text of METADATA."""
    project = _project()
    name, version = project["name"], project["version"]
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {name}",
        f"Version: {version}",
        f"Summary: {project.get('description', '')}",
    ]
    if "license" in project:
        license = project["license"]
        lines.append(f"License: {license.get('text', '') if isinstance(license, dict) else license}")
        lines.append("License-File: LICENSE")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    readme = ROOT / project.get("readme", "README.md")
    body = ""
    if readme.is_file():
        lines.append("Description-Content-Type: text/markdown")
        body = readme.read_text(encoding="utf-8")
    return name, version, "\n".join(lines) + "\n\n" + body


def _dist_info(name: str, version: str) -> str:
    return f"{re.sub(r'[-_.]+', '_', name).lower()}-{version}.dist-info"


def _wheel_text() -> str:
    return f"Wheel-Version: 1.0\nGenerator: varno_build\nRoot-Is-Purelib: true\nTag: {TAG}\n"


def _package_files() -> List[Path]:
    return sorted(p for p in PACKAGE.rglob("*") if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc")


def _write_wheel(directory: str, entries: List[Tuple[str, bytes]]) -> str:
    name, version, metadata = _metadata()
    info = _dist_info(name, version)
    entries = entries + [
        (f"{info}/METADATA", metadata.encode()),
        (f"{info}/WHEEL", _wheel_text().encode()),
        (f"{info}/LICENSE", (ROOT / "LICENSE").read_bytes()),
    ]
    record = []
    for path, data in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    entries.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    filename = f"{info[: -len('.dist-info')]}-{TAG}.whl"
    stamp = _zip_time()
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            entry = zipfile.ZipInfo(path, stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return filename


def _zip_time() -> Tuple[int, int, int, int, int, int]:
    import time

    return time.gmtime(max(EPOCH, 315532800))[:6]  # zip cannot hold a time before 1980


def _write_metadata_directory(directory: str) -> str:
    name, version, metadata = _metadata()
    info = Path(directory) / _dist_info(name, version)
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(metadata, encoding="utf-8")
    (info / "WHEEL").write_text(_wheel_text(), encoding="utf-8")
    return info.name


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(
    metadata_directory: str, config_settings: Optional[Dict[str, Any]] = None
) -> str:
    return _write_metadata_directory(metadata_directory)


def prepare_metadata_for_build_editable(
    metadata_directory: str, config_settings: Optional[Dict[str, Any]] = None
) -> str:
    return _write_metadata_directory(metadata_directory)


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[Dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    files = [(p.relative_to(SOURCE).as_posix(), p.read_bytes()) for p in _package_files()]
    return _write_wheel(wheel_directory, files)


def build_editable(
    wheel_directory: str,
    config_settings: Optional[Dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    # A path entry that puts the checkout's src/ on sys.path.
    return _write_wheel(wheel_directory, [("varno_editable.pth", (str(SOURCE) + "\n").encode())])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    name, version, metadata = _metadata()
    base = f"{re.sub(r'[-_.]+', '_', name).lower()}-{version}"
    members = [ROOT / "pyproject.toml", ROOT / "README.md", ROOT / "LICENSE"]
    for folder in ("backend", "src", "tests", "examples"):
        members += [
            p
            for p in sorted((ROOT / folder).rglob("*"))
            if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc"
        ]
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as sdist:

        def add(path: str, data: bytes) -> None:
            entry = tarfile.TarInfo(f"{base}/{path}")
            entry.size, entry.mtime, entry.mode = len(data), EPOCH, 0o644
            sdist.addfile(entry, io.BytesIO(data))

        for member in members:
            if member.is_file():
                add(member.relative_to(ROOT).as_posix(), member.read_bytes())
        add("PKG-INFO", metadata.encode())
    return filename
