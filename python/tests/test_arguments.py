"""What the functions take: times in every form (one without a zone is local time), file names
that are not UTF-8 (and the names handed back), truth values, one signal's name."""

from __future__ import annotations

import datetime
import os
import time
import zipfile
from pathlib import Path
from zoneinfo import ZoneInfo

import numpy as np
import pytest

import koralib
from conftest import RECORDING, write

pd = pytest.importorskip("pandas")

# 2024-06-03 10:00 in Prague (summer time, UTC+2).
TEN = 1717401600

STRUCTURE = """\
{
  Door: {
    _name: "Door"
    _type: "Door"
    sig_open: "IORSH_DO_010"
    sig_is_closed: "IORSH_DI_007"
  }
}
"""


@pytest.fixture
def prague(monkeypatch, tmp_path):
    monkeypatch.setenv("TZ", "Europe/Prague")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def door(tmp_path) -> "tuple[str, str]":
    """Twenty minutes around 10:00 local: a door opened for 5 s every 10 s, its closed input
    answering after 1 s either way."""
    lines = []
    for t in range(TEN - 600, TEN + 600, 10):
        lines += [(t, "IORSH_DO_010", 1), (t + 1, "IORSH_DI_007", 0), (t + 5, "IORSH_DO_010", 0),
                  (t + 6, "IORSH_DI_007", 1)]
    fn = write(tmp_path / "door.jsons", "".join(
        f'{{"type": "value_integer", "k": "{k}", "v": {v}, "t": {t}}}\n' for t, k, v in lines))
    return fn, write(tmp_path / "structure.hjson", STRUCTURE)


# What each of since/till and from_/to selects, to compare between the forms of one time.
CALLS = {
    "read": lambda fn, s, a, b: [r["t"] for r in koralib.read(fn, since=a, till=b)],
    "load": lambda fn, s, a, b: koralib.load(fn, since=a, till=b).bounds,
    "load_frame": lambda fn, s, a, b: koralib.load_frame(fn, since=a, till=b)["time"].tolist(),
    "load_frame wide": lambda fn, s, a, b: koralib.load_frame(
        fn, a, b, wide=True).index.tolist(),
    "stats": lambda fn, s, a, b: koralib.stats(fn, from_=a, to=b)[["from", "to"]].values.tolist(),
    "response": lambda fn, s, a, b: koralib.response(
        fn, "IORSH_DO_010", "IORSH_DI_007", feedback_edge="falling", from_=a, to=b)["t"].tolist(),
    "cycles": lambda fn, s, a, b: [c["t"] for c in koralib.cycles(
        fn, "IORSH_DO_010", "IORSH_DI_007", from_=a, to=b)],
    "health": lambda fn, s, a, b: koralib.health(
        fn, structure_hjson=s, from_=a, to=b, cache=False)["open_edges"].tolist(),
}

# 10:00 and 10:01 local, in every form a time comes in.
FORMS = {
    "datetime": lambda m: datetime.datetime(2024, 6, 3, 10, m),
    "datetime, zone": lambda m: datetime.datetime(2024, 6, 3, 10, m,
                                                  tzinfo=ZoneInfo("Europe/Prague")),
    "datetime, UTC": lambda m: datetime.datetime(2024, 6, 3, 8, m, tzinfo=datetime.timezone.utc),
    "Timestamp": lambda m: pd.Timestamp(f"2024-06-03 10:{m:02d}"),
    "Timestamp, zone": lambda m: pd.Timestamp(f"2024-06-03 10:{m:02d}", tz="Europe/Prague"),
    "datetime64[m]": lambda m: np.datetime64(f"2024-06-03T10:{m:02d}"),
    "datetime64[ns]": lambda m: np.datetime64(f"2024-06-03T10:{m:02d}:00.000000000"),
}


@pytest.mark.parametrize("call", CALLS)
def test_times_without_a_zone_are_local_time(tmp_path, prague, call):
    fn, structure = door(tmp_path)
    expected = CALLS[call](fn, structure, TEN, TEN + 60)
    # A window that selects something, not everything.
    assert expected and expected != CALLS[call](fn, structure, None, None)
    for form, make in FORMS.items():
        assert CALLS[call](fn, structure, make(0), make(1)) == expected, form


def test_times_keep_their_fraction_and_refuse_what_is_no_time(tmp_path, prague):
    fn, _ = door(tmp_path)
    # The first record at or after a time between two: 10:00:00.5 and 10:00:01.
    for since in (pd.Timestamp("2024-06-03 10:00:00.5"),
                  np.datetime64("2024-06-03T10:00:00.500000001"),
                  datetime.datetime(2024, 6, 3, 10, 0, 0, 500000)):
        assert next(koralib.read(fn, since=since))["t"] == TEN + 1, since
    for bad, kind in [(pd.NaT, ValueError), (np.datetime64("NaT"), ValueError),
                      ("ten o'clock", ValueError), ([TEN], TypeError),
                      (datetime.date(2024, 6, 3), TypeError)]:
        with pytest.raises(kind):
            koralib.load(fn, since=bad)
    with pytest.raises(koralib.TypeError) as e:
        koralib.stats(fn, to=datetime.date(2024, 6, 3))
    assert str(e.value).startswith("to must be")


# --------------------------------------------------------------------------- names not UTF-8


def test_names_that_are_not_utf8_are_taken_in_every_form(tmp_path):
    root = os.fsencode(tmp_path)
    raw = os.path.join(root, b"sm\xecna.jsons")  # "smena" in cp1250
    with open(raw, "w", encoding="utf-8") as f:
        f.write(RECORDING)
    ini = os.path.join(root, b"nastaven\xed.ini")
    with open(ini, "w", encoding="utf-8") as f:
        f.write("[AnalogInput_Coefficients]\nCoefficient3 = 0.5\n"
                "[AnalogInput_Offsets]\nOffset3 = 10\n")
    structure = os.path.join(root, b"struktura \xe8.hjson")
    with open(structure, "w", encoding="utf-8") as f:
        f.write(STRUCTURE)
    calls = {
        "read": lambda n, i, s: len(list(koralib.read(n))),
        "read, a list": lambda n, i, s: len(list(koralib.read([n, n]))),
        "load": lambda n, i, s: sorted(koralib.load(n, settings_ini=i)),
        "load_frame": lambda n, i, s: len(koralib.load_frame([n], settings_ini=i)),
        "stats": lambda n, i, s: koralib.stats(n, settings_ini=i).index.tolist(),
        "response": lambda n, i, s: len(koralib.response(n, "IORSH_DI_001", "IORSH_AI_03")),
        "health": lambda n, i, s: koralib.health(n, structure_hjson=s, cache=False).attrs["files"],
        "context": lambda n, i, s: koralib.context(structure_hjson=s, settings_ini=i).coeffs,
        "structure": lambda n, i, s: list(koralib.structure(s)),
        "ini.read": lambda n, i, s: list(koralib.ini.read(i)),
    }
    for name, call in calls.items():
        results = [call(n, i, s) for n, i, s in [
            (raw, ini, structure),  # bytes
            (os.fsdecode(raw), os.fsdecode(ini), os.fsdecode(structure)),  # surrogate escapes
            (Path(os.fsdecode(raw)), Path(os.fsdecode(ini)), Path(os.fsdecode(structure))),
        ]]
        assert results[0] and results.count(results[0]) == 3, name
    written = os.path.join(root, b"z\xe1pis.ini")
    koralib.ini.write(written, "Section", {"a": 1})
    assert koralib.ini.read(os.fsdecode(written)) == {"Section": {"a": "1"}}


def test_names_handed_back_open_again(tmp_path):
    root = os.fsencode(tmp_path)
    raw = os.path.join(root, b"sm\xecna.jsons")
    with open(raw, "w", encoding="utf-8") as f:
        f.write(RECORDING)
    with open(os.path.join(root, b"archiv \xe8.zip"), "wb") as f, zipfile.ZipFile(f, "w") as z:
        z.writestr("signals.jsons", RECORDING)
    listed = sorted(koralib.list(tmp_path), key=lambda e: e["ffn"])
    assert [os.fsencode(e["ffn"]) for e in listed] == [
        os.path.join(root, b"archiv \xe8.zip", b"signals.jsons"), raw]
    assert os.fsencode(listed[0]["ffn_zip"]) == os.path.join(root, b"archiv \xe8.zip")
    for entry in listed:
        assert len(list(koralib.read(entry["ffn"]))) == 10

    # Damage and failures: the name as it opens again, the messages with \xNN.
    cut = os.path.join(root, b"p\xf8eru\x9aeno.jsons")
    with open(cut, "w", encoding="utf-8") as f:
        f.write(RECORDING[:-10])
    with pytest.warns(koralib.DamageWarning) as caught:
        load = koralib.load([raw, cut])
    assert "p\\xf8eru\\x9aeno.jsons: damaged at byte" in str(caught[0].message)
    (damage,) = load.damages
    assert damage["fn"] == os.fsdecode(cut) and os.path.exists(damage["fn"])
    with pytest.raises(koralib.DamageError) as e:
        koralib.load(cut, strict=True)
    assert "p\\xf8eru\\x9aeno.jsons" in str(e.value)
    missing = os.path.join(root, b"chyb\xed.jsons")
    with pytest.raises(koralib.IoError) as e:
        koralib.load(missing)
    assert "chyb\\xed.jsons" in str(e.value)
    (error,) = list(koralib.read(missing, deaggregated=True))
    assert error["type"] == "error" and error["fn"] == os.fsdecode(missing)


# ------------------------------------------------------------------------ flags, one signal


def test_flags_take_truth_values_only(recordings, tmp_path, prague):
    fn = recordings[".jsons"]
    calls = {
        "wide": lambda v: koralib.load_frame(fn, wide=v),
        "strict": lambda v: koralib.load(fn, strict=v),
        "strict of load_frame": lambda v: koralib.load_frame(fn, strict=v),
        "strict of stats": lambda v: koralib.stats(fn, strict=v),
        "deaggregated": lambda v: list(koralib.read(fn, deaggregated=v)),
        "cache": lambda v: koralib.health(fn, structure_hjson=write(
            tmp_path / "s.hjson", STRUCTURE), cache=v),
        "recursive": lambda v: list(koralib.list(tmp_path, recursive=v)),
    }
    for name, call in calls.items():
        for value in ("no", "false", 0, None):
            with pytest.raises(TypeError) as e:
                call(value)
            assert isinstance(e.value, koralib.TypeError), (name, value)
            assert "must be True or False" in str(e.value), (name, value)
        call(False)
        call(np.bool_(True))
    narrow = koralib.load_frame(fn, wide=False)
    assert list(narrow.columns) == ["time", "signal", "value"]


def test_one_signal_as_a_str_is_that_signal(recordings):
    fn = recordings[".jsons"]
    for wide in (False, True):
        one = koralib.load_frame(fn, wide=wide, signals="IORSH_DI_001")
        listed = koralib.load_frame(fn, wide=wide, signals=["IORSH_DI_001"])
        pd.testing.assert_frame_equal(one, listed)
        assert len(one) > 0
    with pytest.raises(koralib.KeyError) as e:
        koralib.load_frame(fn, signals="NOPE")
    assert "NOPE" in str(e.value)
