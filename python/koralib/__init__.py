"""The plant library from Python.

Recordings of a concrete-batching plant's control system read by the library itself: the
record stream (:func:`read`), the viewer's load as numpy arrays (:func:`load`) and as pandas
frames (:func:`load_frame`), the measurements of the viewer's panels (:func:`stats`,
:func:`response`, :func:`cycles`), actuator health across an archive (:func:`health`), the
dosings of every silo (:func:`dosings`), when a condition over signals held (:func:`find`), and the plant's files (:func:`context`, :func:`structure`, :func:`list`, and the modules
:mod:`koralib.ini`, :mod:`koralib.exchange`, :mod:`koralib.placements`,
:mod:`koralib.parameters`).

Failures raise :class:`KoraError` or one of its kinds, with the library's message (file, line
or byte offset, field). A damaged recording (cut off by a power cut, corrupt) is read up to its
damage and reported as a :class:`DamageWarning`; ``strict=True`` raises :class:`DamageError`
instead. The library's log goes to the Python logger ``"koralib"``.

Times (``since``, ``till``, ``from_``, ``to``): seconds since the epoch (int or float), or a
``datetime.datetime``, ``pandas.Timestamp`` or ``numpy.datetime64``. One without a zone (a naive
datetime or Timestamp, and every datetime64, which has none) is local time: the zone of TZ,
else the system's, as the viewer shows times; one with a zone is that instant.

File names: ``str``, ``bytes`` or ``os.PathLike``; a name that is not UTF-8 is taken as bytes,
or as the ``str`` that :func:`os.fsdecode` makes of it (surrogate escapes). Names handed back
(:func:`list`, the ``fn`` of damages) are in that form, so they open again; messages show such
bytes as ``\\xNN``.
"""

from __future__ import annotations

import builtins
import os
from collections.abc import Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, Union

import numpy as np

from . import _koralib
from ._koralib import (
    CorruptDataError,
    DamageError,
    DamageWarning,
    FormatError,
    IoError,
    KeyError,
    KoraError,
    TypeError,
    ValueError,
)

if TYPE_CHECKING:
    import datetime

    import pandas

# Not in a star import: list, KeyError, TypeError and ValueError, which would hide Python's own.
__all__ = [
    "Context", "CorruptDataError", "DamageError", "DamageWarning", "FormatError", "IoError",
    "KoraError", "Load", "context", "cycles", "dosings", "exchange", "find", "health", "ini", "load", "load_frame",
    "local_time", "parameters", "placements", "read", "response", "stats", "structure",
    "symbolic_names",
]

# A file name: str (with the surrogate escapes of os.fsdecode for bytes that are not UTF-8),
# bytes, or os.PathLike.
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Paths = Union[Path, Sequence[Path]]
Time = Union[float, int, "datetime.datetime", np.datetime64, None]
Series = tuple[np.ndarray, np.ndarray]


def _path(fn: Path) -> bytes:
    # The name's own bytes: a name that is not UTF-8 reaches the file system as it was found.
    return os.fsencode(fn)


def _opt_path(fn: Optional[Path]) -> Optional[bytes]:
    return None if fn is None else _path(fn)


def _paths(fns: Paths) -> "builtins.list[bytes]":
    if isinstance(fns, (str, bytes, os.PathLike)):
        return [_path(fns)]
    return [_path(fn) for fn in fns]


def _flag(value: Any, name: str) -> bool:
    # "no" and "false" are true as Python reads them: only a truth value is taken for one.
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError(f"{name} must be True or False, not {type(value).__name__}")


def _local_seconds(naive: "datetime.datetime") -> float:
    # The C library's local time (TZ, else the system's), as the library's own local days and
    # a datetime's timestamp() take it; a pandas Timestamp's timestamp() would take UTC.
    import datetime

    return datetime.datetime(naive.year, naive.month, naive.day, naive.hour, naive.minute,
                             naive.second, naive.microsecond, fold=naive.fold).timestamp()


def _time(t: Time, name: str) -> Optional[float]:
    """Seconds since the epoch; a datetime, pandas Timestamp or numpy datetime64 without a zone
    is local time."""
    import datetime

    if t is None:
        return None
    if isinstance(t, datetime.datetime):
        if t != t:  # pandas.NaT
            raise ValueError(f"{name} is no time (NaT)")
        if t.utcoffset() is not None:
            return float(t.timestamp())
        return _local_seconds(t) + getattr(t, "nanosecond", 0) * 1e-9
    if isinstance(t, np.datetime64):
        if np.isnat(t):
            raise ValueError(f"{name} is no time (NaT)")
        whole = t.astype("datetime64[s]")
        naive = whole.item()
        if not isinstance(naive, datetime.datetime):
            raise ValueError(f"{name} is out of the range of datetime: {t}")
        return _local_seconds(naive) + float((t - whole) / np.timedelta64(1, "ns")) * 1e-9
    try:
        return float(t)
    except builtins.TypeError:
        raise TypeError(f"{name} must be seconds since the epoch, a datetime, a pandas Timestamp "
                        f"or a numpy datetime64, not {type(t).__name__}") from None


def local_time(t: Any) -> "pandas.DatetimeIndex":
    """Seconds since the epoch as pandas timestamps in the local zone (TZ, else the system's).

    Rounded to the microsecond, as the library's local times are.
    """
    import pandas as pd

    seconds = np.asarray(t, dtype=np.float64)
    us = np.round(seconds * 1e6).astype("int64")
    utc = pd.DatetimeIndex(us.astype("datetime64[us]").astype("datetime64[ns]"), tz="UTC")
    return utc.tz_convert(_local_zone())


def _local_zone() -> Any:
    zone = _koralib.local_zone()
    if zone is None:
        # TZ holds a POSIX rule that has no name in the zone database: the C library's rules.
        from dateutil import tz  # type: ignore[import]

        return tz.tzlocal()
    return zone


# ---------------------------------------------------------------------------------- recordings


def read(
    fns: Paths, since: Time = None, till: Time = None, deaggregated: bool = False
) -> Iterator[dict]:
    """The records of the recordings, one dict at a time, as the library reads them.

    The files are read one after another in the order given (not merged), each limited to
    records with since <= t <= till (the first record after till ends a file; times as the
    module's help says: a naive datetime is local time); the reader is
    chosen by the name: ".jsons", ".jsons.xz", ".msgpack", ".msgpack.xz", ".dat". Fields keep
    their order; integers stay int and floats float. Where a JSON-lines reader dropped
    unreadable text from a line it hands on an empty dict (a gap marker).

    With ``deaggregated``, as the library's deaggregated reading: a range record's "t" becomes
    the opening of its window (the closing one moves to "t_end"), each file's records are put
    back into time order batch by batch, and a file that fails becomes one error record
    ("type": "error", "fn", "traceback") while the reading goes on with the next.

    Nothing is opened before the first record is asked for. A failure raises when it is met,
    after every record before it; a damaged file raises :class:`DamageError` (a reading hands
    on records, it does not go past damage: :func:`load` does). ``close()`` on the iterator
    stops the reading early. Ctrl+C stops a reading that ``list()`` or pandas drains; the
    iterator goes on from where it stopped when asked again.
    """
    return _koralib.read(_paths(fns), _time(since, "since"), _time(till, "till"),
                         _flag(deaggregated, "deaggregated"))


class Load(dict[str, Series]):
    """The result of :func:`load`: signal name -> (times, values), a dict in name order.

    Attributes: ``bounds`` (earliest, latest) time of the load's data records (``(None, None)``
    when there were none), ``records`` (the items the load counted, header and footer records
    included), ``damages`` (one dict per damaged file: fn, offset, line, message, records,
    last_t).
    """

    bounds: "tuple[Optional[float], Optional[float]]"
    records: int
    damages: "builtins.list[dict]"

    def __init__(self, series: "dict[str, Series]", bounds: Any = (None, None),
                 records: int = 0, damages: "Optional[builtins.list[dict]]" = None) -> None:
        super().__init__(series)
        self.bounds = (bounds[0], bounds[1])
        self.records = records
        self.damages = damages or []


_LOAD_RULES = """
    The load's rules, as the viewer's: whatever the order given, the files load as one, in the
    time order of their first records (names break ties); where files overlap their records are
    merged by time and a record the same as one already taken (signal, time, value) counts once,
    so no series runs back in time and a file beside its copy loads once. Each file is limited
    to since <= t <= till (seconds since the epoch, or a datetime, pandas Timestamp or numpy
    datetime64; one without a zone is local time). Every data record of a signal adds a
    step to its series: the value before holds up to the record's time, then the record's value
    takes over (its "v"; the "avg" of a range record), so a change shows as two points at one
    time. Every series ends with a closing point at the load's latest time, holding its last
    value. With ``settings_ini``, each analog input that has both a coefficient and an offset
    there also gets a recalculated series "<k>_recalc" (value * coefficient + offset).

    Damage: a damaged recording (cut off by a power cut, corrupt) is read up to its damage and
    the load goes on with the next file; each damage is reported as a :class:`DamageWarning`
    whose message is the standard line ("FN: damaged at byte N[, line L]: MESSAGE; the data after
    it is not used"), and each series the file touched gets a break at the file's last good
    time (a point whose value is NaN, meaning no value until the series' next point), unless
    another file of the load holds the signal from before that time to after it. When every
    file is damaged before its first record the load fails (:class:`FormatError`).
    ``strict=True`` raises :class:`DamageError` on the first damage instead. A file that cannot
    be opened (:class:`IoError`) or of unknown kind (:class:`FormatError`) fails the load either
    way. Ctrl+C stops a load.
"""


def load(
    fns: Paths,
    since: Time = None,
    till: Time = None,
    settings_ini: Optional[Path] = None,
    strict: bool = False,
) -> Load:
    """The viewer's load: signal name -> (times, values), two float64 numpy arrays each.

    The arrays are the library's own buffers, handed over without a copy; each owns its buffer,
    so it stays valid for as long as it is kept, whatever else of the load is dropped. They are
    the staircase the viewer draws (as ``koratool series`` prints it), breaks as NaN; for one row
    per record see :func:`load_frame`.
    """
    series, attrs = _koralib.load(
        _paths(fns), _time(since, "since"), _time(till, "till"), _opt_path(settings_ini),
        _flag(strict, "strict"))
    return Load(series, **attrs)


load.__doc__ = (load.__doc__ or "") + _LOAD_RULES


def _time_column(t: np.ndarray, time: str) -> Any:
    if time == "seconds":
        return t
    if time == "local":
        return local_time(t)
    raise ValueError(f"time must be 'seconds' or 'local', not {time!r}")


def load_frame(
    fns: Paths,
    since: Time = None,
    till: Time = None,
    settings_ini: Optional[Path] = None,
    strict: bool = False,
    *,
    wide: bool = False,
    signals: Optional[Sequence[str]] = None,
    time: str = "seconds",
) -> "pandas.DataFrame":
    """The viewer's load as a pandas DataFrame.

    Long form (the default): columns ``time``, ``signal`` (categorical) and ``value``, one row
    per point a record made in a series: per data record of a signal one row at the record's
    time with its value (also when it repeats the value before), and for a break one row with
    the value NaN at the damaged file's last good time. The staircase's doubled points (the value
    held up to a change) and the closing point at the load's end are left out; ``bounds`` in
    ``frame.attrs`` keeps the load's span. Rows are in time order; rows of one time in the order
    of ``signals`` (name order by default), each signal's rows in the order of its records.

    ``wide=True``: one column per signal, indexed by ``time``: the rows of the CSV export over the
    load's bounds (as ``koratool export`` writes them): a row at the earliest time and one at
    every later time at which one of the signals has a point, the closing time included; each
    value held from the signal's last point at or before the row (after all of its points at
    that time), NaN before its first point and within a break. It holds rows times columns
    numbers: choose ``signals`` for long loads.

    ``signals``: the signals to keep, in this order (default: every signal, by name): a sequence
    of names, or one name as a str; a name the load lacks raises :class:`KeyError`. ``wide`` and
    ``strict`` are True or False (anything else raises :class:`TypeError`). ``time``:
    ``"seconds"`` (float seconds since the epoch) or ``"local"`` (pandas timestamps in the local
    zone, see :func:`local_time`).

    ``frame.attrs`` holds ``bounds``, ``records`` and ``damages`` as :class:`Load` does.
    """
    import pandas as pd

    if signals is None:
        names = []
    elif isinstance(signals, str):
        names = [signals]  # one name, not its letters
    else:
        names = [str(s) for s in signals]
    if time not in ("seconds", "local"):
        raise ValueError(f"time must be 'seconds' or 'local', not {time!r}")
    wide = _flag(wide, "wide")
    args = (_paths(fns), _time(since, "since"), _time(till, "till"), _opt_path(settings_ini),
            _flag(strict, "strict"), names)
    if wide:
        t, values, names, attrs = _koralib.load_wide(*args)
        index = pd.Index(_time_column(t, time), name="time")
        frame = pd.DataFrame(values, index=index, columns=pd.Index(names), copy=False)
    else:
        t, codes, names, v, attrs = _koralib.load_long(*args)
        frame = pd.DataFrame({
            "time": _time_column(t, time),
            "signal": pd.Categorical.from_codes(codes, categories=pd.Index(names, dtype=object)),
            "value": v,
        }, copy=False)
    frame.attrs.update(attrs)
    return frame


load_frame.__doc__ = (load_frame.__doc__ or "") + _LOAD_RULES


# -------------------------------------------------------------------------------- measurements

Source = Union[Paths, Mapping[str, Series]]

_MEASURE_SOURCE = """
    ``source``: recording file names, loaded as ``koratool`` loads them (no time limits; with
    ``settings_ini``, "_recalc" series are signals too; damage as :func:`load` treats it), or
    series already loaded: :func:`load`'s result, or any mapping of signal name to (times,
    values). The window [A, B] is ``from_`` and ``to``, by default the load's earliest and latest
    time (a mapping's ``bounds`` when it has them, else its series' first and last times); each
    in seconds since the epoch, or a datetime, pandas Timestamp or numpy datetime64, one without a
    zone being local time.
    A series is read as a step function: its value at t is that of its last point at or before
    t; before its first point and within a break it has no value.
"""


def _source(source: Source, settings_ini: Optional[Path]) -> Any:
    if isinstance(source, Mapping):
        if settings_ini is not None:
            raise ValueError("settings_ini applies to file names, not to series already loaded")
        return source
    return _paths(source)


def stats(
    source: Source,
    *,
    from_: Time = None,
    to: Time = None,
    settings_ini: Optional[Path] = None,
    strict: bool = False,
) -> "pandas.DataFrame":
    """Statistics of every signal between two times, as ``koratool stats`` gives them.

    One row per signal that has a value somewhere in [A, B], indexed by ``k`` in name order.
    ``from``/``to``: the later of A and the series' first time, the earlier of B and its last;
    ``at_from``, ``at_to``: the values there; ``min``, ``max``: the least and greatest value
    taken; ``mean``: time-weighted; ``changes``: changes of value in (from, to]; ``rising``,
    ``falling``: the edges among them (from 0 to another value, and back); ``on``: seconds with a
    value other than 0; ``duty``: on / (to - from). NaN where koratool prints null.
    """
    import pandas as pd

    columns = _koralib.stats(_source(source, settings_ini), _time(from_, "from_"),
                             _time(to, "to"), _opt_path(settings_ini), _flag(strict, "strict"))
    k = columns.pop("k")
    return pd.DataFrame(columns, index=pd.Index(k, name="k", dtype=object))


stats.__doc__ = (stats.__doc__ or "") + _MEASURE_SOURCE


def response(
    source: Source,
    command: str,
    feedback: str,
    *,
    edge: str = "rising",
    feedback_edge: Optional[str] = None,
    timeout: Optional[float] = None,
    from_: Time = None,
    to: Time = None,
    settings_ini: Optional[Path] = None,
    strict: bool = False,
) -> "pandas.DataFrame":
    """Command-to-feedback response times, as ``koratool response`` gives them.

    One row per edge of the command of the kind ``edge`` ("rising" or "falling") at times in
    (A, B], in time order: ``t``, the edge's time, and ``delay``, the seconds until the feedback
    answers: becomes other than 0 for a rising edge, 0 for a falling one, unless
    ``feedback_edge`` says otherwise ("rising", "falling", or "change": leaves the value it had
    just before the edge). ``delay`` is NaN when the feedback does not answer before the
    command's next change, within the load, or within ``timeout`` seconds.

    ``frame.attrs["summary"]``: edges, missing, and min, median, max, mean over the delays that
    are there (None when there are none).
    """
    import pandas as pd

    t, delay, summary = _koralib.response(
        _source(source, settings_ini), command, feedback, edge, feedback_edge,
        None if timeout is None else float(timeout), _time(from_, "from_"), _time(to, "to"),
        _opt_path(settings_ini), _flag(strict, "strict"))
    frame = pd.DataFrame({"t": t, "delay": delay})
    frame.attrs["summary"] = summary
    return frame


response.__doc__ = (response.__doc__ or "") + _MEASURE_SOURCE


def cycles(
    source: Source,
    trigger: str,
    signal: str,
    *,
    edge: str = "rising",
    before: float = 0.0,
    after: float = 60.0,
    from_: Time = None,
    to: Time = None,
    settings_ini: Optional[Path] = None,
    strict: bool = False,
) -> "builtins.list[dict]":
    """One signal around each edge of a trigger signal, as ``koratool cycles`` gives it.

    One dict per edge of the trigger of the kind ``edge`` at times in (A, B], in time order:
    ``t``, the edge's time, and ``x``, ``y`` (numpy arrays), the signal over [t - before,
    t + after], ended at the trigger's next edge of the kind where that comes first, narrowed to
    the signal's own first and last time, with times relative to t: a point at the window's
    start with the value there, every point strictly inside, a point at its end with the value
    held up to it and, unless the window ended at the next edge, one with the value there where
    that differs (a step right at the end). Empty when the signal has no value in the window.
    """
    return _koralib.cycles(_source(source, settings_ini), trigger, signal, edge, float(before),
                           float(after), _time(from_, "from_"), _time(to, "to"),
                           _opt_path(settings_ini), _flag(strict, "strict"))


cycles.__doc__ = (cycles.__doc__ or "") + _MEASURE_SOURCE


def _period_starts(periods: "builtins.list[str]", by: str) -> Any:
    """The core's period labels ("YYYY-MM-DD", "YYYY-Www") as the local start of each."""
    import datetime

    import pandas as pd

    if by == "week":
        days = [datetime.date.fromisocalendar(int(p[:4]), int(p[6:]), 1) for p in periods]
    else:
        days = [datetime.date.fromisoformat(p) for p in periods]
    naive = pd.DatetimeIndex(days, dtype="datetime64[ns]")
    # A midnight that the clock skips begins its day at the first time that exists; one that it
    # passes twice, at the first of them.
    return naive.tz_localize(_local_zone(), ambiguous=np.ones(len(days), dtype=bool),
                             nonexistent="shift_forward")


def health(
    paths: Paths,
    *,
    structure_hjson: Optional[Path] = None,
    base_ini: Optional[Path] = None,
    parameters_ini: Optional[Path] = None,
    settings_ini: Optional[Path] = None,
    from_: Time = None,
    to: Time = None,
    timeout: float = 10.0,
    by: str = "day",
    cache: bool = True,
    strict: bool = False,
) -> "pandas.DataFrame":
    """Opening and closing delays of every actuator, per local day or week, across an archive.

    The frame holds what ``koratool health --format=csv`` prints for the same arguments.

    ``paths``: recording files, and directories searched recursively, their month folders and
    the members of month ZIP archives included (from directories only recordings, by their
    suffix). The records of all files count as one load in time order, so an answer in the
    next file counts.

    The plant: ``structure_hjson``, or the structure derived from ``base_ini`` and
    ``parameters_ini`` (with ``settings_ini`` when given); with none of them, structure.hjson
    where the viewer looks for it (../set/ and /korasys/set/). An actuator is a node with a
    ``sig_open`` (the command) and a feedback: its ``sig_is_closed`` when that has a value, else
    the last entry of its ``sigs_is_open``; :class:`ValueError` when the plant has none.

    A delay runs from a command edge to the feedback's answer. Opening: the command's rising
    edge, answered by a ``sig_is_closed`` falling or a ``sigs_is_open`` rising; closing: its
    falling edge, answered the other way. An edge that the feedback does not answer within
    ``timeout`` seconds, before the command's next change and within the recordings, is a miss
    (where :func:`response` gives NaN). Command edges at times in (``from_``, ``to``] count
    (seconds since the epoch, or a datetime, pandas Timestamp or numpy datetime64; one without
    a zone is local time); each
    belongs to the local day of its time, or with ``by="week"`` to its ISO week (Monday first).

    One row per actuator and period with a command edge, by actuator (in structure order) then
    period. Columns: ``actuator`` (the node's key), ``command``, ``feedback`` (raw signal
    names), ``period``, then for ``open`` and for ``close``: ``_edges``, ``_missing`` (the
    edges not answered), and ``_median``, ``_p90`` (linear between the closest ranks, as
    numpy's percentile) and ``_max`` of the delays in seconds, NaN when no edge was answered.
    ``period`` is the local start of the day, or of the ISO week (its Monday), as a pandas
    Timestamp in the local zone (see :func:`local_time`); koratool's labels are
    ``frame.period.dt.strftime("%Y-%m-%d")``, or ``"%G-W%V"`` by week.

    The summaries of the recordings are kept in a cache ($XDG_CACHE_HOME/tracelens/health,
    else ~/.cache/tracelens/health), and a later run reads only the files that changed;
    ``cache=False`` neither reads nor writes it. ``frame.attrs``: ``damages`` (a list, as
    :class:`Load` has them), and two counts: ``files``, the number of recordings found, and
    ``files_read``, how many of them were read rather than taken from the cache.

    Damage: a damaged recording counts up to its damage and is reported as a
    :class:`DamageWarning` with the standard line; ``strict=True`` raises :class:`DamageError`
    instead. A file that cannot be read fails the call. The interpreter is free for other
    threads during the scan; Ctrl+C stops it.
    """
    import pandas as pd

    columns, attrs = _koralib.health(
        _paths(paths), _opt_path(structure_hjson), _opt_path(base_ini), _opt_path(parameters_ini),
        _opt_path(settings_ini), _time(from_, "from_"), _time(to, "to"), float(timeout), by,
        _flag(cache, "cache"), _flag(strict, "strict"))
    columns["period"] = _period_starts(columns["period"], by)
    frame = pd.DataFrame(columns)
    frame.attrs.update(attrs)
    return frame


def dosings(
    paths: Paths,
    *,
    structure_hjson: Optional[Path] = None,
    base_ini: Optional[Path] = None,
    parameters_ini: Optional[Path] = None,
    settings_ini: Optional[Path] = None,
    from_: Time = None,
    to: Time = None,
    by: str = "dosing",
    cache: bool = True,
    strict: bool = False,
) -> "pandas.DataFrame":
    """What every silo put on its scale: each dosing, or a summary per local day or ISO week.

    The frame holds what ``koratool dosings --format=csv`` prints for the same arguments, with
    times as local pandas Timestamps (``t``; ``period`` as in :func:`health`) and NaN for what
    has no value.

    ``paths`` and the plant are given as for :func:`health`. A feeder is a node of type "Silo"
    with a ``sig_open`` whose ``sink`` (the weigh hopper) has a ``sig_open`` and a ``scale``
    naming a node with a ``sig``; the weight is that ``sig`` times the scale node's
    ``coefficient`` plus its ``offset``. A dosing runs from the feeder's ``sig_open`` rising
    (``t``) to its fall, the cut; it settles at the earlier of the cut plus the scale's
    ``steadying_duration`` (2 s when it has none) and the next opening into the hopper or of
    its discharge (``interrupted`` when that came first). Columns with ``by="dosing"``:
    ``feeder``, ``scale``, ``t``, ``duration`` (s), ``coarse`` (s with the feeder's
    ``sig_fast`` on), ``start``, ``cut``, ``settled`` (the weight at the opening, at the cut,
    and its mean over the last half second of settling), ``dosed`` (settled - start),
    ``in_flight`` (settled - cut), ``flow`` ((cut - start) / duration), ``interrupted``. The
    records of all files count as one load in time order, so a dosing that settles in the next
    file is measured there; openings in (``from_``, ``to``] count.

    With ``by="day"`` or ``"week"``: ``feeder``, ``scale``, ``period``, ``dosings``,
    ``interrupted``, ``dosed`` (the sum over the dosings not interrupted), and ``_median``,
    ``_p90``, ``_max`` of ``in_flight`` (over those same dosings), ``flow`` and ``duration``.

    Each recording's summary (the feeders' commands, and the weights where a dosing reads them)
    is kept in a cache ($XDG_CACHE_HOME/tracelens/dosings, else ~/.cache/tracelens/dosings) under
    the file's identity and the structure fields the measurement uses; a later run reads only the
    files that changed, and all of them again when the structure did. ``cache=False`` neither
    reads nor writes it.

    ``frame.attrs``: ``files`` (how many recordings) and ``files_read`` (how many of them were
    read rather than taken from the cache); ``damages``: the damaged recordings, as :class:`Load` has them; each is also
    warned about as a :class:`DamageWarning`, or with ``strict=True`` raises
    :class:`DamageError`. Ctrl+C stops the run.
    """
    import pandas as pd

    columns, attrs = _koralib.dosings(
        _paths(paths), _opt_path(structure_hjson), _opt_path(base_ini), _opt_path(parameters_ini),
        _opt_path(settings_ini), _time(from_, "from_"), _time(to, "to"), by,
        _flag(cache, "cache"), _flag(strict, "strict"))
    if by == "dosing":
        columns["t"] = local_time(columns["t"])
    else:
        columns["period"] = _period_starts(columns["period"], by)
    frame = pd.DataFrame(columns)
    frame.attrs.update(attrs)
    return frame


def find(
    source: Source,
    condition: str,
    min: float = 0,  # noqa: A002 - koratool's option
    join: float = 0,
    *,
    from_: Time = None,
    to: Time = None,
    structure_hjson: Optional[Path] = None,
    base_ini: Optional[Path] = None,
    parameters_ini: Optional[Path] = None,
    settings_ini: Optional[Path] = None,
    strict: bool = False,
) -> "pandas.DataFrame":
    """Every time a condition over signals held, as ``koratool find`` gives it.

    ``condition``: names of signals, each alone (holds where its value is not 0) or compared
    with a number (``<``, ``<=``, ``>``, ``>=``, ``==``, ``!=``), joined by ``!`` (not), ``&``
    (and), ``|`` (or) and parentheses, e.g. ``"WaterBin1.sig_open & WaterBin1.sig_is_closed"``
    or ``"IORSH_AI_00_recalc > 1500 & AggregateBin1.sig_open"``. A name is a raw name (a
    "_recalc" name with ``settings_ini``), a symbolic name ``Node.field`` or ``Node.field.i``
    of the plant structure, or any name in double quotes. The condition is judged only where
    every signal it names has a value (from its first point on, outside breaks).

    An event is a maximal interval [start, end) in which the condition held. Events whose gap
    is shorter than ``join`` seconds are joined; one still holding at the end of the data (the
    load's latest data record, as :class:`Load`'s ``bounds`` give it) ends there, ``open``; with
    ``from_`` or ``to``, the events overlapping [from_, to] are kept, cut to it (``cut``); then
    events shorter than ``min`` seconds are left out.

    ``source``: recording file names and directories (searched as :func:`health` searches
    them, month folders and ZIP archives included), read as one load on every core keeping only
    the named signals, so long archives take little memory; or series already loaded
    (:func:`load`'s result, or any mapping of name to (times, values)). The plant structure for
    symbolic names: ``structure_hjson``, or ``base_ini`` and ``parameters_ini``; with none,
    structure.hjson where the viewer looks for it, if there.

    One row per event in time order, the columns of ``koratool find --format=csv``: ``start``,
    ``end`` (seconds since the epoch), ``duration`` (s), ``open``, ``cut`` (bools), and
    ``start_time``, ``end_time``: the same times as local pandas Timestamps (see
    :func:`local_time`). ``frame.attrs["damages"]``: the damaged recordings, as :class:`Load`
    has them, each also warned about as a :class:`DamageWarning` (``strict=True`` raises
    :class:`DamageError`). A condition that does not parse raises :class:`ValueError` naming
    the column where it stops and what was expected there; a name that is neither in the
    recordings nor in the structure raises :class:`KeyError` naming the closest names.
    """
    import pandas as pd

    if isinstance(condition, bytes) or not isinstance(condition, str):
        raise TypeError(f"condition must be a str, not {type(condition).__name__}")
    columns, attrs = _koralib.find(
        _source(source, settings_ini) if isinstance(source, Mapping) else _paths(source),
        condition, float(min), float(join), _time(from_, "from_"), _time(to, "to"),
        _opt_path(structure_hjson), _opt_path(base_ini), _opt_path(parameters_ini),
        _opt_path(settings_ini), _flag(strict, "strict"))
    columns["start_time"] = local_time(columns["start"])
    columns["end_time"] = local_time(columns["end"])
    frame = pd.DataFrame(columns)
    frame.attrs.update(attrs)
    return frame


# ---------------------------------------------------------------------------- the plant's files


class Context(NamedTuple):
    """The viewer's naming and calibration context."""

    ior_to_base: "dict[str, str]"  # raw signal name -> symbolic name
    coeffs: "dict[str, float]"  # raw analog input -> coefficient
    offs: "dict[str, int]"  # raw analog input -> offset


def context(
    structure_hjson: Optional[Path] = None,
    base_ini: Optional[Path] = None,
    settings_ini: Optional[Path] = None,
) -> Context:
    """The naming and calibration context as the viewer resolves it at start-up.

    The symbolic names come from ``structure_hjson`` when given, else from ``base_ini``; when
    neither is given they are looked for at the installation's usual places (../set/ and
    /korasys/set/, relative to the working directory). With a structure file, only a
    ``settings_ini`` given here calibrates; without one, settings.ini is looked for as well.
    Analog inputs' value aliases (IORSH_AI_VAL_nn) get their input's symbolic name. The choices
    made are logged to the logger "koralib", as ``koratool context`` prints them.
    """
    names, coeffs, offs = _koralib.context(
        _opt_path(structure_hjson), _opt_path(base_ini), _opt_path(settings_ini))
    return Context(names, coeffs, offs)


def structure(
    structure_hjson: Optional[Path] = None,
    *,
    base_ini: Optional[Path] = None,
    parameters_ini: Optional[Path] = None,
    settings_ini: Optional[Path] = None,
) -> dict:
    """The plant structure: node key -> node dict (``_name``, ``_type``, signals, flow, ...).

    From a ``structure.hjson`` (its top-level object, in the order written), or derived from the
    control's ``base_ini`` and ``parameters_ini`` (and ``settings_ini`` for the calibration of
    analog inputs), as ``koratool structure hjson`` and ``koratool structure base`` give it.
    """
    if structure_hjson is not None:
        if base_ini is not None or parameters_ini is not None or settings_ini is not None:
            raise ValueError("give either structure_hjson or base_ini and parameters_ini")
        return _koralib.structure_hjson(_path(structure_hjson))
    if base_ini is None or parameters_ini is None:
        raise ValueError("give either structure_hjson or base_ini and parameters_ini")
    return _koralib.structure_base(_path(base_ini), _path(parameters_ini),
                                   _opt_path(settings_ini))


def symbolic_names(structure: Mapping[str, Any]) -> "dict[str, str]":
    """Raw signal name -> "node.field" or "node.field.position" of a plant structure."""
    return _koralib.symbolic_names(structure)


def list(path: Path, recursive: bool = True) -> Iterator[dict]:  # noqa: A001 - the library's name
    """The files under a data directory, walked as they are asked for (``koratool list``).

    One dict per file: ``fn`` (its name) and ``ffn`` (path, "/", name); ZIP archives are listed
    member by member, with ``fn`` the archive's name, ``ffn`` path, "/", archive, "/", member,
    ``is_in_zip`` 1 and ``ffn_zip`` the archive's full name. Directories are walked depth first
    when ``recursive``; nothing is sorted.
    """
    return _koralib.list(_path(path), _flag(recursive, "recursive"))


from . import exchange, ini, parameters, placements  # noqa: E402 - they use the helpers above
