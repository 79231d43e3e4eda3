"""The parameter file ("parameters.ini"): the numeric parameters of every unit."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Optional

from . import Path, _koralib, _opt_path, _path

__all__ = ["read", "write"]


def read(fn: Path, base_ini: Optional[Path] = None) -> "dict[str, dict]":
    """Unit name -> parameter name -> value (None for an empty value, a float for text with
    ".", else an int), units in the order they first appear; legacy section names are read as
    their units (with ``base_ini``, legacy silo sections whose bin its map does not confirm are
    skipped). A missing file gives an empty dict."""
    return _koralib.parameters_read(_path(fn), _opt_path(base_ini))


def write(fn: Path, parameters: Mapping[str, Mapping[str, Any]],
          base_ini: Optional[Path] = None) -> None:
    """Writes a new parameter file: "General" with Changes one above the old file's, then for
    every unit its legacy section (when it has one) and its own section."""
    _koralib.parameters_write(_path(fn), parameters, _opt_path(base_ini))
