"""The page: its elements (their ids are part of the interface) and the callbacks, each a thin
step over the study's functions (``study``) and the figures (``figures``).

The ids: ``upload``, the role choices (``units``, ``conversations``, ``time``, ``order``,
``codes``, ``keep``), the window (``window``, ``length``, ``stanza-lines``) and ``weight``,
``compute``, ``by``, ``space``, ``selection``, ``pair``, ``lines``, the comparison's
``groups``, ``cluster``, ``permutations``, ``compare``, ``comparison`` and ``tests``,
``download``, ``progress`` and ``error``; ``uploaded`` holds the upload route's answer."""

from __future__ import annotations

import base64
from collections.abc import Hashable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

import liborvek as lv
from liborvek._base.keys import plain
from liborvek.app import figures, study
from liborvek.app.runner import Runner, internal

# How often the page asks whether long work has ended: the delay it adds to a result.
POLL_MS = 150
# How long the compute button's request waits for its job: a job that ends by then answers in
# the request itself, with no poll to wait for; a longer one is left to the poll, which says
# how far it is meanwhile.
SETTLE_S = 1.0
# Rows of a table the page shows at once (it pages through the rest). The lines of a unit or
# a connection travel a page at a time: a unit of thousands of lines costs a click no more
# than one of fifty.
PAGE_ROWS = 25
WINDOWS = [{"label": "time window", "value": "time"}, {"label": "stanza window", "value": "stanza"}]
WEIGHTS = ["binary", "product", "sqrt", "log1p"]
# Where the page posts an uploaded file, its bytes as they are: read into the table as they
# arrive, with no base64 to make in the page nor to undo here.
UPLOAD_ROUTE = "/_upload"
MAX_UPLOAD = 200_000_000


@dataclass
class Session:
    """What the page has done so far: the table, the networks, the space, the comparison."""

    uploads: study.Uploads
    path: Path | None = None
    table: study.Table | None = None
    networks: study.Networks | None = None
    projection: lv.Projection | None = None
    by: str | None = None
    labels: pd.Series | None = None
    unit: Hashable = None
    tests: pd.DataFrame | None = None
    means: pd.DataFrame | None = None
    compare_argv: list[str] | None = None
    archive: bytes | None = None
    notes: list[str] = field(default_factory=list)
    drawn: lv.Projection | None = None  # the projection the page's space shows
    slots: int = 0  # where the selected unit's traces start in that figure
    waiting: bool = False  # the compute request waits for its job: the poll leaves it be
    lines: pd.DataFrame | None = None  # the lines the table pages through
    compared: bool = False  # a comparison is in the page (new networks clear it)


def _options(values: list[str]) -> list[dict[str, str]]:
    return [{"label": v, "value": v} for v in values]


def _records(frame: pd.DataFrame) -> tuple[list[dict[str, Any]], list[dict[str, str]]]:
    """A frame as a DataTable's rows and columns, every cell a plain value (shown as text)."""
    shown = frame.rename_axis(["row" if n is None and frame.index.nlevels == 1 else n
                               for n in frame.index.names]).reset_index()
    shown.columns = [str(c) if not isinstance(c, tuple) else " / ".join(map(str, c))
                     for c in shown.columns]
    rows = [{k: _cell(v) for k, v in row.items()} for row in shown.to_dict("records")]
    return rows, [{"name": c, "id": c} for c in shown.columns]


def _cell(value: Any) -> Any:
    value = plain(value)
    if isinstance(value, float):
        return None if np.isnan(value) else float(f"{value:.6g}")
    if isinstance(value, (int, str, bool)) or value is None:
        return value
    return str(value)


def unit_at(session: Session, position: int) -> Hashable:
    assert session.projection is not None
    return session.projection.points.index[int(position)]


def labels_for(nets: lv.Networks, by: str | None) -> pd.Series | None:
    """The group of each unit under ``by`` (a key level or a kept attribute)."""
    if not by:
        return None
    index = nets.connections.index
    if by in (index.names or []):
        return pd.Series(index.get_level_values(by), index=index, name=by)
    if by in nets.attributes.columns:
        return pd.Series(nets.attributes[by].to_numpy(), index=index, name=by)
    return None


def groupings(nets: lv.Networks) -> list[str]:
    """What the units can be grouped by: the key levels (of several) and the kept columns."""
    names = [str(n) for n in nets.connections.index.names if n is not None]
    return [*(names if len(names) > 1 else []), *map(str, nets.attributes.columns)]


def build(session: Session, runner: Runner, *, initial: dict[str, Any] | None = None,
          max_upload: int = MAX_UPLOAD) -> Any:
    """The Dash app of a session (not yet served), taking uploads of up to ``max_upload``
    bytes."""
    from dash import (ClientsideFunction, Dash, Input, Output, State, ctx, dash_table, dcc,
                      html, no_update, set_props)

    def on_error(fault: Exception) -> None:
        # Any request's fault of the library (the refusals of what was given are caught where
        # they are raised): a short note in the page, never a silent request that failed.
        set_props("error", {"children": internal(fault)})

    initial = initial or {}
    app = Dash(__name__, title="liborvek", update_title=None, serve_locally=True,
               suppress_callback_exceptions=True, on_error=on_error)
    columns = initial.get("columns", [])

    def dropdown(id: str, multi: bool = True, value: Any = None) -> Any:
        return dcc.Dropdown(id=id, options=_options(columns), multi=multi, value=value)

    def labelled(text: str, element: Any) -> Any:
        return html.Label([html.Span(text, className="role"), element],
                          style={"display": "block", "margin": "0.3rem 0"})

    table_style = {"overflowX": "auto"}
    sidebar = html.Div([
        # The page's script (assets/upload.js) takes the file chosen or dropped here before
        # the element reads it, and posts it to UPLOAD_ROUTE as it is.
        dcc.Upload(id="upload", children=html.Div(
            ["Drop a coded table here, or ", html.A("choose a file"),
             html.Br(), "(CSV, compressed CSV, tab-separated or Parquet)"]),
            style={"border": "2px dashed #999", "borderRadius": "6px", "padding": "0.8rem",
                   "textAlign": "center", "margin": "0 0 0.5rem"}),
        dcc.Store(id="uploaded"),
        html.Div(id="table-name", children=initial.get("table_name")),
        html.Fieldset([
            html.Legend("Roles"),
            labelled("units", dropdown("units", value=initial.get("units"))),
            labelled("conversations", dropdown("conversations", value=initial.get("conversations"))),
            labelled("time", dropdown("time", multi=False, value=initial.get("time"))),
            labelled("order", dropdown("order", value=initial.get("order"))),
            labelled("codes", dropdown("codes", value=initial.get("codes"))),
            labelled("keep", dropdown("keep", value=initial.get("keep"))),
        ]),
        html.Fieldset([
            html.Legend("Window and weight"),
            labelled("window", dcc.Dropdown(id="window", options=WINDOWS,
                                            value=initial.get("window", "time"), clearable=False)),
            labelled("length (time window)", dcc.Input(id="length", type="text",
                                                       value=initial.get("length"))),
            labelled("lines (stanza window)", dcc.Input(id="stanza-lines", type="number", min=1,
                                                        value=initial.get("lines"))),
            labelled("weight", dcc.Dropdown(id="weight", options=_options(WEIGHTS),
                                            value=initial.get("weight"))),
            labelled("group the space by", dcc.Dropdown(id="by", options=_options(
                initial.get("groupings", [])), value=initial.get("by"))),
            html.Button("Compute the networks", id="compute"),
        ]),
        html.Fieldset([
            html.Legend("Compare groups"),
            labelled("groups (all levels when none)", dcc.Dropdown(id="groups", multi=True)),
            labelled("cluster", dcc.Dropdown(id="cluster", options=_options(
                initial.get("groupings", [])), multi=False)),
            labelled("permutations (a number, or exact)",
                     dcc.Input(id="permutations", type="text", value="")),
            html.Button("Compare", id="compare"),
        ]),
        html.Button("Download everything (zip)", id="download", style={"marginTop": "0.8rem"}),
        dcc.Download(id="download-zip"),
    ], style={"flex": "0 0 22rem", "minWidth": "0"})
    main = html.Div([
        html.Div(id="error", role="alert", style={"color": "#a4262c", "whiteSpace": "pre-wrap"},
                 children=initial.get("error")),
        html.Div(id="progress", style={"color": "#555", "minHeight": "1.2rem"}),
        dcc.Graph(id="space", figure={"data": [], "layout": {"title": {"text": "The space"}}},
                  config={"displaylogo": False}),
        html.Div(id="selection", style={"fontWeight": "600"}),
        labelled("connection", dcc.Dropdown(id="pair", options=[], multi=False)),
        dash_table.DataTable(id="lines", data=[], columns=[], page_size=PAGE_ROWS,
                             page_action="custom", page_current=0, page_count=1,
                             style_table=table_style,
                             style_cell={"textAlign": "left", "maxWidth": "24rem",
                                         "whiteSpace": "normal"}),
        dcc.Graph(id="comparison", figure={"data": [], "layout": {}},
                  config={"displaylogo": False}),
        dash_table.DataTable(id="tests", data=[], columns=[], style_table=table_style),
    ], style={"flex": "1 1 auto", "minWidth": "0"})
    app.layout = html.Div([
        html.H1("liborvek: the study in one page", style={"fontSize": "1.5rem"}),
        html.Div([sidebar, main], style={"display": "flex", "gap": "1.5rem",
                                         "alignItems": "flex-start"}),
        dcc.Interval(id="poll", interval=POLL_MS),
        dcc.Store(id="done", data={"finished": 0}),
    ], style={"maxWidth": "96rem", "margin": "0 auto", "padding": "0 1rem",
              "fontFamily": "system-ui, sans-serif"})

    # The upload's answer shown without a request of its own: the columns offered for every
    # role, the table's name, or the refusal.
    app.clientside_callback(
        ClientsideFunction("liborvek", "uploaded"),
        *(Output(name, "options") for name in
          ("units", "conversations", "time", "order", "codes", "keep")),
        Output("table-name", "children"), Output("error", "children", allow_duplicate=True),
        Input("uploaded", "data"), prevent_initial_call=True)

    @app.server.route(UPLOAD_ROUTE, methods=["POST"])
    def on_upload() -> Any:
        # Behind the server's guard like every request (its host, origin, token and body
        # limit); the name given names the saved file only once made safe (study.saved_name).
        from flask import jsonify, request

        filename = request.args.get("name", "")
        if (request.content_length or 0) > max_upload:
            return jsonify(error=f"{filename!r} is larger than the limit of the uploads, "
                                 f"{max_upload / 1e6:g} MB (--max-upload)"), 413
        try:
            names = upload(session, request.get_data(cache=False), filename)
        except (lv.InputError, OSError) as refused:  # OSError: saving it (a full disk)
            return jsonify(error=str(refused)), 400
        except Exception as fault:
            return jsonify(error=internal(fault)), 500
        return jsonify(columns=names, table=f"table: {filename} ({len(names)} columns)")

    @app.callback(Output("codes", "value"), Input("units", "value"),
                  Input("conversations", "value"), State("codes", "value"),
                  State("time", "value"), State("order", "value"), State("keep", "value"),
                  prevent_initial_call=True)
    def on_roles(units: Any, conversations: Any, codes: Any, time: Any, order: Any, keep: Any
                 ) -> Any:
        if codes or not units or not conversations or session.table is None:
            return no_update
        named = [*(order or []), *(keep or []), *([time] if time else [])]
        try:
            return study.detected_codes(session.table, units, conversations, named)
        except lv.InputError:
            return no_update

    @app.callback(Output("by", "options", allow_duplicate=True),
                  Output("cluster", "options", allow_duplicate=True),
                  Input("units", "value"), Input("keep", "value"), prevent_initial_call=True)
    def on_groupings(units: Any, keep: Any) -> Any:
        # What the units can be grouped by, as the roles are chosen: the unit key levels (of
        # several) and the kept columns, as after the networks are computed.
        units, keep = list(units or []), list(keep or [])
        options = _options([*(units if len(units) > 1 else []), *keep])
        return options, options

    # What an ended job changes in the page: the poll's (through "done") or, for a job that
    # ends quickly, the compute request's own.
    ended = [("space", "figure"), ("by", "options"), ("cluster", "options"),
             ("groups", "options"), ("pair", "options"), ("selection", "children"),
             ("tests", "data"), ("tests", "columns"), ("comparison", "figure"),
             ("download-zip", "data")]
    unchanged = (no_update,) * (len(ended) + 1)

    @app.callback(Output("progress", "children", allow_duplicate=True),
                  Output("error", "children", allow_duplicate=True),
                  Output("done", "data", allow_duplicate=True),
                  *(Output(id, name, allow_duplicate=True) for id, name in ended),
                  Input("compute", "n_clicks"),
                  State("units", "value"), State("conversations", "value"), State("time", "value"),
                  State("order", "value"), State("codes", "value"), State("keep", "value"),
                  State("window", "value"), State("length", "value"),
                  State("stanza-lines", "value"), State("weight", "value"), State("by", "value"),
                  prevent_initial_call=True)
    def on_compute(_: Any, units: Any, conversations: Any, time: Any, order: Any, codes: Any,
                   keep: Any, window: Any, length: Any, lines: Any, weight: Any, by: Any) -> Any:
        if session.path is None:
            return no_update, "upload a table first", *unchanged
        choices = study.Choices(units=list(units or []), conversations=list(conversations or []),
                                time=time, order=list(order or []), codes=list(codes or []),
                                keep=list(keep or []), window=window or "time", length=length,
                                lines=lines, weight=weight)
        session.waiting = True
        try:
            busy = start_networks(session, runner, choices, by)
            if busy is not None:
                return no_update, busy, *unchanged
            status = runner.settle(SETTLE_S)
        finally:
            session.waiting = False
        if status.running:
            return "computing the networks", no_update, *unchanged
        return ("", status.error, {"finished": status.finished, "name": status.name,
                                   "shown": True}, *shown(session, status))

    @app.callback(Output("progress", "children"), Output("done", "data"),
                  Output("error", "children", allow_duplicate=True),
                  Input("poll", "n_intervals"), State("done", "data"),
                  prevent_initial_call=True)
    def on_poll(_: Any, done: dict[str, Any]) -> Any:
        status = runner.status()
        text = (f"{status.name}: {status.stage}" if status.running else "")
        if status.finished != done.get("finished") and not session.waiting:
            return text, {"finished": status.finished, "name": status.name}, status.error
        return text, no_update, no_update

    @app.callback(Output("space", "figure", allow_duplicate=True), Output("by", "options"),
                  Output("cluster", "options"), Output("groups", "options"),
                  Output("pair", "options"), Output("selection", "children", allow_duplicate=True),
                  Output("tests", "data"), Output("tests", "columns"),
                  Output("comparison", "figure"), Output("download-zip", "data"),
                  Input("done", "data"), prevent_initial_call=True)
    def on_done(done: dict[str, Any]) -> Any:
        if done.get("shown"):  # the compute request showed it already
            return unchanged[1:]
        return shown(session, runner.status())

    @app.callback(Output("space", "figure", allow_duplicate=True),
                  Output("selection", "children"), Output("lines", "data"),
                  Output("lines", "columns"), Output("pair", "value"),
                  Output("error", "children", allow_duplicate=True),
                  Output("lines", "page_count"), Output("lines", "page_current"),
                  Input("space", "clickData"), Input("pair", "value"),
                  State("lines", "page_current"), prevent_initial_call=True)
    def on_click(click: dict[str, Any] | None, pair: str | None, page: Any) -> Any:
        try:
            chosen = select(session, click if ctx.triggered_id == "space" else None,
                            pair if ctx.triggered_id == "pair" else None)
        except lv.InputError as refused:
            return (*(no_update,) * 5, str(refused), no_update, no_update)
        if chosen[2] is no_update:
            return (*chosen, no_update, no_update)
        # Back to the first page, whose rows are sent here (unset when it is the page shown,
        # which would page to it once more).
        return (*chosen, pages(session), 0 if page else no_update)

    @app.callback(Output("lines", "data", allow_duplicate=True), Input("lines", "page_current"),
                  prevent_initial_call=True)
    def on_page(page: Any) -> Any:
        return lines_page(session, int(page or 0))[0]

    @app.callback(Output("progress", "children", allow_duplicate=True),
                  Output("error", "children", allow_duplicate=True),
                  Input("compare", "n_clicks"), State("by", "value"), State("groups", "value"),
                  State("cluster", "value"), State("permutations", "value"),
                  prevent_initial_call=True)
    def on_compare(_: Any, by: Any, groups: Any, cluster: Any, permutations: Any) -> Any:
        busy = start_comparison(session, runner, by, groups, cluster, permutations)
        return ("comparing the groups" if busy is None else no_update), busy

    @app.callback(Output("progress", "children", allow_duplicate=True),
                  Output("error", "children", allow_duplicate=True),
                  Input("download", "n_clicks"), prevent_initial_call=True)
    def on_download(_: Any) -> Any:
        if session.networks is None:
            return no_update, "compute the networks first"
        networks, argv = session.networks, session.compare_argv
        busy = runner.start("the download", lambda stage: study.download(networks, argv))
        return ("writing the study's files" if busy is None else no_update), busy

    return app


# ---------------------------------------------------------------------------------------------
# The steps, without Dash: each callback above is one of these
# ---------------------------------------------------------------------------------------------


def shown(session: Session, status: Any) -> tuple[Any, ...]:
    """What the page shows of an ended job: the space, the groupings, the pairs, the words in
    the selection, the tests, the comparison's figure, the download (``no_update`` where the
    job changed nothing)."""
    from dash import no_update

    keep = (no_update,) * 10
    if status.error is not None or status.result is None:
        return keep
    if status.name == "the download":
        return (*(no_update,) * 9, {"content": base64.b64encode(status.result).decode(),
                                    "filename": "liborvek-study.zip", "base64": True})
    if status.name == "the comparison":
        rows, cols = _records(session.tests) if session.tests is not None else ([], [])
        figure = (figures.comparison_figure(session.projection, session.means)
                  if session.means is not None and session.projection is not None
                  else no_update)
        # Grouped anew for the comparison: the space is drawn again on the new projection.
        again = space(session) if session.projection is not session.drawn else no_update
        session.compared = True
        return (again, *(no_update,) * 5, rows, cols, figure, no_update)
    nets = session.networks.nets if session.networks else None
    if nets is None or session.projection is None:
        return keep
    options = _options(groupings(nets))
    level_options = ([] if session.labels is None else
                     [{"label": str(plain(v)), "value": str(plain(v))}
                      for v in sorted(pd.unique(session.labels.dropna()), key=str)])
    pairs = _options([str(c) for c in nets.connections.columns])
    note = "; ".join(session.notes)
    # An empty comparison is not drawn again (a few ms of the first space's).
    cleared = ([], [], {"data": [], "layout": {}}) if session.compared else (no_update,) * 3
    session.compared = False
    return (space(session), options, options, level_options, pairs,
            f"{len(nets.connections)} units. {note}".strip(), *cleared, no_update)


def space(session: Session, network: pd.Series | None = None) -> dict[str, Any]:
    """The whole space figure of the session (its selected unit's ``network`` drawn), which
    the page shows from now on."""
    assert session.projection is not None
    figure = figures.space_figure(session.projection, session.labels, unit=session.unit,
                                  network=network)
    session.drawn, session.slots = session.projection, figures.first_unit_slot(figure)
    return figure


def unit_space(session: Session, network: pd.Series) -> Any:
    """The space with the selected unit's network: when the page shows the session's space,
    a patch of the unit's traces and the title only (the points, the means and the nodes
    stay as they are); else the whole figure."""
    from dash import Patch

    projection = session.projection
    if projection is None or session.drawn is not projection:
        return space(session, network)
    patch = Patch()
    for k, trace in enumerate(figures.unit_traces(projection, session.unit, network)):
        patch["data"][session.slots + k] = trace
    patch["layout"]["title"]["text"] = figures.space_title(
        session.unit, list(projection.points.index.names))
    return patch


def upload(session: Session, content: bytes, filename: str) -> list[str]:
    """Saves an uploaded file in the session's private folder and reads it as the command line
    does; returns its columns."""
    path = session.uploads.save(filename, content)  # a suffix it cannot read is refused first
    table = study.read(path)
    session.path, session.table = path, table
    session.networks = session.projection = None
    return table.columns


def start_networks(session: Session, runner: Runner, choices: study.Choices,
                   by: str | None) -> str | None:
    path = session.path
    assert path is not None

    table = session.table

    def work(stage: Any) -> study.Networks:
        stage("reading the table and computing the networks")
        networks = study.networks(path, choices, table)
        stage("projecting the units")
        set_space(session, networks, by)
        return networks

    return runner.start("the networks", work)


def set_space(session: Session, networks: study.Networks, by: str | None) -> None:
    nets = networks.nets
    labels = labels_for(nets, by)
    projection = study.project(nets, by if labels is not None and labels.nunique() >= 2 else None)
    session.networks, session.projection, session.by, session.labels = (
        networks, projection, by, labels)
    session.unit, session.tests, session.means, session.compare_argv = None, None, None, None
    session.notes = list(networks.notes)


def start_comparison(session: Session, runner: Runner, by: str | None, groups: Any,
                     cluster: str | None, permutations: str | None) -> str | None:
    if session.networks is None or session.projection is None:
        return "compute the networks first"
    if not by:
        return "choose what to group the space by, then compare"
    count: int | str | None
    text = (permutations or "").strip()
    if not text:
        count = None
    elif text == "exact":
        count = "exact"
    elif text.isdigit():
        count = int(text)
    else:
        return f"permutations {text!r}: give a number of permutations, 'exact', or nothing"
    networks = session.networks

    def work(stage: Any) -> pd.DataFrame:
        if session.by != by:
            stage("projecting the units")
            set_space(session, networks, by)
        assert session.projection is not None
        stage("testing the groups" + (" (permutations)" if count is not None else ""))
        chosen = None if not groups else [_level(session.labels, g) for g in groups]
        tests = study.compare(session.projection, by, chosen, cluster, count)
        session.tests = tests
        session.means = session.networks.nets.mean(by) if session.networks else None
        argv = ["--by", by]
        if groups:
            argv += ["--groups", ",".join(map(str, groups))]
        if cluster:
            argv += ["--cluster", cluster]
        if count is not None:
            argv += ["--permutations", str(count)]
        session.compare_argv = argv
        return tests

    return runner.start("the comparison", work)


def _level(labels: pd.Series | None, text: str) -> Any:
    """A level of the grouping chosen by its text, as the labels hold it."""
    if labels is None:
        return text
    for value in pd.unique(labels.dropna()):
        if str(plain(value)) == text:
            return value
    return text


def select(session: Session, click: dict[str, Any] | None, pair: str | None) -> tuple[Any, ...]:
    """A click in the space (a unit's point, or an edge's midpoint) or a pair chosen: the
    figure with the unit's network, the selection's words, the lines and the pair."""
    from dash import no_update

    if session.projection is None or session.networks is None:
        return (no_update,) * 6
    nets = session.networks.nets
    names = list(nets.connections.index.names)
    if click is not None:
        point = (click.get("points") or [{}])[0]
        kind, value = (point.get("customdata") or [None, None])[:2]
        if kind == "unit":
            session.unit = unit_at(session, int(value))
            session.lines = study.unit_rows(session.networks, session.unit)
            rows, columns = lines_page(session, 0)
            chosen = [session.unit]  # a list: a unit of several key levels is a tuple
            figure = unit_space(session, nets.connections.loc[chosen].iloc[0])
            words = (f"unit {figures.unit_text(session.unit, names)}: "
                     f"{int(nets.n_lines.loc[chosen].iloc[0])} lines")
            return figure, words, rows, columns, None, None
        if kind == "pair":
            pair = str(value)
        else:
            return (no_update,) * 6
    if pair is None or session.unit is None:
        return (no_update,) * 4 + (no_update, "click a unit's point first" if pair else None)
    lines = session.lines = study.evidence(session.networks, session.unit, pair)
    rows, columns = lines_page(session, 0)
    words = (f"unit {figures.unit_text(session.unit, names)}, connection {pair}: "
             f"{int((lines['role'] == 'response').sum()) if 'role' in lines else len(lines)} "
             "response lines with their windows")
    return no_update, words, rows, columns, pair, None


def pages(session: Session) -> int:
    """How many pages the table of lines has (one, if empty)."""
    count = 0 if session.lines is None else len(session.lines)
    return max(1, -(-count // PAGE_ROWS))


def lines_page(session: Session, page: int) -> tuple[list[dict[str, Any]], list[dict[str, str]]]:
    """The rows and columns of one page of the lines shown."""
    if session.lines is None:
        return [], []
    return _records(session.lines.iloc[page * PAGE_ROWS:(page + 1) * PAGE_ROWS])
