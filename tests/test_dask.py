"""unit_networks on a Dask cluster: the same bits as the sequential run on the same data, the
same errors, and a job that survives a worker killed in the middle of it.

One LocalCluster of two worker processes serves the module. The sequential run it is held
against is the one on ``frame.compute()``: the data exactly as the cluster holds it (Dask may
store text columns in its own string dtype)."""

from __future__ import annotations

import base64
import contextvars
import logging
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import liborvek as lv

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("dask.distributed")

CODES = ["A", "B", "C", "D"]
TABLES = ("connections", "self_connections", "misses", "self_misses", "code_counts", "n_lines",
          "attributes", "line_connections")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    with cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def table():
    """Units spread over conversations, lines out of order, ties in time, ground-only lines,
    fractional code values (so that the order of the sums shows), unique string row labels."""
    rng = np.random.default_rng(7)
    n = 900
    data = pd.DataFrame({
        "group": rng.choice(["g1", "g2", "g3"], n),
        "session": rng.integers(1, 5, n),
        "speaker": rng.choice(["ann", "bob", "cy", "dee", "eve"], n),
        "minute": rng.integers(0, 40, n).astype(float),
        "said": rng.random(n) < 0.85,
    })
    data["role"] = np.where(data["speaker"] == "ann", "chair", "member")
    data["team"] = data["speaker"].map({"ann": "x", "bob": "x", "cy": "y", "dee": "y", "eve": "z"})
    for code in CODES:
        data[code] = (rng.random(n) < 0.4) * rng.random(n)
    data.index = [f"r{k:04d}" for k in rng.permutation(n)]
    return data


def grouped(data, parts):
    """A Dask frame whose partitions hold whole conversations, in table order within each."""
    data = data.sort_values(["group", "session"], kind="stable")
    starts = np.flatnonzero(~data.duplicated(["group", "session"]).to_numpy())
    frame = dd.from_pandas(data.reset_index(names="label"), npartitions=1)
    cuts = [int(chunk[0]) for chunk in np.array_split(starts, parts)[1:] if len(chunk)]
    return frame.repartition(divisions=[0, *cuts, len(data) - 1])


WINDOWS = {
    "stanza": lambda: lv.Stanza(3),
    "stanza forward": lambda: lv.Stanza(2, forward=1),
    "time": lambda: lv.TimeWindow("minute", 4.0, ground_weight=1.5),
    "factor": lambda: lv.FactorWindow("minute", ("role",), {"chair": 2.0, "member": 0.5},
                                      {"chair": 6.0, "member": 3.0}),
    "decay": lambda: lv.Decay(lambda d: 0.6 ** d),  # a lambda travels by Dask's serialisation
}


def arguments(kind, **more):
    window = WINDOWS[kind]()
    return dict(codes=CODES, units="speaker", conversations=["group", "session"], window=window,
                responses="said", keep="team", weight="sqrt", **more)


def assert_same(result, expected):
    for name in TABLES:
        mine, theirs = getattr(result, name), getattr(expected, name)
        if theirs is None:
            assert mine is None, name
        elif isinstance(theirs, pd.Series):
            pd.testing.assert_series_equal(mine, theirs, check_exact=True)
        else:
            pd.testing.assert_frame_equal(mine, theirs, check_exact=True, obj=name)
    assert result.settings == expected.settings


def files_of_whole_conversations(data, folder, parts):
    """Parquet files of whole conversations (the tasks read them themselves), read back."""
    for k, part in enumerate(grouped(data, parts).to_delayed()):
        part.compute().to_parquet(folder / f"part{k}.parquet")
    return dd.read_parquet(folder)


@pytest.mark.parametrize("kind", list(WINDOWS))
@pytest.mark.parametrize("layout", ["reshuffled", "grouped", "files"])
def test_results_equal_the_sequential_run_bit_for_bit(client, table, caplog, tmp_path, kind,
                                                      layout):
    frame = (dd.from_pandas(table, npartitions=3) if layout == "reshuffled"
             else grouped(table, 4) if layout == "grouped"
             else files_of_whole_conversations(table, tmp_path, 4))
    args = arguments(kind, directed=kind != "stanza forward")
    with caplog.at_level(logging.INFO, logger="liborvek"):
        result = lv.unit_networks(frame, executor=client, **args)
    assert_same(result, lv.unit_networks(frame.compute(), **args))
    reshuffled = [r.message for r in caplog.records if "reshuffling" in r.message]
    assert len(reshuffled) == (layout == "reshuffled")


@pytest.mark.parametrize("layout", ["reshuffled", "grouped"])
def test_the_progress_counts_every_line_once(client, table, layout):
    """The tasks bet that the partitions hold whole conversations and report their lines as
    they go; when they do not, the lines are reported again after the reshuffle."""
    from liborvek.compute.dask.job import dask_job
    from liborvek.compute.plan import make_plan

    frame = dd.from_pandas(table, npartitions=3) if layout == "reshuffled" else grouped(table, 3)
    plan = make_plan(frame.dtypes, codes=CODES, units="speaker",
                     conversations=["group", "session"], window=lv.Stanza(2))
    counted: list[int] = []
    dask_job(frame, plan, client, None, counted.append)
    assert sum(counted) == len(table)


@pytest.mark.parametrize("reduced, out", [("on the client", False), ("in one task", False),
                                           ("in one task", True), ("in groups", False),
                                           ("in groups", True)])
def test_units_reduced_on_the_client_in_one_task_or_in_groups(client, table, monkeypatch,
                                                              tmp_path, caplog, reduced, out):
    # A job of few pairs brings them to the client with the statuses and reduces them there;
    # one of more reduces them in one task; a larger one deals them to groups by unit key,
    # each folding its units' conversations in order. The workers reduce whatever they write.
    if reduced != "on the client":
        monkeypatch.setattr("liborvek.compute.dask.job.PAIRS_ON_CLIENT", 0)
    if reduced == "in groups":
        monkeypatch.setattr("liborvek.compute.dask.job.PAIRS_PER_GROUP", 10)
    frame = dd.from_pandas(table, npartitions=3)
    args = arguments("time")
    expected = lv.unit_networks(frame.compute(), **args)
    if not out:
        with caplog.at_level(logging.DEBUG, logger="liborvek"):
            assert_same(lv.unit_networks(frame, executor=client, **args), expected)
        here = [r for r in caplog.records if "on the client" in r.message]
        assert len(here) == (reduced == "on the client")
        return
    written = lv.unit_networks(frame, executor=client, out=tmp_path / "nets", **args)
    assert written.units == len(expected.connections)
    back = pd.read_parquet(written.tables["connections"]).sort_index()
    pd.testing.assert_frame_equal(back, expected.connections, check_exact=True,
                                  check_index_type=False)


def test_statuses_and_partitions_reduced_together(client, table, monkeypatch):
    # A task of no more pairs than its share returns its status, pairs and all; the others
    # keep theirs on the workers, where one reduction takes both.
    monkeypatch.setattr("liborvek.compute.dask.job.PAIRS_ON_CLIENT", 0)
    data = table.assign(said=table["said"] & (table["group"] != "g1"))  # g1: no response
    frame = grouped(data, 3)  # the first partition: g1's conversations, no pairs
    args = arguments("time")
    assert_same(lv.unit_networks(frame, executor=client, **args),
                lv.unit_networks(frame.compute(), **args))


def test_a_pandas_frame_on_a_client_and_the_default_client(client, table):
    args = arguments("time", diagonal=True)
    expected = lv.unit_networks(table, **args)
    assert_same(lv.unit_networks(table, executor=client, **args), expected)
    # The module's client is the default one: a Dask frame needs no executor.
    frame = dd.from_pandas(table, npartitions=2)
    assert_same(lv.unit_networks(frame, **args), lv.unit_networks(frame.compute(), **args))


def test_a_client_that_is_not_the_default(client, table, monkeypatch):
    # No default client anywhere: every step of a job (the reshuffle, the tasks awaited as they
    # finish, the table of lines asked for later) runs on the client given.
    with distributed.Client(client.cluster, set_as_default=False) as other:
        monkeypatch.setattr(distributed.client, "_global_clients", weakref.WeakValueDictionary())
        monkeypatch.setattr(distributed.client, "_current_client",
                            contextvars.ContextVar("no client", default=None))
        with pytest.raises(ValueError, match="No clients found"):
            distributed.default_client()
        args = arguments("time")
        frame = dd.from_pandas(table, npartitions=3)  # conversations cut up: reshuffled
        assert_same(lv.unit_networks(frame, executor=other, **args),
                    lv.unit_networks(frame.compute(scheduler="sync"), **args))
        assert_same(lv.unit_networks(table, executor=other, **args),
                    lv.unit_networks(table, **args))


def test_out_makes_the_workers_write_every_table(client, table, tmp_path):
    frame = dd.from_pandas(table, npartitions=3)
    args = arguments("time")
    expected = lv.unit_networks(frame.compute(), **args)
    # An earlier job's folder is replaced whole: its tables never stay beside the new ones.
    (tmp_path / "connections.parquet").write_text("an older job's table")
    (tmp_path / "self_misses.parquet").write_text("an older job's table")
    (tmp_path / "settings.json").write_text('{"liborvek": "0.0"}')
    written = lv.unit_networks(frame, executor=client, out=tmp_path, **args)
    assert written.units == len(expected.connections)
    assert written.settings == expected.settings
    assert (tmp_path / "settings.json").is_file()
    for name, table_of in expected.tables().items():
        back = pd.read_parquet(written.tables[name])
        if name == "line_connections":  # parts of whole conversations, each in line order
            back = back.sort_index()
            table_of = table_of.sort_index().rename_axis("row")  # as every writer names it
        else:  # parts of whole units, each in unit order
            back = back.sort_index()
        pd.testing.assert_frame_equal(back, table_of, check_exact=True, check_index_type=False,
                                      obj=name)
    # The same call on one machine writes the same tables, one file each.
    alone = lv.unit_networks(frame.compute(), out=tmp_path / "alone", **args)
    assert alone.tables.keys() == written.tables.keys() == {*expected.tables()}
    assert all(path.is_file() for path in alone.tables.values())


def _kill_a_busy_worker(client, started, marker):
    """Once a task of the job runs, kills the worker process running it, then lets the job's
    tasks go on (they wait for `marker`)."""
    pids = client.run(os.getpid)
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            busy = [worker for worker, tasks in client.processing().items() if tasks]
            if busy:
                time.sleep(0.3)
                os.kill(pids[busy[0]], signal.SIGKILL)
                started.set()
                return
            time.sleep(0.05)
    finally:
        marker.touch()


@pytest.mark.parametrize("source", ["dask frame", "pandas frame"])
def test_a_worker_killed_mid_job_changes_nothing(client, table, source, tmp_path):
    marker = tmp_path / "killed"

    def slow(distances):  # the job's tasks hold on until a worker has been killed mid-job
        deadline = time.monotonic() + 60
        while not marker.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        return 0.5 ** distances

    data = pd.concat([table.assign(session=table["session"] + 10 * k) for k in range(4)])
    data.index = [f"{label}-{k}" for k in range(4) for label in table.index]
    frame = dd.from_pandas(data, npartitions=6) if source == "dask frame" else data
    args = dict(codes=CODES, units="speaker", conversations=["group", "session"],
                window=lv.Decay(slow), weight="product")
    killed = threading.Event()
    killer = threading.Thread(target=_kill_a_busy_worker, args=(client, killed, marker))
    killer.start()
    try:
        result = lv.unit_networks(frame, executor=client, **args)
    finally:
        killer.join()
        client.wait_for_workers(2, timeout=60)
    assert killed.is_set()
    plain = frame.compute() if source == "dask frame" else frame
    assert_same(result, lv.unit_networks(plain, **args))


def _spoil(data, label, column, value):
    data = data.copy()
    if not isinstance(value, float):
        data[column] = data[column].astype(object)
    data.loc[label, column] = value
    return data


SPOILS = {
    # one bad value
    "code": lambda d: _spoil(d, d.index[700], "C", math.nan),
    "time": lambda d: _spoil(d, d.index[40], "minute", math.inf),
    "unit": lambda d: _spoil(d, d.index[500], "speaker", None),
    "factor": lambda d: _spoil(d, d.index[300], "role", None),
    # a bad conversation key: named by its line in the table
    "conversation": lambda d: _spoil(d, d.index[650], "session", math.nan),
    # bad values in several partitions: the first conversation in sorted order wins, then the
    # first line, then the column roles' order
    "several": lambda d: _spoil(_spoil(d, d.index[800], "A", math.nan), d.index[100], "minute",
                                math.nan),
    "many": lambda d: _spoil(d.assign(D=d["D"].where(d["session"] != 3, math.inf)), d.index[5],
                             "role", math.nan),
}
# A factor window, the tables written by the workers: the partitions are surveyed for the
# levels before they are computed. A time window, the tables in memory: each task surveys and
# computes its partition at once, betting that it holds whole conversations.
WAYS = {"surveyed first": (lambda: lv.FactorWindow("minute", "role", 1.0, 5.0), True),
        "surveyed by the tasks": (lambda: lv.TimeWindow("minute", 4.0), False)}


@pytest.mark.parametrize("spoil, way", [(spoil, way) for spoil in SPOILS for way in WAYS
                                        if (spoil, way) != ("factor", "surveyed by the tasks")])
@pytest.mark.parametrize("index", ["labels", "per partition"])
def test_bad_data_gives_the_sequential_error(client, table, spoil, way, index, tmp_path):
    data = SPOILS[spoil](table)
    if index == "labels":
        frame = dd.from_pandas(data, npartitions=4)
    else:  # as read_parquet gives files of whole conversations: 0, 1, ... in every partition
        frame = grouped(data, 4).map_partitions(lambda part: part.reset_index(drop=True),
                                                clear_divisions=True)
    window, written = WAYS[way]
    args = dict(codes=CODES, units="speaker", conversations=["group", "session"],
                window=window(), keep="team")
    with pytest.raises(ValueError) as sequential:
        lv.unit_networks(frame.compute(), **args)
    with pytest.raises(ValueError) as cluster:
        lv.unit_networks(frame, executor=client, **(dict(out=tmp_path) if written else {}),
                         **args)
    assert type(cluster.value) is type(sequential.value)
    assert str(cluster.value) == str(sequential.value)
    assert (" (row " in str(cluster.value)) == (index == "labels")
    assert not (tmp_path / "settings.json").exists()  # nothing passes for a result


def test_keep_values_that_differ_between_conversations(client, table):
    data = table.copy()
    data.loc[data["group"] == "g3", "team"] = "w"
    with pytest.raises(ValueError, match="column 'team': keep value .* constant per unit"):
        lv.unit_networks(dd.from_pandas(data, npartitions=3), executor=client, codes=CODES,
                         units="speaker", conversations=["group", "session"],
                         window=lv.Stanza(2), keep="team")


@pytest.mark.parametrize("window, order", [(lv.Stanza(2), None), (lv.Stanza(2), "minute"),
                                           (lv.TimeWindow("minute", 4.0), None)],
                         ids=["table order", "ties on the order column", "ties in time"])
def test_lines_keep_the_frame_order_through_a_reshuffle(client, table, tmp_path, window, order):
    """Conversations split over files whose index restarts at 0 in each, lines tying on the
    order column: a reshuffle keeps no order, so every line carries its place in the frame,
    and ties fall as they do in the sequential run of the same frame."""
    data = table.assign(minute=table["minute"] // 4)  # many ties
    for k, rows in enumerate(np.array_split(np.arange(len(data)), 3)):
        data.iloc[rows].to_parquet(tmp_path / f"part{k}.parquet", index=False)
    frame = dd.read_parquet(tmp_path)
    args = dict(codes=CODES, units="speaker", conversations="group", window=window, order=order)
    assert_same(lv.unit_networks(frame, executor=client, **args),
                lv.unit_networks(frame.compute(), **args))


@pytest.mark.parametrize("change", [
    lambda part: pd.concat([part, part.iloc[:1]]),
    lambda part: part.assign(said=part["said"] & (np.arange(len(part)) != part["said"].argmax())),
], ids=["a line more", "a response line less"])
def test_lines_of_data_changed_since_the_job_are_refused(client, table, tmp_path, change):
    """The table of lines of a job kept in memory is computed again from the files when asked
    for: a file rewritten in between would give lines that do not add up to the networks."""
    data = table.reset_index(names="label")
    files = [tmp_path / f"part{k}.parquet" for k in range(2)]
    for path, rows in zip(files, np.array_split(np.arange(len(data)), 2)):
        data.iloc[rows].to_parquet(path, index=False)
    nets = lv.unit_networks(dd.read_parquet(tmp_path), executor=client, codes=CODES,
                            units="speaker", conversations=["group", "session"],
                            window=lv.Stanza(2), responses="said")
    change(pd.read_parquet(files[1])).to_parquet(files[1], index=False)
    with pytest.raises(ValueError, match=r"the data changed since the job ran: partition \d+ "
                                         r"holds .*give out= to write the table of lines"):
        nets.line_connections


def test_out_on_a_cluster_writes_whole_or_not_at_all(client, table, tmp_path):
    """A job that fails leaves the earlier results as they were; a job without units writes
    every table, empty, with its columns."""
    folder = tmp_path / "networks"
    args = arguments("time")
    lv.unit_networks(dd.from_pandas(table, npartitions=3), executor=client, out=folder, **args)
    before = {p.relative_to(folder): p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    spoiled = table.assign(A=np.where(table.index == table.index[5], -1.0, table["A"]))
    with pytest.raises(ValueError, match="codes must be 0 or more"):
        lv.unit_networks(dd.from_pandas(spoiled, npartitions=3), executor=client, out=folder,
                         **args)
    assert {p.relative_to(folder): p.read_bytes() for p in folder.rglob("*") if p.is_file()} \
        == before
    assert [p.name for p in tmp_path.iterdir()] == ["networks"]  # nothing left beside it

    silent = table.assign(said=False)
    written = lv.unit_networks(dd.from_pandas(silent, npartitions=3), executor=client,
                               out=tmp_path / "empty", **args)
    alone = lv.unit_networks(silent, **args)
    assert written.units == 0 and set(written.tables) == set(alone.tables())
    back = lv.read_networks(tmp_path / "empty")
    for name, frame in alone.tables().items():
        assert list(back.tables()[name].columns) == list(frame.columns), name


def test_categorical_factors_read_from_parquet(client, table, tmp_path):
    """A categorical column read back by dd.read_parquet has categories the frame's dtype does
    not know: the levels come from what the partitions hold."""
    data = table.assign(role=table["role"].astype("category"))
    for k, rows in enumerate(np.array_split(np.arange(len(data)), 2)):
        data.iloc[rows].to_parquet(tmp_path / f"part{k}.parquet")
    frame = dd.read_parquet(tmp_path)
    args = dict(codes=CODES, units="speaker", conversations=["group", "session"],
                window=lv.FactorWindow("minute", "role", {"chair": 2.0, "member": 0.5}, 5.0),
                weight="product")
    assert_same(lv.unit_networks(frame, executor=client, **args),
                lv.unit_networks(frame.compute(), **args))


def test_checks_without_the_data_run_before_any_task(client, table):
    def unreadable(k):
        raise RuntimeError("a partition was read")

    frame = dd.from_map(unreadable, range(3), meta=table.iloc[:0])
    with pytest.raises(ValueError, match="no column 'person'"):
        lv.unit_networks(frame, executor=client, codes=CODES, units="person",
                         conversations="group", window=lv.Stanza(2))
    with pytest.raises(ValueError, match="is a duration"):
        lv.unit_networks(frame, executor=client, codes=CODES, units="speaker",
                         conversations="group", window=lv.TimeWindow("minute", "30s"))
    with pytest.raises(TypeError, match="Client"):
        lv.unit_networks(frame, executor="threads", codes=CODES, units="speaker",
                         conversations="group", window=lv.Stanza(2))


# ---------------------------------------------------------------------------------------------
# The command line
# ---------------------------------------------------------------------------------------------


SHIPPED = Path(__file__).resolve().parents[1] / "examples" / "data" / "team_discussion.csv"


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "liborvek", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, check=False)


def test_command_line_on_a_local_cluster_and_on_a_scheduler(client, tmp_path):
    """--workers starts a cluster for the job; --scheduler joins one (the module's), whose
    workers read the Parquet folder themselves and write the tables as Parquet parts: the
    lines never come to the client, and the pictures and the report come from the per-unit
    tables."""
    data = pd.read_csv(SHIPPED)
    folder = tmp_path / "lines"
    folder.mkdir()
    for k, (_, part) in enumerate(data.groupby("group", sort=False)):  # files by conversation
        part.to_parquet(folder / f"part{k}.parquet", index=False)
    job = ["--units", "group,speaker", "--conversations", "group", "--time", "time",
           "--length", "30"]
    alone = run_cli(SHIPPED, *job, "--no-plots", "--out", tmp_path / "alone", cwd=tmp_path)
    assert alone.returncode == 0, alone.stderr
    expected = lv.read_networks(tmp_path / "alone")
    codes = ",".join(data.columns[3:])
    for name, source, options in (
            ("workers", SHIPPED, ["--workers", "2", "--no-plots"]),
            ("scheduler", folder, ["--scheduler", client.scheduler.address, "--codes", codes,
                                   "--report"])):
        run = run_cli(source, *job, *options, "--out", tmp_path / name, cwd=tmp_path)
        assert run.returncode == 0, run.stderr
        result = lv.read_networks(tmp_path / name)
        for table in ("connections", "misses", "code_counts"):
            pd.testing.assert_frame_equal(getattr(result, table), getattr(expected, table))
        pd.testing.assert_series_equal(result.n_lines, expected.n_lines)
        lines, theirs = result.line_connections, expected.line_connections
        if name == "scheduler":  # rows labelled per file, and no lines of a CSV file
            lines = lines.reset_index(drop=True)
            theirs = theirs.reset_index(drop=True).drop(columns="line")
        pd.testing.assert_frame_equal(lines, theirs, check_dtype=name == "workers")
    written = tmp_path / "scheduler"
    assert (written / "connections.parquet").is_dir()
    assert len(list((written / "plots").glob("*.png"))) == 14
    report = (written / "report.html").read_text()
    shown = re.findall(r'<img src="data:image/png;base64,([^"]+)"', report)
    assert sorted(base64.b64decode(uri) for uri in shown) == sorted(
        p.read_bytes() for p in (written / "plots").glob("*.png"))
    assert ("Not read for this report. The table is the folder line_connections.parquet/ of "
            "Parquet parts") in report
    bad = run_cli(SHIPPED, *job, "--workers", "2", "--executor", "threads", "--out",
                  tmp_path / "bad", cwd=tmp_path)
    assert (bad.returncode, bad.stderr) == (
        2, "liborvek: error: --executor threads does not apply to a Dask cluster\n")

def test_files_holding_a_key_in_two_types_are_refused_in_one_line(client, tmp_path):
    """Conversations spread over the files make the job reshuffle them: a unit key of
    integers in one file and of text in the other would fail deep inside the shuffle."""
    rng = np.random.default_rng(3)
    for k in range(2):
        n = 24
        part = pd.DataFrame({"group": np.resize(["g1", "g2"], n), "speaker": rng.integers(0, 3, n),
                             "t": np.arange(n, dtype=float), "A": rng.integers(0, 2, n),
                             "B": rng.integers(0, 2, n)})
        if k == 1:
            part["speaker"] = part["speaker"].astype(str)
        part.to_parquet(tmp_path / f"part{k}.parquet", index=False)
    options = dict(codes=["A", "B"], units="speaker", conversations="group",
                   window=lv.Stanza(2), executor=client)
    with pytest.raises(lv.InputError, match=r"^column 'speaker' is int64 in \S+part0.parquet but "
                                            r"text in \S+part1.parquet: every file must hold a "
                                            "column in one type"):
        lv.unit_networks(dd.read_parquet(tmp_path), **options)
    converted = dd.read_parquet(tmp_path).astype({"speaker": str})
    assert len(lv.unit_networks(converted, **options).connections) == 3


# ---------------------------------------------------------------------------------------------
# What a worker loads
# ---------------------------------------------------------------------------------------------


def test_a_worker_loads_no_analysis_plotting_or_html(table, tmp_path):
    """The tasks of every kind of job (each window, its table of lines, the tables written by
    the workers, a pandas frame's batches) load on a worker only what computing and writing
    tables needs: no module of the package's analysis, reports or results' class, and no
    plotting, statistics, graph or HTML library that Dask itself does not load (dask.dataframe
    imports SciPy, and distributed Jinja2's markupsafe), held against a fresh worker that has
    imported Dask's frames."""
    def _loaded():  # sent by value: a worker imports no test module to run it
        import sys

        import dask.dataframe  # noqa: F401

        return sorted(sys.modules)

    # Workers of their own, fresh (restarting the shared cluster's could outlast its timeout
    # on a busy machine), with a client that is not the default.
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, \
            Client(cluster, set_as_default=False) as client:
        _check_worker_modules(client, table, tmp_path, _loaded)


def _check_worker_modules(client, table, tmp_path, _loaded):
    fresh = set().union(*client.run(_loaded).values())
    assert not any(name.startswith("liborvek") for name in fresh)
    for kind in WINDOWS:
        arguments_ = arguments(kind, directed=kind != "stanza forward")
        result = lv.unit_networks(dd.from_pandas(table, npartitions=3), executor=client,
                                  **arguments_)
        assert len(result.line_connections)
        lv.unit_networks(grouped(table, 3), executor=client, out=tmp_path / kind, **arguments_)
    lv.unit_networks(table, executor=client, **arguments("factor"))
    workers = client.run(_loaded)
    assert any("liborvek.compute.dask.tasks" in names for names in workers.values())
    package = ("liborvek.analysis", "liborvek.report", "liborvek.results.networks",
               "liborvek._base.html")
    libraries = ("matplotlib", "scipy", "networkx", "markupsafe")
    for worker, names in workers.items():
        assert [n for n in names if n.startswith(package)] == [], worker
        assert [n for n in set(names) - fresh if n.startswith(libraries)] == [], worker
