"""Fixtures of the module's tests: koratool to compare with, small recordings in every format,
and the demo plant's files."""

from __future__ import annotations

import json
import math
import os
import subprocess
from pathlib import Path

import pytest

KORATOOL = os.environ.get("KORATOOL", "koratool")
SOURCE = Path(__file__).resolve().parents[2]
PLANT = SOURCE / "demo" / "korasys" / "set"

# Data records of three signals, a header and a footer, a gap marker (the junk before a line),
# a float average, a text outside ASCII: what every reader has to hand on unchanged.
RECORDING = """\
{"type": "header", "t": 1000.0, "aggregated_keys": ["IORSH_AI_03"], "note": "sm\\u011bna"}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "v_prev": null, "t": 1010, "t_prev": null}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "v_prev": 0, "t": 1020.5, "t_prev": 1010}
junk {"type": "range_integer", "k": "IORSH_AI_03", "min": 0, "max": 300, "avg": 100, \
"t": 1025, "t_prev": 1024}
{"type": "range_float", "k": "IORSH_AI_03", "min": 1.5, "max": 2.5, "avg": 2.25, \
"t": 1026, "t_prev": 1025}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 1, "v_prev": 1, "t": 1030, "t_prev": 1020.5}
{"type": "value_float", "k": "IORSH_AO_01", "v": 2.5, "v_prev": null, "t": 1030, "t_prev": null}
{"type": "value_integer", "k": "IORSH_DI_001", "v": 0, "v_prev": 1, "t": 1040, "t_prev": 1030}
{"type": "footer", "t": 1099.0}
"""

SETTINGS = """\
[AnalogInput_Coefficients]
Coefficient3 = 0.5
[AnalogInput_Offsets]
Offset3 = 10
"""

FORMATS = [".jsons", ".jsons.xz", ".msgpack", ".msgpack.xz", ".dat"]


def koratool(*args: str, stdin: str = "", cwd: "str | None" = None,
             check: bool = True) -> subprocess.CompletedProcess:
    r = subprocess.run([KORATOOL, *map(str, args)], input=stdin, capture_output=True,
                       text=True, cwd=cwd)
    if check and r.returncode != 0:
        raise AssertionError(f"koratool {' '.join(map(str, args))}: {r.stderr}")
    return r


def json_lines(text: str) -> list:
    return [json.loads(line) for line in text.splitlines()]


def same(a, b) -> bool:
    """Equal, with ints and floats told apart and NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def write(path: Path, text: str) -> str:
    path.write_text(text, encoding="utf-8")
    return str(path)


@pytest.fixture(scope="session")
def recordings(tmp_path_factory) -> dict:
    """The recording in every format, by suffix, and a settings.ini that calibrates AI 03."""
    d = tmp_path_factory.mktemp("recordings")
    out = {".jsons": write(d / "rec.jsons", RECORDING)}
    for suffix in FORMATS[1:]:
        out[suffix] = str(d / f"rec{suffix}")
        koratool("convert", out[".jsons"], out[suffix])
    out["settings"] = write(d / "settings.ini", SETTINGS)
    return out


@pytest.fixture
def damaged(tmp_path) -> list:
    """Three recordings, the middle one cut inside its last line."""
    return [
        write(tmp_path / "1.jsons",
              '{"type": "value_integer", "k": "A", "v": 1, "t": 10}\n'
              '{"type": "value_integer", "k": "B", "v": 5, "t": 11}\n'),
        write(tmp_path / "2.jsons",
              '{"type": "value_integer", "k": "A", "v": 0, "t": 20}\n'
              '{"type": "value_integer", "k": "C", "v": 7, "t": 21}\n'
              '{"type": "value_integer", "k": "A", "v": 1, "t": 2'),
        write(tmp_path / "3.jsons",
              '{"type": "value_integer", "k": "A", "v": 0, "t": 30}\n'
              '{"type": "value_integer", "k": "B", "v": 6, "t": 31}\n'),
    ]
