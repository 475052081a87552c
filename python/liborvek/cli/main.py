"""The command line (or ``python -m liborvek``), two commands:

* ``liborvek DATA --units ... --conversations ...``: the networks of a table
  (``networks_command``);
* ``liborvek compare RESULTS --by COLUMN ...``: groups of units of a results folder
  compared (``compare_command``).

A first argument ``compare`` selects the second command (a table of that name is given as
``./compare``).

What the user gave and the package refuses (an ``InputError``: a bad option, column, value,
file or folder) is said in one line, ``liborvek: error: ...``, with exit status 2, the
package's arguments named as the options that give them. Anything else is a fault of
liborvek: its traceback, a line saying so with the command that hit it, and exit status 1.
Either way, a job that fails leaves its output folder as it was.
"""

from __future__ import annotations

import contextlib
import io
import os
import shlex
import sys
import traceback
from collections.abc import Callable, Mapping, Sequence

from liborvek._base.errors import InputError
from liborvek.cli.compare_command import compare_command
from liborvek.cli.networks_command import networks_command
from liborvek.cli.options import COMPARE, PROG, TERMS, compare_parser, networks_parser


def main(argv: Sequence[str] | None = None,
         commands: Mapping[str, Callable[[list[str]], int]] | None = None) -> int:
    """Runs the command of ``argv``; ``commands`` are those of the layers above this one (the
    app), selected by their first argument and run with the same errors and exit statuses."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    try:
        return _run(arguments, commands or {})
    except SystemExit as exit:  # --help, or a mistake argparse found (said in one line)
        return exit.code if isinstance(exit.code, int) else 2
    except BrokenPipeError:
        # The summary's reader left (`liborvek ... | head`): the job is written; say nothing.
        with contextlib.suppress(OSError, ValueError, io.UnsupportedOperation):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except InputError as error:
        # (The system's errors in reading the user's files and in writing the output folder
        # are InputErrors too, made where they are read and written, naming the path.)
        print(f"{PROG}: error: {error.in_terms(TERMS)}", file=sys.stderr)
        return 2
    except Exception:
        return _fault(arguments)


def _run(arguments: list[str], commands: Mapping[str, Callable[[list[str]], int]]) -> int:
    """The command of ``arguments`` parsed and run: one of ``commands`` by its first argument,
    else compare or networks."""
    other = commands.get(arguments[0]) if arguments else None
    if other is not None:
        return other(arguments[1:])
    compare = arguments[:1] == [COMPARE]
    parser = compare_parser() if compare else networks_parser()
    args = parser.parse_args(arguments[1:] if compare else arguments)
    return compare_command(args) if compare else networks_command(args)


def _fault(arguments: Sequence[str]) -> int:
    """A fault of the library, not of what was given: the traceback, and what to report."""
    traceback.print_exc()
    print(f"{PROG}: this is a bug in liborvek, not a mistake in what was given; please report "
          f"it with the traceback above and the command that hit it:\n"
          f"  {shlex.join([PROG, *arguments])}", file=sys.stderr)
    return 1
