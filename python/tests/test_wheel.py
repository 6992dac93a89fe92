"""The wheel the package's own backend builds: its files, its RECORD, and
metadata that are the same whichever supported Python builds it (before
3.11 there is no tomllib, and the backend reads pyproject.toml itself)."""

from __future__ import annotations

import base64
import csv
import email.parser
import hashlib
import importlib.util
import io
import sys
import zipfile
from pathlib import Path
from types import ModuleType
from typing import Dict, List

import pytest

PROJECT = Path(__file__).resolve().parents[1]


def _backend() -> ModuleType:
    """A fresh copy of backend/varno_build.py, as pip loads it."""
    found = importlib.util.spec_from_file_location("varno_build_under_test", PROJECT / "backend" / "varno_build.py")
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def _build(directory: Path) -> Path:
    directory.mkdir()
    return directory / _backend().build_wheel(str(directory))


def _without_tomllib(monkeypatch: pytest.MonkeyPatch) -> None:
    # As under Python 3.9 and 3.10: importing tomllib fails.
    monkeypatch.setitem(sys.modules, "tomllib", None)  # type: ignore[arg-type]


def _expected_project() -> Dict[str, object]:
    try:
        import tomllib
    except ImportError:
        pytest.skip("no tomllib to read pyproject.toml independently of the backend")
    return dict(tomllib.loads((PROJECT / "pyproject.toml").read_text(encoding="utf-8"))["project"])


def test_the_wheel_holds_the_package_and_its_metadata(tmp_path: Path) -> None:
    project = _expected_project()
    wheel = _build(tmp_path / "wheel")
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
    assert len(metadata.get_all("Classifier") or []) >= 4
    if "license" in project:
        assert metadata["License"] == project["license"]
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload() == (PROJECT / "README.md").read_text(encoding="utf-8")


def test_the_metadata_are_the_same_without_tomllib(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    with_tomllib = _build(tmp_path / "tomllib").read_bytes()
    _expected_project()  # a reader to compare with
    _without_tomllib(monkeypatch)
    without = _build(tmp_path / "fallback")
    # The builds are reproducible: the same metadata make the same file.
    assert without.read_bytes() == with_tomllib


@pytest.mark.parametrize(
    "text, table",
    [
        (
            '[build-system]\nrequires = []\n[project]\nname = "x"  # note\nclassifiers = [\n  "A :: B",\n  "C",\n]\n'
            "[tool.other]\nkey = 'literal'\n",
            {"name": "x", "classifiers": ["A :: B", "C"]},
        ),
        ('[project]\nlicense = { text = "MIT" }\ndescription = "a \\"quoted\\" \\u00e9"\n', None),
    ],
    ids=["arrays-and-other-tables", "inline-table-and-escapes"],
)
def test_the_fallback_reader_reads_what_tomllib_reads(text: str, table: object) -> None:
    read = _backend()._read_project_table(text)
    if table is not None:
        assert read == table
    try:
        import tomllib
    except ImportError:
        return
    assert read == tomllib.loads(text)["project"]


def test_the_fallback_reader_refuses_what_it_cannot_read() -> None:
    with pytest.raises(ValueError, match="cannot read"):
        _backend()._read_project_table("[project]\nversion = 1\n")
