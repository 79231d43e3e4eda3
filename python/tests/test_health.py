"""Actuator health across an archive from Python, against koratool health on the same files."""

from __future__ import annotations

import datetime
import io
import random
import time
import warnings
import zipfile
from pathlib import Path

import numpy as np
import pytest

import koralib
from conftest import PLANT, koratool, write

pd = pytest.importorskip("pandas")

# A door whose closed input falls when it opens, a gate whose open inputs rise (the last of them
# is its feedback), and a node without a feedback, which is no actuator.
STRUCTURE = """\
{
  Door: {
    _name: "Door"
    _type: "Door"
    sig_open: "IORSH_DO_010"
    sig_is_closed: "IORSH_DI_007"
  }
  Gate: {
    _name: "Gate"
    _type: "Gate"
    sig_open: "IORSH_DO_002"
    sig_is_closed: null
    sigs_is_open: ["IORSH_DI_017", "IORSH_DI_002"]
  }
  Horn: {
    _name: "Horn"
    _type: "Horn"
    sig_open: "IORSH_DO_030"
  }
}
"""

MONDAY = 1717365600  # 2024-06-03 00:00 in Prague, the day after the end of ISO week 22


def record(k: str, t: float, v: int) -> str:
    return f'{{"type": "value_integer", "k": "{k}", "v": {v}, "t": {t!r}}}\n'


def archive(root: Path) -> "tuple[list[str], dict]":
    """Three days of a door and a gate in a month folder and a month ZIP archive, split at the
    local midnights; the door's opening delays by local day (those of 10 s or less, and how
    many took longer)."""
    rng = random.Random(7)
    events = [(MONDAY - 86400, k, v) for k, v in (
        ("IORSH_DO_010", 0), ("IORSH_DI_007", 1), ("IORSH_DO_002", 0), ("IORSH_DI_002", 0))]
    door: dict = {}

    def cycle(t, command, feedback, closed, open_delay, close_delay, day):
        events.extend([(t, command, 1), (t + 30, command, 0)])
        if open_delay is not None:
            events.append((t + open_delay, feedback, 0 if closed else 1))
        events.append((t + 30 + close_delay, feedback, 1 if closed else 0))
        if closed:
            delays, late = door.setdefault(day, ([], [0]))
            if open_delay <= 10:
                delays.append((t + open_delay) - t)
            else:
                late[0] += 1

    for day in range(3):
        start = MONDAY + (day - 1) * 86400
        for i in range(10):
            t = start + 6 * 3600 + i * 900
            cycle(t, "IORSH_DO_010", "IORSH_DI_007", True, rng.randint(3, 20) / 10,
                  rng.randint(2, 9) / 10, day)
            # The gate's second opening of a day is never answered.
            cycle(t + 100, "IORSH_DO_002", "IORSH_DI_002", False,
                  None if i == 1 else rng.randint(5, 40) / 10, rng.randint(2, 9) / 10, day)
        cycle(start + 20 * 3600, "IORSH_DO_010", "IORSH_DI_007", True, 12.5, 0.5, day)
    # An opening 5 s before Monday, answered in Monday's file: Sunday's.
    cycle(MONDAY - 5, "IORSH_DO_010", "IORSH_DI_007", True, 3.0, 0.4, 0)
    events.sort(key=lambda e: e[0])

    def text(lo, hi):
        return "".join(record(k, t, v) for t, k, v in events if lo <= t < hi)

    month = root / "2024_06"
    month.mkdir(parents=True)
    first = write(month / "signals_20240602.jsons", text(-np.inf, MONDAY))
    second = write(root / "second.jsons", text(MONDAY, MONDAY + 86400))
    koratool("convert", second, month / "signals_20240603.jsons.xz")
    Path(second).unlink()
    with zipfile.ZipFile(root / "2024_07.zip", "w") as z:
        z.writestr("signals_20240604.jsons", text(MONDAY + 86400, np.inf))
    return [first, str(month / "signals_20240603.jsons.xz"), str(root / "2024_07.zip")], door


@pytest.fixture
def prague(monkeypatch, tmp_path):
    """Local time in Prague and a cache of the test's own, for koratool as well."""
    monkeypatch.setenv("TZ", "Europe/Prague")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    time.tzset()
    yield tmp_path / "cache"
    monkeypatch.undo()
    time.tzset()


def koratool_frame(args: list) -> "pandas.DataFrame":
    out = koratool("health", "--format=csv", *args).stdout
    # Read back exactly as written: the shortest text of each float.
    return pd.read_csv(io.StringIO(out), float_precision="round_trip")


def as_koratool(frame, by: str = "day"):
    """The frame with koratool's period labels."""
    labels = frame.copy()
    labels["period"] = frame["period"].dt.strftime("%G-W%V" if by == "week" else "%Y-%m-%d")
    return labels


def test_health_equals_koratool(tmp_path, prague):
    root = tmp_path / "archive"
    structure = write(tmp_path / "structure.hjson", STRUCTURE)
    _, door = archive(root)
    plant = [str(PLANT / f) for f in ("base.ini", "parameters.ini", "settings.ini")]
    since = datetime.datetime(2024, 6, 3, 7, 0)  # local time
    for args, kwargs in [
        ([f"--structure-hjson={structure}"], {"structure_hjson": structure}),
        ([f"--structure-hjson={structure}", "--by=week"],
         {"structure_hjson": structure, "by": "week"}),
        ([f"--structure-hjson={structure}", f"--from={since.timestamp()}",
          f"--to={MONDAY + 86400 + 8 * 3600}", "--timeout=15"],
         {"structure_hjson": structure, "from_": since, "to": MONDAY + 86400 + 8 * 3600,
          "timeout": 15}),
        ([f"--base-ini={plant[0]}", f"--parameters-ini={plant[1]}", f"--settings-ini={plant[2]}"],
         {"base_ini": plant[0], "parameters_ini": plant[1], "settings_ini": plant[2]}),
    ]:
        frame = koralib.health(root, **kwargs)
        expected = koratool_frame([*args, str(root)])
        assert len(expected) > 0
        pd.testing.assert_frame_equal(as_koratool(frame, kwargs.get("by", "day")), expected,
                                      check_exact=True)
        assert str(frame["period"].dt.tz) == "Europe/Prague"

    # The delays themselves: from the door's command rising to its closed input falling, on the
    # local day of the command; those over the time-out are misses.
    frame = koralib.health([root], structure_hjson=structure)
    assert frame["actuator"].unique().tolist() == ["Door", "Gate"]
    rows = frame[frame["actuator"] == "Door"]
    assert rows["period"].tolist() == [
        pd.Timestamp(f"2024-06-0{d}", tz="Europe/Prague") for d in (2, 3, 4)]
    for (_, row), day in zip(rows.iterrows(), range(3)):
        delays, late = door[day]
        assert (row["open_edges"], row["open_missing"]) == (len(delays) + late[0], late[0])
        assert row["open_median"] == pytest.approx(np.median(delays), rel=1e-12)
        assert row["open_p90"] == pytest.approx(np.percentile(delays, 90), rel=1e-12)
        assert row["open_max"] == max(delays)
    gate = frame[frame["actuator"] == "Gate"]
    assert gate["open_missing"].tolist() == [1, 1, 1]
    # By week: Sunday ends week 22, which began on Monday 27 May.
    week = koralib.health(root, structure_hjson=structure, by="week")
    assert week["period"].tolist()[:2] == [pd.Timestamp("2024-05-27", tz="Europe/Prague"),
                                          pd.Timestamp("2024-06-03", tz="Europe/Prague")]

    with pytest.raises(koralib.ValueError):
        koralib.health(root, structure_hjson=structure, by="month")
    no_actuator = write(tmp_path / "none.hjson", "{Horn: {sig_open: \"IORSH_DO_030\"}}")
    with pytest.raises(koralib.ValueError) as e:
        koralib.health(root, structure_hjson=no_actuator)
    assert str(e.value) == koratool("health", f"--structure-hjson={no_actuator}", root,
                                    check=False).stderr.strip()


def test_health_cache_is_used_only_when_asked(tmp_path, prague):
    root = tmp_path / "archive"
    structure = write(tmp_path / "structure.hjson", STRUCTURE)
    archive(root)
    first = koralib.health(root, structure_hjson=structure, cache=False)
    assert (first.attrs["files"], first.attrs["files_read"]) == (3, 3)
    assert not prague.exists()
    cached = koralib.health(root, structure_hjson=structure)
    assert cached.attrs["files_read"] == 3 and prague.is_dir()
    again = koralib.health(root, structure_hjson=structure)
    assert again.attrs["files_read"] == 0
    pd.testing.assert_frame_equal(again, first, check_exact=True)
    # Counts, as the help says, not lists of files.
    assert type(again.attrs["files"]) is int and type(again.attrs["files_read"]) is int
    help_text = " ".join(koralib.health.__doc__.split())
    assert "two counts: ``files``, the number of recordings found" in help_text


def test_health_names_its_own_parameters(tmp_path, prague, monkeypatch):
    # No structure given and none where the viewer looks (../set/ of the working directory).
    run = tmp_path / "run"
    run.mkdir()
    monkeypatch.chdir(run)
    fn = write(tmp_path / "r.jsons", record("IORSH_DO_010", MONDAY, 1))
    for kwargs, expected in [
        ({}, "no plant structure: give structure_hjson=, or base_ini= and parameters_ini="),
        ({"base_ini": str(PLANT / "base.ini")},
         "a structure from base.ini needs both base.ini and parameters.ini"),
    ]:
        with pytest.raises(koralib.ValueError) as e:
            koralib.health(fn, cache=False, **kwargs)
        assert str(e.value) == expected
    # koratool keeps its flags.
    assert "give --structure-hjson," in koratool("health", fn, cwd=run, check=False).stderr


def test_health_damage_warns_and_strict_raises(tmp_path, prague):
    root = tmp_path / "archive"
    structure = write(tmp_path / "structure.hjson", STRUCTURE)
    fns = archive(root)[0]
    # Sunday's file cut inside its last line: Sunday counts up to the cut.
    text = Path(fns[0]).read_text()
    Path(fns[0]).write_text(text[:-20])
    args = [f"--structure-hjson={structure}", str(root)]
    reported = koratool("health", "--format=csv", *args)
    with pytest.warns(koralib.DamageWarning) as caught:
        frame = koralib.health(root, structure_hjson=structure)
    assert [str(w.message) + "\n" for w in caught] == [reported.stderr]
    assert caught[0].filename == __file__  # attributed to the caller
    pd.testing.assert_frame_equal(as_koratool(frame), koratool_frame(args), check_exact=True)
    (damage,) = frame.attrs["damages"]
    assert damage["fn"] == fns[0] and damage["records"] > 0

    with pytest.raises(koralib.DamageError) as e:
        koralib.health(root, structure_hjson=structure, strict=True)
    failed = koratool("health", "--strict", *args, check=False)
    assert failed.returncode == 1 and str(e.value) == failed.stderr.strip()
    with warnings.catch_warnings():
        warnings.simplefilter("error", koralib.DamageWarning)
        with pytest.raises(koralib.DamageWarning):
            koralib.health(root, structure_hjson=structure)
