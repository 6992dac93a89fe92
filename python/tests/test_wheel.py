"""The wheel that the build backend pyproject.toml names builds, as pip
builds it offline: its files (the package's sources, nothing else), its
RECORD, and metadata that are pyproject.toml's; two builds of one tree are
one file."""

from __future__ import annotations

import base64
import csv
import email.parser
import hashlib
import importlib
import io
import zipfile
from pathlib import Path
from typing import Dict, List

import pytest

PROJECT = Path(__file__).resolve().parents[1]


def _project() -> Dict[str, object]:
    try:
        import tomllib
    except ImportError:
        pytest.skip("no tomllib to read pyproject.toml")
    return dict(tomllib.loads((PROJECT / "pyproject.toml").read_text(encoding="utf-8")))


def _build(directory: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """The wheel of the backend pyproject.toml names, built in the project folder."""
    system = _project()["build-system"]
    assert isinstance(system, dict)
    backend = importlib.import_module(system["build-backend"])
    directory.mkdir()
    monkeypatch.chdir(PROJECT)
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1798070400")
    return directory / backend.build_wheel(str(directory))


def test_the_backend_is_one_that_debian_ships() -> None:
    system = _project()["build-system"]
    assert isinstance(system, dict)
    assert system["build-backend"] == "flit_core.buildapi" and system["requires"] == ["flit_core >=3.4,<4"]
    assert "backend-path" not in system


def test_the_wheel_holds_the_package_and_its_metadata(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    project = _project()["project"]
    assert isinstance(project, dict)
    wheel = _build(tmp_path / "wheel", monkeypatch)
    info = f"varno-{project['version']}.dist-info"
    assert wheel.name == f"varno-{project['version']}-py3-none-any.whl"
    with zipfile.ZipFile(wheel) as archive:
        names = sorted(archive.namelist())
        sources = sorted(
            f"varno/{p.relative_to(PROJECT / 'src' / 'varno').as_posix()}"
            for p in (PROJECT / "src" / "varno").rglob("*")
            if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc"
        )
        assert "varno/__init__.py" in sources and "varno/py.typed" in sources
        assert names == sorted(sources + [f"{info}/{n}" for n in ("METADATA", "WHEEL", "LICENSE", "RECORD")])
        for source in sources:
            assert archive.read(source) == (PROJECT / "src" / source).read_bytes()
        assert archive.read(f"{info}/LICENSE") == (PROJECT / "LICENSE").read_bytes()

        # Every file but RECORD itself is in RECORD, with its hash and size.
        rows: List[List[str]] = list(csv.reader(io.StringIO(archive.read(f"{info}/RECORD").decode())))
        recorded = {row[0]: row[1:] for row in rows}
        assert sorted(recorded) == names
        assert recorded[f"{info}/RECORD"] == ["", ""]
        for name in names:
            if name == f"{info}/RECORD":
                continue
            data = archive.read(name)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert recorded[name] == [f"sha256={digest}", str(len(data))], name

        metadata = email.parser.Parser().parsestr(archive.read(f"{info}/METADATA").decode())
        assert archive.read(f"{info}/WHEEL").decode().splitlines()[-1] == "Tag: py3-none-any"
    assert metadata["Name"] == project["name"] == "varno"
    assert metadata["Version"] == project["version"]
    assert metadata["Summary"] == project["description"]
    assert metadata["Requires-Python"] == project["requires-python"]
    assert metadata.get_all("Classifier") == project["classifiers"]
    assert "License :: OSI Approved :: MIT License" in (metadata.get_all("Classifier") or [])
    assert metadata["Description-Content-Type"] == "text/markdown"
    # The README is the description (the backend ends it with a blank line).
    assert metadata.get_payload().rstrip("\n") == (PROJECT / "README.md").read_text(encoding="utf-8").rstrip("\n")


def test_two_builds_of_one_tree_are_one_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    first = _build(tmp_path / "first", monkeypatch).read_bytes()
    assert _build(tmp_path / "second", monkeypatch).read_bytes() == first
