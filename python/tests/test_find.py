"""koralib.find against koratool find on the same files, and over a load."""

from __future__ import annotations

import io
import time
import zipfile
from pathlib import Path

import numpy as np
import pytest

import koralib
from conftest import koratool, write

pd = pytest.importorskip("pandas")

A, B, C = "IORSH_DI_001", "IORSH_AI_03", "IORSH_DO_002"
SETTINGS = """\
[AnalogInput_Coefficients]
Coefficient3 = 0.5
[AnalogInput_Offsets]
Offset3 = 10
"""
STRUCTURE = '{\n  Valve: { _name: "Valve", _type: "Bin", sig_open: "IORSH_DI_001" }\n}\n'


def record(k: str, t: float, v: float) -> str:
    return f'{{"type": "value_integer", "k": "{k}", "v": {v}, "t": {t!r}}}\n'


def average(k: str, t: float, v: float) -> str:
    return f'{{"type": "range_integer", "k": "{k}", "min": 0, "max": 99, "avg": {v}, "t": {t!r}}}\n'


def archive(root: Path) -> None:
    """Two files and a month ZIP archive of two members; A holds across both boundaries."""
    (root / "d1").mkdir(parents=True)
    write(root / "d1" / "sig_1.jsons",
          record(A, 1000, 0) + average(B, 1000, 5) + record(A, 1010, 1) + average(B, 1020, 20)
          + record(A, 1030, 0) + record(A, 1050, 1))
    write(root / "d1" / "sig_2.jsons",
          record(A, 1060, 1) + average(B, 1065, 25) + record(C, 1070, 1) + record(A, 1080, 0))
    with zipfile.ZipFile(root / "2024-06.zip", "w") as z:
        z.writestr("m1.jsons", record(A, 1100, 0) + record(C, 1100, 0) + record(A, 1190, 1))
        z.writestr("m2.jsons", record(A, 1200, 1) + record(A, 1210, 0) + average(B, 1220, 2)
                   + record(C, 1230, 1))


@pytest.fixture
def utc(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def koratool_frame(args: list) -> "pandas.DataFrame":
    out = koratool("find", "--format=csv", *map(str, args)).stdout
    return pd.read_csv(io.StringIO(out), float_precision="round_trip")


@pytest.mark.parametrize("condition, options", [
    (A, {}),
    (f"{A} & {B}_recalc > 15", {}),
    (f"!{A} | {C}", {"join": 15}),
    (f"{C} | {B} < 4", {"min": 20}),
    (A, {"from_": 1015, "to": 1205}),
])
def test_find_equals_koratool_and_the_load(tmp_path, utc, condition, options):
    root = tmp_path / "archive"
    archive(root)
    settings = write(tmp_path / "settings.ini", SETTINGS)
    frame = koralib.find(root, condition, settings_ini=settings, **options)

    args = [f"--settings-ini={settings}"]
    args += [f"--{k.rstrip('_')}={v}" for k, v in options.items()]
    expected = koratool_frame([*args, condition, root])
    assert list(frame.columns) == list(expected.columns)
    plain = frame.copy()
    plain["open"] = plain["open"].astype(int)
    plain["cut"] = plain["cut"].astype(int)
    for col in ("start_time", "end_time"):
        assert str(frame[col].dt.tz) == "UTC"
        plain[col] = frame[col].dt.strftime("%Y-%m-%d %H:%M:%S.%f").str[:-3]
    pd.testing.assert_frame_equal(plain, expected, check_exact=True, check_dtype=False)

    # The same over one load of the same files (whose bounds end the data).
    files = [root / "d1" / "sig_1.jsons", root / "d1" / "sig_2.jsons",
             str(root / "2024-06.zip" / "m1.jsons"), str(root / "2024-06.zip" / "m2.jsons")]
    load = koralib.load(files, settings_ini=settings)
    over_load = koralib.find(load, condition, **options)
    pd.testing.assert_frame_equal(over_load, frame, check_exact=True)


def test_events_across_boundaries_are_one(tmp_path, utc):
    root = tmp_path / "archive"
    archive(root)
    frame = koralib.find([root], A)
    assert frame[["start", "end"]].values.tolist() == [[1010, 1030], [1050, 1080], [1190, 1210]]
    assert not frame["open"].any() and not frame["cut"].any()
    assert frame["duration"].tolist() == [20, 30, 20]
    assert frame.attrs["damages"] == [] and frame.attrs["files"] == 4

    structure = write(tmp_path / "structure.hjson", STRUCTURE)
    symbolic = koralib.find(root, "Valve.sig_open", join=30, structure_hjson=structure)
    assert symbolic[["start", "end"]].values.tolist() == [[1010, 1080], [1190, 1210]]


def test_failures(tmp_path):
    root = tmp_path / "archive"
    archive(root)
    with pytest.raises(koralib.ValueError, match="column 16: expected"):
        koralib.find(root, f"{A} & > 3")
    with pytest.raises(koralib.KeyError, match="IORSH_DI_01.*closest: IORSH_DI_001"):
        koralib.find(root, "IORSH_DI_01")
    with pytest.raises(koralib.KeyError, match="IORSH_DI_01"):
        koralib.find(koralib.load(str(root / "d1" / "sig_1.jsons")), "IORSH_DI_01")
    with pytest.raises(koralib.ValueError):
        koralib.find(root, A, min=-1)
    assert "koralib.find" in koralib.find.__doc__ or "koratool find" in koralib.find.__doc__


def test_damage_ends_the_event(tmp_path):
    write(tmp_path / "a.jsons", record(A, 10, 1) + record(A, 20, 1) + '{"type": "val')
    write(tmp_path / "b.jsons", record(C, 30, 1) + record(C, 40, 0))
    with pytest.warns(koralib.DamageWarning):
        frame = koralib.find(tmp_path, A)
    assert frame[["start", "end"]].values.tolist() == [[10, 20]]
    assert len(frame.attrs["damages"]) == 1
    with pytest.raises(koralib.DamageError):
        koralib.find(tmp_path, A, strict=True)
    assert np.isclose(frame["duration"].sum(), 10)
