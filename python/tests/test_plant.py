"""The plant's files from Python: naming context, structure, INI, exchange, placement and
parameter files, listings, each against koratool on the same files."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import koralib
from conftest import PLANT, json_lines, koratool, same, write

BASE, SETTINGS, PARAMETERS, STRUCTURE = (str(PLANT / f) for f in (
    "base.ini", "settings.ini", "parameters.ini", "structure.hjson"))


def one(*args: str, cwd=None):
    (value,) = json_lines(koratool(*args, cwd=cwd).stdout)
    return value


def test_context_equals_koratool(tmp_path, monkeypatch, caplog):
    # Run from an empty directory, so that autodetection finds what it finds for both.
    monkeypatch.chdir(tmp_path)
    for kwargs in [
        {"structure_hjson": STRUCTURE, "settings_ini": SETTINGS},
        {"base_ini": BASE, "settings_ini": SETTINGS},
        {"base_ini": BASE},
        {},
    ]:
        args = [f"--{k.replace('_', '-')}={v}" for k, v in kwargs.items()]
        r = koratool("context", *args, cwd=tmp_path)
        caplog.clear()
        with caplog.at_level("INFO", logger="koralib"):
            got = koralib.context(**kwargs)
        assert same(list(got), json_lines(r.stdout)[0])
        # The same decisions, logged to "koralib" as koratool prints them.
        assert [m.getMessage() for m in caplog.records if m.levelname == "WARNING"] == [
            line.split(": ", 2)[2] for line in r.stderr.splitlines()]
    assert koralib.context(base_ini=BASE).ior_to_base["IORSH_DO_017"]


def test_structure_equals_koratool():
    hjson = koralib.structure(STRUCTURE)
    assert same(hjson, one("structure", "hjson", STRUCTURE))
    base = koralib.structure(base_ini=BASE, parameters_ini=PARAMETERS, settings_ini=SETTINGS)
    assert same(base, one("structure", "base", BASE, PARAMETERS, SETTINGS))
    assert same(koralib.symbolic_names(hjson), one("structure", "symbolic", STRUCTURE))
    with pytest.raises(ValueError):
        koralib.structure(STRUCTURE, base_ini=BASE)
    with pytest.raises(koralib.KoraError):
        koralib.structure(base_ini=BASE, parameters_ini=PARAMETERS)  # no calibration


def test_ini_read_and_write_equal_koratool(tmp_path):
    fn = write(tmp_path / "a.ini", "[DEFAULT]\nd=1\n[S]\nName=x\nname=y\nv = 100%\n[T]\n")
    assert same(koralib.ini.read(fn), one("ini", "dump", fn))
    cases = [
        ({"Weight": 350.0, "On": True, "Empty": None, "_hidden": 1, "Name": "CEM I"}, {}),
        ({"Weight": 1.5}, {"prefix": "Water1"}),
        ({"Sequence": 3, "materials": [{"Weight": 350.0, "_k_orig": "Cement1"}]},
         {"nested": True}),
    ]
    for d, options in cases:
        mine, theirs = tmp_path / "mine.ini", tmp_path / "theirs.ini"
        for f in (mine, theirs):
            f.write_text("[Other]\nkeep=1\n[S]\nWeight=2\n", encoding="cp1250")
        koralib.ini.write(mine, "S", d, **options)
        args = ["ini", "put"]
        if "prefix" in options:
            args.append(f"--prefix={options['prefix']}")
        if options.get("nested"):
            args.append("--nested")
        koratool(*args, theirs, "S", stdin=json.dumps(d))
        assert mine.read_bytes() == theirs.read_bytes()
    with pytest.raises(koralib.TypeError) as e:
        koralib.ini.write(tmp_path / "x.ini", "S", {"When": object()})
    assert str(e.value).endswith(
        "d['When'] must be None, bool, int, float, str, list or dict, not object")
    with pytest.raises(koralib.FormatError):
        koralib.ini.read(write(tmp_path / "bad.ini", "[S]\na=1\na=2\n"))


EXCHANGE = """\
[Batch_Request]
Date=01.02.2019
Time=8:05
Sequence=3
Water_Corection=1,5
Cement1_Weight=350
Cement1_Bin=1
Aggregate2_Weight=800,5
[Order]
Date=15.07.2019
Time=14:30:00
Volume=8
"""


def test_exchange_read_and_write_equal_koratool(tmp_path):
    fn = write(tmp_path / "x.ini", EXCHANGE)
    assert same(koralib.exchange.read(fn), one("exchange", "read", fn))
    for kind in ("batch_request", "order", "recipe"):
        assert same(koralib.exchange.read(fn, kind), one("exchange", "read", fn, kind))
    assert koralib.exchange.read(fn, "batch_request")["t"] == 1549004700
    assert koralib.exchange.read(fn, "order", "Batch_Request") is not None
    record = koralib.exchange.read(fn, "batch_request")
    mine, theirs = tmp_path / "mine.ini", tmp_path / "theirs.ini"
    koralib.exchange.write(mine, "batch_request", record)
    koratool("exchange", "write", theirs, "batch_request", stdin=json.dumps(record))
    assert mine.read_bytes() == theirs.read_bytes()
    with pytest.raises(koralib.ValueError) as e:
        koralib.exchange.read(fn, "invoice")
    assert str(e.value) == koratool("exchange", "read", fn, "invoice", check=False).stderr.strip()


def test_placements_and_parameters_equal_koratool(tmp_path):
    fn = write(tmp_path / "placemnt.ini",
               "[CementSilo1]\nName=CEM I\nSilo_Minor=2\n[Cement_Bin1_Silo2]\nName=CEM II\n")
    for base in (None, BASE):
        args = [f"--base-ini={base}"] if base else []
        assert same(koralib.placements.read(fn, base), one("placements", "read", *args, fn))
    placements = koralib.placements.read(fn, BASE)
    for module, name in ((koralib.placements, "placements"), (koralib.parameters, "parameters")):
        data = placements if name == "placements" else koralib.parameters.read(PARAMETERS, BASE)
        mine, theirs = tmp_path / f"mine-{name}.ini", tmp_path / f"theirs-{name}.ini"
        module.write(mine, data, BASE)
        koratool(name, "write", f"--base-ini={BASE}", theirs, stdin=json.dumps(data))
        assert mine.read_bytes() == theirs.read_bytes()
    assert same(koralib.parameters.read(PARAMETERS, BASE),
                one("parameters", "read", f"--base-ini={BASE}", PARAMETERS))
    with pytest.raises(koralib.KoraError):
        koralib.placements.write(tmp_path / "p.ini", {"CementSilo1": {"type": "Cement"}})


def test_list_equals_koratool(tmp_path):
    (tmp_path / "sub").mkdir()
    write(tmp_path / "a.dat", "")
    write(tmp_path / "sub" / "b.jsons", "")
    with zipfile.ZipFile(tmp_path / "c.zip", "w") as z:
        z.writestr("x.jsons", "")
    for recursive in (True, False):
        args = [] if recursive else ["--no-recursive"]
        expected = json_lines(koratool("list", *args, tmp_path).stdout)
        assert same(list(koralib.list(tmp_path, recursive)), expected)
    with pytest.raises(koralib.IoError):
        list(koralib.list(tmp_path / "missing"))


def test_installed_package_imports_from_the_prefix(tmp_path):
    """`cmake --install` of the component "python" puts a package that imports on its own."""
    build, cmake = os.environ.get("KORA_BINARY_DIR"), os.environ.get("CMAKE_COMMAND")
    if not build or not cmake:
        pytest.skip("run from ctest (KORA_BINARY_DIR, CMAKE_COMMAND)")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--component", "python", "--prefix", prefix],
                   check=True, capture_output=True)
    packages = [p.parent.parent for p in prefix.rglob("koralib/__init__.py")]
    assert len(packages) == 1
    assert {p.name for p in (packages[0] / "koralib").iterdir()} >= {
        "__init__.py", "_koralib.pyi", "py.typed", "ini.py"}
    env = {**os.environ, "PYTHONPATH": str(packages[0])}
    r = subprocess.run([sys.executable, "-c", "import koralib; print(koralib.__file__)"],
                       env=env, cwd=tmp_path, capture_output=True, text=True, check=True)
    assert Path(r.stdout.strip()).is_relative_to(prefix)
