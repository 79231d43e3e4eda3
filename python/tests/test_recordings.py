"""Recordings from Python: the record stream, the load as arrays and frames, damage, failures,
memory, and the measurements, each against koratool on the same files."""

from __future__ import annotations

import gc
import io
import math
import os
import pydoc
import re
import signal
import warnings
from pathlib import Path

import numpy as np
import pytest

import koralib
from conftest import FORMATS, json_lines, koratool, same, write

pd = pytest.importorskip("pandas")


# ----------------------------------------------------------------------------------- reading


@pytest.mark.parametrize("suffix", FORMATS)
@pytest.mark.parametrize("options", [
    {},
    {"since": 1020.5, "till": 1030},
    {"deaggregated": True},
])
def test_read_equals_koratool_cat(recordings, suffix, options):
    fn = recordings[suffix]
    args = ["cat"]
    if options.get("deaggregated"):
        args.append("--deaggregated")
    for k in ("since", "till"):
        if k in options:
            args.append(f"--{k}={options[k]}")
    expected = json_lines(koratool(*args, fn).stdout)
    got = list(koralib.read(fn, **options))
    assert len(got) == len(expected) > 0
    for g, e in zip(got, expected):
        assert same(g, e), (g, e)


def test_read_is_lazy_and_stops_at_a_failure(recordings, tmp_path):
    # Nothing is opened before the first item: a missing file fails at the first pull.
    items = koralib.read([recordings[".jsons"], tmp_path / "missing.jsons"])
    first = next(items)
    assert first["type"] == "header"
    rest = []
    with pytest.raises(koralib.IoError) as e:
        for item in items:
            rest.append(item)
    assert str(e.value) == koratool("cat", tmp_path / "missing.jsons", check=False).stderr.strip()
    assert len(rest) == 9  # the first file's items, gap marker included, before the failure
    assert list(items) == []
    items = koralib.read(recordings[".jsons"])
    next(items)
    items.close()
    assert list(items) == []


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("drain", [list, pd.DataFrame])
def test_a_signal_stops_a_reading_drained_in_c(tmp_path, drain):
    # list() and pandas take every item without running Python in between: only the reading
    # itself can notice Ctrl+C (here a timer's signal whose handler raises) before the end.
    n = 200_000
    fn = write(tmp_path / "long.jsons", "".join(
        f'{{"type": "value_integer", "k": "A", "v": {i % 2}, "t": {i}}}\n' for i in range(n)))
    items = koralib.read(fn)
    assert next(items)["t"] == 0

    def interrupt(signum, frame):
        raise Interrupted

    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(Interrupted):
            drain(items)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # Stopped on the way; asked again, the reading goes on from there without a loss.
    rest = [r["t"] for r in items]
    assert 1 < len(rest) < n - 1
    assert rest == list(range(rest[0], n))


# -------------------------------------------------------------------------------------- load


def series_as_koratool(load):
    """koralib.load's result in koratool series' form."""
    def points(a):
        return [None if math.isnan(x) else float(x) for x in a]
    return {
        "vars": sorted(load),
        "bounds": list(load.bounds),
        "xdata": {k: points(t) for k, (t, v) in load.items()},
        "data": {k: points(v) for k, (t, v) in load.items()},
    }


@pytest.mark.parametrize("suffix", FORMATS)
def test_load_equals_koratool_series(recordings, suffix):
    fn, settings = recordings[suffix], recordings["settings"]
    for args, kwargs in [
        ([fn], {}),
        ([f"--settings-ini={settings}", fn], {"settings_ini": settings}),
        (["--since=1020.5", "--till=1030", fn], {"since": 1020.5, "till": 1030}),
    ]:
        (expected,) = json_lines(koratool("series", *args).stdout)
        got = koralib.load(fn, **kwargs)
        assert same(series_as_koratool(got), expected)
        (summary,) = json_lines(koratool("series", "--summary", *args).stdout)
        assert got.records == summary["records"]
    assert "IORSH_AI_03_recalc" in koralib.load(fn, settings_ini=settings)


def test_arrays_stay_valid_after_the_rest_of_the_load_is_gone(recordings):
    load = koralib.load(recordings[".jsons"])
    t, v = load["IORSH_DI_001"]
    # The library's buffer itself, owned through a capsule: no copy was made.
    assert type(t.base).__name__ == "PyCapsule" and not t.flags.owndata
    assert t.dtype == np.float64 and v.dtype == np.float64
    del load
    gc.collect()
    # Memory that the load freed is taken again by others.
    churn = [koralib.load(recordings[".jsons"]) for _ in range(20)]
    del churn
    gc.collect()
    assert t.tolist() == [1010, 1020.5, 1020.5, 1030, 1030, 1040, 1040, 1040]
    assert v.tolist() == [0, 0, 1, 1, 1, 1, 0, 0]


# ------------------------------------------------------------------------- failures and damage


def test_failures_raise_with_the_librarys_text(tmp_path, recordings):
    # A record without a signal fails the load (a value that is no number is damage instead).
    bad = write(tmp_path / "bad.jsons", '{"type": "value_integer", "k": "A", "v": 1, "t": 10}\n'
                                        '{"type": "value_integer", "v": 2, "t": 11}\n')
    cases = [
        ([recordings[".jsons"], tmp_path / "a.txt"], koralib.FormatError),
        ([tmp_path / "missing.jsons"], koralib.IoError),
        ([bad], koralib.FormatError),
    ]
    for fns, kind in cases:
        expected = koratool("series", *fns, check=False).stderr.strip()
        with pytest.raises(kind) as e:
            koralib.load(fns)
        assert str(e.value) == expected
        assert isinstance(e.value, koralib.KoraError)
    # The kinds are Python's own kinds too.
    assert issubclass(koralib.IoError, OSError) and issubclass(koralib.KeyError, KeyError)
    with pytest.raises(KeyError) as e:
        koralib.response(recordings[".jsons"], "IORSH_DI_001", "NOPE")
    assert str(e.value) == "no signal NOPE in the load"
    with pytest.raises(koralib.ValueError):
        koralib.response(recordings[".jsons"], "IORSH_DI_001", "IORSH_DI_001", edge="up")


def test_damage_warns_and_strict_raises(damaged):
    reported = koratool("series", *damaged).stderr
    with pytest.warns(koralib.DamageWarning) as caught:
        load = koralib.load(damaged)
    assert [str(w.message) + "\n" for w in caught] == [reported]
    assert caught[0].filename == __file__  # attributed to the caller
    (expected,) = json_lines(koratool("series", *damaged).stdout)
    assert same(series_as_koratool(load), expected)
    assert math.isnan(load["C"][1][1])  # C ends with the damaged file: a break
    (check,) = [c for c in json_lines(koratool("check", *damaged, check=False).stdout)
                if not c["ok"]]
    assert load.damages == [{"fn": damaged[1], **check["damage"], "records": 2, "last_t": 21.0}]

    with pytest.raises(koralib.DamageError) as e:
        koralib.load(damaged, strict=True)
    assert str(e.value) == koratool("series", "--strict", *damaged, check=False).stderr.strip()
    assert (e.value.offset, e.value.line) == (check["damage"]["offset"], 3)
    # A reading does not go past damage: the records before it, then the failure.
    items = []
    with pytest.raises(koralib.DamageError):
        for item in koralib.read(damaged):
            items.append(item)
    assert len(items) == 4

    with warnings.catch_warnings():
        warnings.simplefilter("error", koralib.DamageWarning)
        with pytest.raises(koralib.DamageWarning):
            koralib.load(damaged)
    # Every file damaged at its start: nothing to work on.
    with pytest.warns(koralib.DamageWarning), pytest.raises(koralib.FormatError) as e:
        koralib.load([write_nuls(damaged[0])])
    assert str(e.value) == "no recording could be read: every file is damaged at its start"


def test_damage_error_tells_both_offsets(tmp_path, damaged):
    # Compressed data cut off: the decoding fails at a byte of the compressed file (the message's),
    # the damaged record begins at a byte of the decompressed data (the damage line's).
    lines = "".join(f'{{"type": "value_integer", "k": "A", "v": {i % 7}, "t": {i}}}\n'
                    for i in range(20000))
    whole = tmp_path / "whole.jsons.xz"
    koratool("convert", write(tmp_path / "whole.jsons", lines), whole)
    cut = tmp_path / "cut.jsons.xz"
    cut.write_bytes(whole.read_bytes()[:int(whole.stat().st_size * 0.6)])
    (check,) = json_lines(koratool("check", cut, check=False).stdout)
    with pytest.raises(koralib.DamageError) as e:
        koralib.load(cut, strict=True)
    in_message = int(re.search(r"byte offset (\d+)", str(e.value)).group(1))
    assert e.value.offset == check["damage"]["offset"] > 0
    assert e.value.compressed_offset == in_message <= cut.stat().st_size
    assert e.value.compressed_offset != e.value.offset
    assert "decompressed" in koralib.DamageError.__doc__
    # Data that decodes: the one offset, in the file as it is.
    with pytest.raises(koralib.DamageError) as e:
        koralib.load(damaged, strict=True)
    assert e.value.compressed_offset is None
    assert e.value.offset == len(Path(damaged[1]).read_bytes().rsplit(b"\n", 1)[0]) + 1


def write_nuls(fn):
    with open(fn, "wb") as f:
        f.write(b"\0" * 10)
    return fn


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def test_loads_leak_nothing(tmp_path):
    """A loop of loads that fail late, of damaged loads and of loads that succeed keeps its
    memory flat."""
    lines = "".join(
        f'{{"type": "value_float", "k": "IORSH_AI_{i % 50:02d}", "v": {i}.5, "t": {i}}}\n'
        for i in range(5000))
    good = write(tmp_path / "good.jsons", lines)
    cut = write(tmp_path / "cut.jsons", lines + '{"type": "value_float", "k": "A", "v": 1')
    bad = write(tmp_path / "bad.jsons",
                lines + '{"type": "value_float", "k": "A", "v": "x", "t": 1}\n')
    runs = [
        lambda: koralib.load([good, tmp_path / "a.txt"]),
        lambda: koralib.load([good, bad]),
        lambda: koralib.load([good, cut], strict=True),
        lambda: koralib.load_frame([good, bad]),
        lambda: koralib.load([cut]),
        lambda: koralib.load_frame([good], wide=True, signals=["IORSH_AI_01"]),
    ]

    def loop(n):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(n):
                for run in runs:
                    try:
                        run()
                    except koralib.KoraError:
                        pass
        gc.collect()

    loop(3)
    before = rss_mb()
    loop(30)
    assert rss_mb() - before < 4


# ------------------------------------------------------------------------------------ frames


def test_long_frame_has_one_row_per_record(recordings, damaged):
    fn = recordings[".jsons"]
    frame = koralib.load_frame(fn)
    assert list(frame.columns) == ["time", "signal", "value"]
    assert frame["signal"].dtype == "category"
    assert frame["time"].is_monotonic_increasing
    # Per signal, its records' times and values (the average of a range record), in order.
    records = [r for r in koralib.read(fn) if r.get("k")]
    for k, rows in frame.groupby("signal", observed=True):
        mine = [r for r in records if r["k"] == k]
        assert rows["time"].tolist() == [r["t"] for r in mine]
        assert rows["value"].tolist() == [r.get("avg", r.get("v")) for r in mine]
    assert frame.attrs["bounds"] == (1010.0, 1040.0)
    # Ties in time go by the order of the signals asked for.
    two = koralib.load_frame(fn, signals=["IORSH_DI_001", "IORSH_AO_01"])
    assert two[two["time"] == 1030]["signal"].tolist() == ["IORSH_DI_001", "IORSH_AO_01"]
    with pytest.raises(koralib.KeyError):
        koralib.load_frame(fn, signals=["NOPE"])

    with pytest.warns(koralib.DamageWarning):
        frame = koralib.load_frame(damaged)
    a = frame[frame["signal"] == "A"]
    assert a["time"].tolist() == [10, 20, 21, 30]
    assert np.isnan(a["value"].iloc[2])  # the break: no value from there


def test_wide_frame_equals_koratool_export(recordings, damaged):
    for fns in ([recordings[".jsons"]], damaged):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            frame = koralib.load_frame(fns, wide=True)
        csv = pd.read_csv(io.StringIO(koratool("export", *fns).stdout))
        assert frame.index.name == "time"
        assert frame.index.tolist() == csv["t"].tolist()
        assert list(frame.columns) == list(csv.columns[2:])
        assert np.array_equal(frame.to_numpy(), csv.iloc[:, 2:].to_numpy(float), equal_nan=True)


def test_local_time_is_the_viewers_local_time(recordings, monkeypatch):
    import time

    monkeypatch.setenv("TZ", "Europe/Prague")
    time.tzset()
    try:
        fn = recordings[".jsons"]
        frame = koralib.load_frame(fn, wide=True, time="local")
        csv = pd.read_csv(io.StringIO(koratool("export", fn).stdout))
        assert str(frame.index.tz) == "Europe/Prague"
        shown = frame.index.strftime("%Y-%m-%d %H:%M:%S.%f").str[:-3]
        assert shown.tolist() == csv["time"].tolist()
        long = koralib.load_frame(fn, time="local")
        assert long["time"].iloc[0] == pd.Timestamp(1010, unit="s", tz="UTC")
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()


# ------------------------------------------------------------------------------ measurements


def test_measurements_equal_koratool(recordings):
    fn, settings = recordings[".jsons"], recordings["settings"]
    loaded = koralib.load(fn, settings_ini=settings)
    for source, kwargs in [(fn, {"settings_ini": settings}), (loaded, {}), (dict(loaded), {})]:
        calibration = f"--settings-ini={settings}"
        expected = json_lines(koratool("stats", "--from=1015", calibration, fn).stdout)
        got = koralib.stats(source, from_=1015, **kwargs)
        assert got.index.tolist() == [e["k"] for e in expected]
        for e in expected:
            for column, value in e.items():
                if column != "k":
                    mine = got.at[e["k"], column].item()
                    assert same(mine, math.nan if value is None else value), (e["k"], column)

        out = json_lines(koratool("response", "--command=IORSH_DI_001",
                                  "--feedback=IORSH_AI_03_recalc", "--feedback-edge=change",
                                  "--timeout=30", calibration, fn).stdout)
        got = koralib.response(source, "IORSH_DI_001", "IORSH_AI_03_recalc",
                               feedback_edge="change", timeout=30, **kwargs)
        assert got["t"].tolist() == [e["t"] for e in out[:-1]]
        delays = [None if math.isnan(d) else d for d in got["delay"]]
        assert delays == [e["delay"] for e in out[:-1]]
        assert got.attrs["summary"] == out[-1]

        out = json_lines(koratool("cycles", "--trigger=IORSH_DI_001", "--signal=IORSH_AI_03",
                                  "--before=5", "--after=10", calibration, fn).stdout)
        got = koralib.cycles(source, "IORSH_DI_001", "IORSH_AI_03", before=5, after=10, **kwargs)
        assert [{"t": c["t"], "x": c["x"].tolist(), "y": c["y"].tolist()} for c in got] == out
    with pytest.raises(koralib.ValueError):
        koralib.stats(loaded, settings_ini=settings)


def test_help_explains_the_load():
    text = pydoc.render_doc(koralib.load)
    for words in ("closing point", "_recalc", "DamageWarning", "strict", "without a copy"):
        assert words in text
    assert "one row" in pydoc.render_doc(koralib.load_frame)
