"""``liborvek app``: the study in a browser page, served on this machine.

    liborvek app [DATA] [the networks command's options] [--by COLUMN] [--host HOST]
                 [--port PORT] [--no-browser] [--max-upload MB] [--no-token]

With DATA the page opens on its networks, computed with the same options and checks as the
networks command (whose messages it shows); without, it starts with an upload. Ctrl-C or
SIGTERM stops it."""

from __future__ import annotations

import argparse
import logging
import sys
import threading
import webbrowser
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from liborvek.cli.options import PROG, UsageError, networks_parser

APP = "app"
LOOPBACK = "127.0.0.1"
# Options of the app itself, with the number of values each takes: the rest are the networks
# command's.
OWN = {"--by": 1, "--host": 1, "--port": 1, "--no-browser": 0, "--max-upload": 1,
       "--no-token": 0}


def build_parser() -> argparse.ArgumentParser:
    parser = networks_parser()
    parser.prog = f"{PROG} {APP}"
    parser.description = ("The study in a browser page on this machine: upload a coded table (or "
                          "give DATA and the networks command's options), choose the roles and "
                          "the window, look at the units and the codes in one space, click a unit "
                          "for its network and a connection for the lines behind it, compare "
                          "groups and download everything the command line would write.")
    parser.epilog = ("Example: liborvek app examples/data/team_discussion.csv --units "
                     "group,speaker --conversations group --time time --length 30 --by group")
    for action in parser._actions:
        if action.dest == "data":
            action.nargs = "?"
            action.default = None
        if action.dest in ("units", "conversations"):
            action.required = False
    add = parser.add_argument
    add("--by", default=None, help="the page's first grouping of the space: a unit key level or "
                                   "a --keep column (default: none, the space by variance)")
    add("--host", default=LOOPBACK,
        help=f"address to serve on (default: {LOOPBACK}, this machine only; 0.0.0.0 lets anyone "
             "on the network open the page and upload)")
    add("--port", type=int, default=None,
        help="port to serve on; one that is taken is an error (default: 8050, or the next free "
             "port)")
    add("--no-browser", action="store_true", help="print the address without opening a browser")
    add("--max-upload", type=float, default=200.0, metavar="MB",
        help="largest file the page takes, in MB (default: 200)")
    add("--no-token", action="store_true",
        help="serve without the session's token in the address (any page this browser opens can "
             "then reach the app; default: off)")
    return parser


def networks_argv(arguments: Sequence[str]) -> list[str]:
    """The networks command's part of the app's arguments (the app's own options left out)."""
    kept: list[str] = []
    skip = 0
    for word in arguments:
        if skip:
            skip -= 1
            continue
        name = word.split("=", 1)[0]
        if name in OWN:
            skip = OWN[name] if "=" not in word else 0
            continue
        kept.append(word)
    return kept


def warm_up() -> None:
    """Imports what the first projection and figure need before the page is served, so that
    the first space a researcher asks for costs what later ones do."""
    import plotly.graph_objects  # noqa: F401
    import scipy.stats  # noqa: F401


def run(arguments: Sequence[str]) -> int:
    from liborvek.app import server, study
    from liborvek.app.page import Session, build, groupings, set_space
    from liborvek.app.runner import Runner

    parser = build_parser()
    args = parser.parse_args(list(arguments))
    if args.max_upload <= 0:
        raise UsageError(f"--max-upload must be more than 0 MB, got {args.max_upload:g}")
    initial: dict[str, Any] = {"window": args.window, "length": args.length, "lines": args.lines,
                               "weight": args.weight, "by": args.by}
    session = Session(uploads=study.Uploads())
    runner = Runner()
    try:
        if args.data is not None:
            if not args.units or not args.conversations:
                raise UsageError("DATA needs --units and --conversations, as the networks "
                                     "command does")
            networks = study.networks(args.data, study.Choices(
                units=args.units, conversations=args.conversations, time=args.time,
                order=list(args.order or []), codes=list(args.codes or []),
                keep=list(args.keep or []), window=args.window, length=args.length,
                lines=args.lines, weight=args.weight))
            # The networks command's own options (factor windows, directed ...) as given.
            networks.argv = [str(args.data), *networks_argv(arguments)[1:]] \
                if arguments and not str(arguments[0]).startswith("-") else networks.argv
            session.path, session.table = Path(args.data), networks.table
            set_space(session, networks, args.by)
            initial.update(columns=networks.table.columns, units=args.units,
                           conversations=args.conversations, time=args.time,
                           order=args.order, codes=list(networks.nets.codes), keep=args.keep,
                           groupings=groupings(networks.nets),
                           table_name=f"table: {args.data}")
            runner.preset("the networks", networks)
        host = args.host
        port = server.free_port(host, args.port)
        warm_up()
        token = None if args.no_token else server.new_token()
        max_upload = int(args.max_upload * 1e6)
        app = build(session, runner, initial=initial, max_upload=max_upload)
        max_body = server.max_request_bytes(max_upload)
        guarded = server.Guard(app.server, host=host, port=port, token=token, max_body=max_body)
        shown_host = f"[{host}]" if ":" in host else host
        address = f"http://{shown_host}:{port}/" + (f"?token={token}" if token else "")
        if host in ("0.0.0.0", "::"):
            print(f"{PROG}: warning: serving on every address of this machine: anyone on "
                  "the network who has the address can open the page and upload", file=sys.stderr)
        logging.basicConfig(format="%(message)s")
        logging.getLogger("liborvek.app").setLevel(logging.INFO)

        def ready() -> None:
            print(f"liborvek app: open {address}", flush=True)
            print("(Ctrl-C stops it)", flush=True)
            if not args.no_browser:
                threading.Thread(target=webbrowser.open, args=(address,), daemon=True).start()

        server.serve(guarded, host, port, max_body, on_ready=ready)
        runner.stopping.set()
        runner.wait(2.0)
        print("liborvek app: stopped", flush=True)
        return 0
    except server.PortTaken as taken:
        raise UsageError(str(taken)) from None
    finally:
        session.uploads.close()

