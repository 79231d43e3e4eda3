"""The placement file ("placemnt.ini"): which material lies in which silo."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Optional

from . import Path, _koralib, _opt_path, _path

__all__ = ["read", "write"]


def read(fn: Path, base_ini: Optional[Path] = None) -> "dict[str, dict]":
    """Unit name (CementSilo3) -> {type, subtype, name, name_long, silo_minor, substitution}.

    New-style sections give entries under their own names; with ``base_ini`` (its silo-to-bin
    map), legacy sections (Cement_Bin2_Silo3) whose bin the map confirms give "<material>Silo<n>"
    and win. A missing file gives an empty dict.
    """
    return _koralib.placements_read(_path(fn), _opt_path(base_ini))


def write(fn: Path, placements: Mapping[str, Mapping[str, Any]],
          base_ini: Optional[Path] = None) -> None:
    """Writes a new placement file: per entry the legacy section (when the silo-to-bin map of
    ``base_ini`` holds the silo) and the section "<type>Silo<n>"."""
    _koralib.placements_write(_path(fn), placements, _opt_path(base_ini))
