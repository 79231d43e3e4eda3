"""Dosings from Python, against koratool dosings on the same files."""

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

# Two silos sharing a coarse flow dose onto one scale; an admixture bin also empties into the
# hopper (an event of its scale, no feeder).
STRUCTURE = """\
{
  Scale: { _name: "Scale", _type: "Scale", sig: "W", coefficient: 0.5, offset: 10,
           steadying_duration: 2.0 }
  Bin: { _name: "Bin", _type: "Bin", scale: "Scale", sig_open: "D" }
  S1: { _name: "S1", _type: "Silo", sig_open: "G1", sink: "Bin", sig_fast: "F" }
  S2: { _name: "S2", _type: "Silo", sig_open: "G2", sink: "Bin", sig_fast: "F" }
  Admixture: { _name: "Admixture", _type: "Bin", sig_open: "A", sink: "Bin" }
}
"""

DAY = 1717365600  # 2024-06-03 00:00 in Prague


def record(k: str, t: float, v: float) -> str:
    return f'{{"type": "value_integer", "k": "{k}", "v": {v}, "t": {t!r}}}\n'


def plant(root: Path) -> None:
    """Two days of batches; each day's last dosing settles in the next file, which lies in a
    month ZIP archive."""
    events = [(DAY - 60, k, 0) for k in ("G1", "G2", "F", "A", "D")] + [(DAY - 60, "W", 0)]
    w = 0
    for day in range(2):
        for i in range(6):
            t = DAY + day * 86400 + 3600 * (8 + i)
            for feeder, length in (("G1", 10 + i), ("G2", 4 + day)):
                events += [(t, feeder, 1), (t, "F", 1), (t + length / 2, "F", 0)]
                for s in range(length):
                    w += 20 - 3 * day
                    events.append((t + s + 0.5, "W", w))
                events += [(t + length, feeder, 0), (t + length + 0.7, "W", w + 8 + i)]
                w += 8 + i
                # The fourth batch's S1 is interrupted: S2 opens a second after its cut.
                t += length + (1 if i == 3 else 5)
            events += [(t + 60, "D", 1), (t + 90, "W", 0), (t + 91, "D", 0)]
            w = 0
    events.sort(key=lambda e: e[0])
    cut = DAY + 86400 + 8 * 3600 + 11  # inside the second day's first dosing
    root.mkdir(parents=True)
    write(root / "signals_20240603.jsons",
          "".join(record(k, t, v) for t, k, v in events if t < cut))
    with zipfile.ZipFile(root / "2024_06.zip", "w") as z:
        z.writestr("signals_20240604.jsons",
                   "".join(record(k, t, v) for t, k, v in events if t >= cut))


@pytest.fixture
def prague(monkeypatch):
    monkeypatch.setenv("TZ", "Europe/Prague")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def koratool_frame(args: list) -> "pandas.DataFrame":
    out = koratool("dosings", "--format=csv", *args).stdout
    return pd.read_csv(io.StringIO(out), float_precision="round_trip")


def test_dosings_equal_koratool(tmp_path, prague):
    root = tmp_path / "archive"
    plant(root)
    structure = write(tmp_path / "structure.hjson", STRUCTURE)
    for by in ("dosing", "day", "week"):
        frame = koralib.dosings(root, structure_hjson=structure, by=by)
        expected = koratool_frame([f"--structure-hjson={structure}", f"--by={by}", str(root)])
        assert len(expected) > 0
        labels = frame.copy()
        if by == "dosing":
            assert str(frame["t"].dt.tz) == "Europe/Prague"
            labels["t"] = [t.timestamp() for t in frame["t"]]
        else:
            labels["period"] = frame["period"].dt.strftime("%G-W%V" if by == "week" else "%Y-%m-%d")
        pd.testing.assert_frame_equal(labels, expected, check_exact=True, check_dtype=False)

    frame = koralib.dosings([root], structure_hjson=structure)
    assert len(frame) == 24
    assert frame["interrupted"].sum() == 2
    # The dosing cut off by the file's end settles in the ZIP member: it has its amount.
    first_of_day2 = frame[frame["t"] >= pd.Timestamp("2024-06-04", tz="Europe/Prague")].iloc[0]
    assert first_of_day2["feeder"] == "S1" and not np.isnan(first_of_day2["dosed"])

    with pytest.raises(koralib.ValueError):
        koralib.dosings(root, structure_hjson=structure, by="month")
    help_text = " ".join(koralib.dosings.__doc__.split())
    assert "a dosing that settles in the next file is measured there" in help_text
