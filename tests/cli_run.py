"""The command line run in this process, as the tests of its messages and files run it."""

import contextlib
import io

from liborvek.cli import main as _cli


def cli(*args):
    """main() of the command line: its status and what it printed on stdout and stderr."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = _cli.main([str(a) for a in args])
    return status, out.getvalue(), err.getvalue()
