"""The plant library's C++ side; use the package koralib."""

import builtins
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, Optional, Union

import numpy as np

_Attrs = dict[str, Any]  # bounds, records, damages
# A file name: the package hands its bytes (os.fsencode); a str is taken as UTF-8.
_Name = Union[str, bytes]
_Source = Union[builtins.list[_Name], Mapping[str, tuple[Any, Any]]]

class KoraError(Exception): ...
class KeyError(KoraError, builtins.KeyError): ...
class TypeError(KoraError, builtins.TypeError): ...
class ValueError(KoraError, builtins.ValueError): ...
class IoError(KoraError, OSError): ...
class FormatError(KoraError, builtins.ValueError): ...
class CorruptDataError(FormatError): ...

class DamageError(FormatError):
    offset: int  # where the damaged record begins, in the decompressed data
    compressed_offset: Optional[int]  # where decoding failed, in the compressed file
    line: Optional[int]
    cause: str

class DamageWarning(UserWarning): ...

class Items(Iterator[dict[str, Any]]):
    def __iter__(self) -> Items: ...
    def __next__(self) -> dict[str, Any]: ...
    def close(self) -> None: ...

class Listing(Iterator[dict[str, Any]]):
    def __iter__(self) -> Listing: ...
    def __next__(self) -> dict[str, Any]: ...

def read(fns: Sequence[_Name], since: Optional[float], till: Optional[float],
         deaggregated: bool) -> Items: ...
def load(fns: Sequence[_Name], since: Optional[float], till: Optional[float],
         settings_ini: Optional[_Name], strict: bool
         ) -> tuple[dict[str, tuple[np.ndarray, np.ndarray]], _Attrs]: ...
def load_long(fns: Sequence[_Name], since: Optional[float], till: Optional[float],
              settings_ini: Optional[_Name], strict: bool, signals: Sequence[str]
              ) -> tuple[np.ndarray, np.ndarray, builtins.list[str], np.ndarray, _Attrs]: ...
def load_wide(fns: Sequence[_Name], since: Optional[float], till: Optional[float],
              settings_ini: Optional[_Name], strict: bool, signals: Sequence[str]
              ) -> tuple[np.ndarray, np.ndarray, builtins.list[str], _Attrs]: ...
def stats(source: _Source, from_: Optional[float], to: Optional[float],
          settings_ini: Optional[_Name], strict: bool) -> dict[str, Any]: ...
def response(source: _Source, command: str, feedback: str, edge: str,
             feedback_edge: Optional[str], timeout: Optional[float], from_: Optional[float],
             to: Optional[float], settings_ini: Optional[_Name], strict: bool
             ) -> tuple[np.ndarray, np.ndarray, dict[str, Any]]: ...
def cycles(source: _Source, trigger: str, signal: str, edge: str, before: float, after: float,
           from_: Optional[float], to: Optional[float], settings_ini: Optional[_Name],
           strict: bool) -> builtins.list[dict[str, Any]]: ...
def health(paths: Sequence[_Name], structure_hjson: Optional[_Name], base_ini: Optional[_Name],
           parameters_ini: Optional[_Name], settings_ini: Optional[_Name],
           from_: Optional[float], to: Optional[float], timeout: float, by: str, cache: bool,
           strict: bool
           ) -> tuple[dict[str, Any], _Attrs]:
    """Opening and closing delays of the plant's actuators per local day or week ("day" or
    "week" in ``by``) over the recordings under ``paths``: the columns of koralib.health's
    frame, its ``period`` as the labels "YYYY-MM-DD" or "YYYY-Www", and the attrs: damages (a
    list), files (how many recordings were found) and files_read (how many of them were read,
    not taken from the cache).

    A delay is the seconds from a command edge (the actuator's sig_open rising: opening;
    falling: closing) to the feedback's answer (sig_is_closed falling on opening and rising on
    closing; the last of sigs_is_open the other way round). An edge not answered within
    ``timeout`` seconds (or before the command's next change) is a miss: counted in
    ``*_missing``, left out of the median, p90 and max, which are NaN when no edge was
    answered. Damage warns as DamageWarning; ``strict`` raises DamageError.
    """
def dosings(paths: Sequence[_Name], structure_hjson: Optional[_Name], base_ini: Optional[_Name],
            parameters_ini: Optional[_Name], settings_ini: Optional[_Name],
            from_: Optional[float], to: Optional[float], by: str, cache: bool, strict: bool
            ) -> tuple[dict[str, Any], _Attrs]:
    """Every dosing of every feeder onto its scale ("dosing" in ``by``), or their summary per
    local day or ISO week ("day", "week"), over the recordings under ``paths``: the columns of
    koralib.dosings's frame with ``t`` in seconds since the epoch and ``period`` as the labels
    "YYYY-MM-DD" or "YYYY-Www" (NaN where a figure has no value), and the attrs: damages (a
    list), files and files_read (numbers). ``cache``: the summaries' cache is read and written. Damage warns as DamageWarning;
    ``strict`` raises DamageError.
    """
def find(source: _Source, condition: str, min: float, join: float, from_: Optional[float],
         to: Optional[float], structure_hjson: Optional[_Name], base_ini: Optional[_Name],
         parameters_ini: Optional[_Name], settings_ini: Optional[_Name], strict: bool
         ) -> tuple[dict[str, Any], _Attrs]:
    """The events in which ``condition`` held, over the recordings under the paths of a list
    (the archive scan of koratool find) or over a mapping of series already loaded: the columns
    start, end, duration (seconds), open and cut (bools), and the attrs: damages (and files, the
    number of recordings found, for paths). A condition that does not parse raises ValueError
    naming its column; an unknown name KeyError naming the closest names.
    """
def local_zone() -> Optional[str]: ...
def context(structure_hjson: Optional[_Name], base_ini: Optional[_Name],
            settings_ini: Optional[_Name]
            ) -> tuple[dict[str, str], dict[str, float], dict[str, int]]: ...
def structure_hjson(fn: _Name) -> dict[str, Any]: ...
def structure_base(base_ini: _Name, parameters_ini: _Name, settings_ini: Optional[_Name]
                   ) -> dict[str, Any]: ...
def symbolic_names(structure: Mapping[str, Any]) -> dict[str, str]: ...
def ini_read(fn: _Name) -> dict[str, dict[str, str]]: ...
def ini_write(fn: _Name, section: str, d: Mapping[str, Any], prefix: Optional[str],
              nested: bool) -> None: ...
def exchange_read(fn: _Name, kind: Optional[str], section: Optional[str]) -> Optional[dict]: ...
def exchange_write(fn: _Name, kind: str, record: Mapping[str, Any],
                   section: Optional[str]) -> None: ...
def placements_read(fn: _Name, base_ini: Optional[_Name]) -> dict[str, dict[str, Any]]: ...
def placements_write(fn: _Name, placements: Mapping[str, Any],
                     base_ini: Optional[_Name]) -> None: ...
def parameters_read(fn: _Name, base_ini: Optional[_Name]) -> dict[str, dict[str, Any]]: ...
def parameters_write(fn: _Name, parameters: Mapping[str, Any],
                     base_ini: Optional[_Name]) -> None: ...
def list(path: _Name, recursive: bool) -> Listing: ...
