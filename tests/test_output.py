"""Writing results: a folder is written whole or not at all, an earlier job is replaced whole,
the input and a user's files are never written over, empty results and every column kind are
written and read back table for table."""

from __future__ import annotations

import json

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from liborvek.results import write as _write

CODES = ["A", "B", "C"]


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(5)
    n = 40
    data = pd.DataFrame({
        "group": rng.choice(["g1", "g2"], n),
        "speaker": rng.choice(["ann", "bob", "cy"], n),
        "t": np.sort(rng.random(n) * 20),
        "said": rng.random(n) < 0.8,
        **{code: rng.integers(0, 2, n) for code in CODES},
    })
    data["team"] = data["group"].map({"g1": "red", "g2": "blue"})
    return data


def job(table, **options):
    arguments = dict(codes=CODES, units=["group", "speaker"], conversations="group",
                     window=lv.TimeWindow("t", 4.0), keep="team")
    return lv.unit_networks(table, **{**arguments, **options})


def listing(folder):
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*"))


def snapshot(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in folder.rglob("*") if p.is_file()}


@pytest.mark.parametrize("how", ["to_csv", "to_parquet", "out"])
def test_an_earlier_job_is_replaced_whole(table, tmp_path, how):
    """The earlier job had misses; the new one has none: no misses table stays beside a
    settings.json that no longer describes it."""
    folder = tmp_path / "results"
    job(table).to_csv(folder)
    job(table).to_parquet(folder)  # an earlier job in the other format, too
    if how == "out":
        job(table, misses=False, out=folder)
    else:
        getattr(job(table, misses=False), how)(folder)
    form = "csv" if how == "to_csv" else "parquet"
    assert listing(folder) == sorted(
        [f"{name}.{form}" for name in ("connections", "self_connections", "code_counts",
                                       "units", "line_connections")] + ["settings.json"])
    assert json.loads((folder / "settings.json").read_text())["misses"] is False
    assert not list(tmp_path.glob(".results*"))  # nothing left beside it


@pytest.mark.parametrize("how", ["to_csv", "out"])
def test_a_job_that_fails_while_writing_leaves_the_earlier_results(table, tmp_path,
                                                                   monkeypatch, how):
    folder = tmp_path / "results"
    job(table).to_csv(folder)
    before = snapshot(folder)
    written = []

    def fail_on_the_third(frame, path, form):
        written.append(path.name)
        if len(written) == 3:
            raise OSError("disk full")
        frame.to_csv(path) if form == "csv" else frame.to_parquet(path)

    monkeypatch.setattr(_write, "write_table", fail_on_the_third)
    with pytest.raises(OSError, match="disk full"):
        if how == "out":
            job(table, responses="said", out=folder)
        else:
            job(table, responses="said").to_csv(folder)
    assert snapshot(folder) == before
    assert not list(tmp_path.glob(".results*"))


@pytest.mark.parametrize("layout, overwrite, refused", [
    # A user's folder with files of its own.
    ({"notes.txt": "mine"}, False, "holds files ('notes.txt')"),
    # A user's own table of the same name, without the settings of a job.
    ({"connections.csv": "mine"}, False, "holds files ('connections.csv')"),
    # An earlier job, and a user's file put beside it.
    ({"settings.json": '{"liborvek": "0.1.0"}', "connections.csv": "old", "notes.txt": "mine"},
     False, "holds an earlier job and other files ('notes.txt')"),
    ({"notes.txt": "mine"}, True, None),
    ({"settings.json": '{"liborvek": "0.1.0"}', "misses.csv": "old", "notes.txt": "mine"}, True,
     None),
])
def test_a_folder_of_other_files_is_refused_unless_overwriting(table, tmp_path, layout,
                                                              overwrite, refused):
    folder = tmp_path / "results"
    folder.mkdir()
    for name, text in layout.items():
        (folder / name).write_text(text)
    nets = job(table, misses=False)
    if refused:
        with pytest.raises(ValueError, match=r"output folder .* " + refused.replace("(", r"\(")
                           .replace(")", r"\)")):
            nets.to_csv(folder, overwrite=overwrite)
        assert snapshot(folder) == {k: v.encode() for k, v in layout.items()}
        return
    nets.to_csv(folder, overwrite=overwrite)
    assert (folder / "notes.txt").read_text() == "mine"  # a user's file is never touched
    assert not (folder / "misses.csv").exists()  # the earlier job's own file went
    assert lv.read_networks(folder).connections.equals(nets.connections)


def test_the_input_is_never_written_over(table, tmp_path):
    folder = tmp_path / "inout"
    folder.mkdir()
    source = folder / "connections.csv"
    table.to_csv(source)
    with pytest.raises(ValueError, match="holds the input"):
        _write.Output(folder, inputs=[source], overwrite=True)
    with pytest.raises(ValueError, match="holds the input"):
        _write.Output(folder, inputs=[folder])
    with pytest.raises(ValueError, match="is a file, not a folder"):
        job(table).to_csv(source)


@pytest.mark.parametrize("overwrite", [False, True])
def test_results_of_another_kind_and_input_folders_are_never_written_into(table, tmp_path,
                                                                           overwrite):
    """A comparison in a folder of networks (or the reverse) would replace the settings.json
    that describes the folder's tables; results inside a folder of input files would be read
    as input next time. Neither is written, whatever overwrite says."""
    networks = tmp_path / "networks"
    job(table).to_csv(networks)
    before = snapshot(networks)
    with pytest.raises(ValueError, match="holds the results of unit networks, which writing a "
                                         "comparison there would break"):
        _write.Output(networks, kind=_write.COMPARISON, overwrite=overwrite)
    compared = tmp_path / "compared"
    compared.mkdir()
    (compared / "settings.json").write_text('{"liborvek": "0", "command": "compare"}')
    with pytest.raises(ValueError, match="holds the results of a comparison"):
        job(table).to_parquet(compared, overwrite=overwrite)
    parts = tmp_path / "parts"
    parts.mkdir()
    table.to_parquet(parts / "part0.parquet")
    with pytest.raises(ValueError, match="is inside the input folder"):
        _write.Output(parts / "results", inputs=[parts], overwrite=overwrite)
    assert snapshot(networks) == before
    assert listing(compared) == ["settings.json"] and listing(parts) == ["part0.parquet"]


def test_networks_read_from_a_folder_never_take_a_later_jobs_lines(table, tmp_path):
    """The table of lines is read when first asked for: by then the folder may hold another
    job, whose lines would sit beside the earlier totals."""
    folder = tmp_path / "results"
    job(table).to_parquet(folder)
    first = lv.read_networks(folder)
    job(table, weight="product").to_parquet(folder)
    with pytest.raises(ValueError, match="no longer holds the job these networks were read "
                                         "from"):
        first.line_connections
    again = lv.read_networks(folder)
    assert again.line_connections.equals(job(table, weight="product").line_connections)


def test_the_output_folder_is_checked_before_anything_is_computed(table, tmp_path, monkeypatch):
    folder = tmp_path / "results"
    folder.mkdir()
    (folder / "notes.txt").write_text("mine")
    monkeypatch.setattr("liborvek.compute.job.compute_batch", lambda *a, **k: pytest.fail("computed"))
    with pytest.raises(ValueError, match="not results of liborvek"):
        job(table, out=folder)


@pytest.mark.parametrize("empty", ["no responses", "no lines"])
@pytest.mark.parametrize("form", ["csv", "parquet"])
def test_empty_results_are_written_with_their_columns(table, tmp_path, empty, form):
    data = table.assign(said=False) if empty == "no responses" else table.iloc[:0]
    nets = job(data, responses="said")
    nets.write(tmp_path / "r", form)
    back = lv.read_networks(tmp_path / "r")
    for name, frame in nets.tables().items():
        assert frame.empty
        assert list(back.tables()[name].columns) == list(frame.columns), name
    assert list(back.connections.index.names) == ["group", "speaker"]
    written = job(data, responses="said", out=tmp_path / "o")
    assert written.units == 0 and set(written.tables) == set(nets.tables())


@pytest.mark.parametrize("column, values", [
    ("text", ["red", "blue"]),
    ("integers", [3, -2]),
    ("flag", [True, False]),
    ("number", [0.1, 2.5]),
    ("nullable", pd.array([1, 7], dtype="Int64")),
    ("when", pd.to_datetime(["2024-01-01 10:00", "2024-02-01 09:30"]).tz_localize("Europe/Oslo")),
    ("category", pd.Categorical(["b", "a"], categories=["b", "a"])),
])
@pytest.mark.parametrize("form", ["csv", "parquet"])
def test_read_networks_gives_every_table_back(table, tmp_path, form, column, values):
    """Unit keys and kept attributes of every kind, the line table's row labels, and the
    settings, read back equal."""
    data = table.assign(key=np.where(table["group"] == "g1", values[0], values[1]))
    data[column] = data["key"] if not isinstance(values, pd.Categorical) else \
        pd.Categorical(data["key"], categories=values.categories)
    data = data.drop(columns="key")
    data.index = [f"line {k}" for k in range(len(data))]
    nets = job(data, units=[column, "speaker"], keep=["team"], diagonal=True)
    nets.write(tmp_path / "r", form)
    back = lv.read_networks(tmp_path / "r")
    assert back.settings == nets.settings
    assert back.codes == nets.codes and back.directed == nets.directed
    for name, frame in nets.tables().items():
        assert back.tables()[name].equals(frame), name


def test_tables_a_job_could_not_write_are_refused_before_computing(table):
    data = table.rename(columns={"speaker": "A & B"})
    with pytest.raises(ValueError, match="column 'A & B' would appear twice in the connections "
                                         "table, as a code pair label"):
        job(data, units=["group", "A & B"])
    with pytest.raises(ValueError, match="column 'n_lines' would appear twice in the units"):
        job(table.assign(n_lines=1), keep="n_lines")
    with pytest.raises(ValueError, match="column 'row' would appear twice in the line_connections"):
        job(table.rename(columns={"speaker": "row"}), units="row")
    named = table.rename_axis("speaker")
    with pytest.raises(ValueError, match="column 'speaker' would appear twice in the "
                                         "line_connections table, as the row labels"):
        job(named)
