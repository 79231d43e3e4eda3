"""The plant's INI files in their dialect: cp1250, keys with their case, raw values."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Optional

from . import Path, _koralib, _path

__all__ = ["read", "write"]


def read(fn: Path) -> "dict[str, dict[str, str]]":
    """Every section of the file: section name -> key -> value text, in the file's order.

    "DEFAULT" comes first when the default section has keys; each section lists its own keys,
    then those of the default section that it lacks (``koratool ini dump``). A file that cannot
    be opened reads as empty; malformed content raises :class:`koralib.FormatError`.
    """
    return _koralib.ini_read(_path(fn))


def write(
    fn: Path,
    section: str,
    d: Mapping[str, Any],
    prefix: Optional[str] = None,
    nested: bool = False,
) -> None:
    """Writes a dict into one section of the file, keeping the rest of the file.

    Keys beginning with "_" are not written; values as the INI writer writes them (True as 1,
    None as an empty value, floats in their shortest form); with ``prefix`` each key becomes
    "<prefix>_<key>". ``nested``: a list value holds material dicts, each written under the
    prefix of its own "_k_orig". The file is replaced whole or not at all.
    """
    _koralib.ini_write(_path(fn), section, d, prefix, nested)
