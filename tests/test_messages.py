"""Errors say what is wrong, where, in plain values: one table of the inputs whose errors once
misled (a message about something else, a NumPy repr, a bare TypeError from deep inside)."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest

import liborvek as lv


def table(**columns):
    data = pd.DataFrame({"g": ["x", "x", "y", "y"], "s": ["ann", "bob", "ann", "bob"],
                         "t": [0.0, 1.0, 0.0, 2.0], "A": [1, 0, 1, 1], "B": [0, 1, 1, 0]})
    for name, values in columns.items():
        data[name] = pd.Series(values) if isinstance(values, list) else values
    return data


def run(data, **options):
    arguments = dict(codes=["A", "B"], units="s", conversations="g", window=lv.TimeWindow("t", 3))
    return lv.unit_networks(data, **{**arguments, **options})


def two_level_units():
    return run(table(), units=["g", "s"]).plot("ann")


def written_line_table(tmp_path):
    run(table()).to_csv(tmp_path / "r")
    return pd.read_csv(tmp_path / "r" / "line_connections.csv").columns[0]


ISO = ["2024-01-01T10:00:00", "2024-01-01T10:01:00", "2024-01-01T10:00:00", "2024-01-01T10:00:30"]
ZONES = ["2024-01-01T10:00:00+01:00", "2024-01-01T10:01:00Z", "2024-01-01T10:00:00+01:00",
         "2024-01-01T10:00:30Z"]
NAIVE_AND_AWARE = [pd.Timestamp("2024-01-01 10:00"), pd.Timestamp("2024-01-01 10:00", tz="UTC"),
                   pd.Timestamp("2024-01-01 10:00"), pd.Timestamp("2024-01-01 10:00")]

# (what is handed in, the call, the error it must be, the message as a regular expression)
CASES = [
    ("ISO text in the time column, window '90s'",
     lambda: run(table(at=ISO), window=lv.TimeWindow("at", "90s")),
     ValueError, r"time column 'at' holds text \(dtype str\), not numbers or datetimes: convert "
                 r"it first, e\.g\. data\['at'\] = pd\.to_datetime\(data\['at'\], "
                 r"format='ISO8601'\)"),
    ("ISO text with mixed time zones",
     lambda: run(table(at=ZONES), window=lv.TimeWindow("at", 90)),
     ValueError, r"time column 'at' holds text .*add utc=True when they mix time zones"),
    ("a NaN conversation key",
     lambda: run(table(g=[1.0, np.nan, 2.0, 2.0])),
     ValueError, r"column 'g': conversation nan \(missing\) at line 2 of the table \(row 1\)$"),
    ("keep values that differ",
     lambda: run(table(k=np.array([1, 2, 1, 1])), keep="k"),
     ValueError, r"column 'k': keep value 1 differs from 2, the unit's first at line 2 of "
                 r"conversation 'y' \(row 3\); keep columns"),
    ("pd.NA in a keep column",
     lambda: run(table(k=pd.array([1, pd.NA, 1, 1], dtype="Int64")), keep="k"),
     ValueError, r"column 'k': keep value 1 differs from <NA>, the unit's first"),
    ("an empty table with object columns",
     lambda: run(table().astype(object).iloc[:0], window=lv.Stanza(2)).connections.shape,
     None, (0, 1)),
    ("an empty table with an object time column",
     lambda: run(table().astype(object).iloc[:0]),
     ValueError, r"time column 't' holds text or values of mixed kinds \(dtype object\)"),
    ("tuples as unit keys",
     lambda: run(table(s=[("a", 1), ("b", 1), ("a", 1), ("b", 2)])),
     ValueError, r"column 's': unit \('a', 1\) is a tuple at line 1 of conversation 'x' "
                 r"\(row 0\); keys must be single values"),
    ("unit keys mixing naive and aware times",
     lambda: run(table(s=NAIVE_AND_AWARE)),
     ValueError, r"column 's': unit Timestamp\('2024-01-01 10:00:00\+0000', tz='UTC'\) has "
                 r"time zone, unlike Timestamp\('2024-01-01 10:00:00'\)"),
    ("datetime64[s] times in the year 1500",
     lambda: run(table(at=np.array(["1500-01-01T10:00", "1500-01-01T10:01", "1500-01-01T10:00",
                                    "1500-01-01T10:00:30"], dtype="datetime64[s]")),
                 window=lv.TimeWindow("at", "90s")).connections.shape,
     None, (2, 1)),
    ("plot(key) of two-level unit keys given one value",
     two_level_units,
     KeyError, r"no unit 'ann': the units are keyed by \['g', 's'\], so give a tuple of 2 "
               r"values, such as \('x', 'ann'\)"),
]


@pytest.mark.parametrize("call, error, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_errors_say_what_is_wrong(call, error, expected):
    if error is None:  # not an error at all
        assert call() == expected
        return
    with pytest.raises(error) as raised:
        call()
    message = raised.value.args[0] if error is KeyError else str(raised.value)
    assert re.search(expected, message), message
    assert "np." not in message and "Traceback" not in message


def test_the_line_table_is_written_with_a_named_index(tmp_path):
    assert written_line_table(tmp_path) == "row"
