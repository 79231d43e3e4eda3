"""The production data exchanged with the plant control as INI sections: recipes, orders,
batch requests and batch evidence, each read into a typed record and written back."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Optional

from . import Path, _koralib, _path

__all__ = ["read", "write"]

# The kinds: "recipe", "order", "batch_request", "batch_evidence1", "batch_evidence2" (sections
# Recipe, Order, Batch_Request, Batch_Evidence1, Batch_Evidence2).


def read(fn: Path, kind: Optional[str] = None, section: Optional[str] = None) -> Optional[dict]:
    """The record of one kind from the file (its section, or ``section``), or None when the
    file lacks the section or cannot be read.

    Fields are typed by the kind's prototype (texts, int, float; an empty value is None), the
    materials gathered under "materials", and the time-bearing kinds get "t" from Date and Time
    in Europe/Prague. Without ``kind``: section name -> record for every kind the file holds.
    """
    return _koralib.exchange_read(_path(fn), kind, section)


def write(fn: Path, kind: str, record: Mapping[str, Any], section: Optional[str] = None) -> None:
    """Writes the record into the kind's section (or ``section``) of the file, keeping the rest
    of the file; materials under their "_k_orig" prefix. The file is replaced whole or not at
    all."""
    _koralib.exchange_write(_path(fn), kind, record, section)
