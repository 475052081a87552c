"""The one base type of every refused input, so that a caller (and the command line) can tell
a mistake in what was given from a fault of the library.

``InputError`` is a ``ValueError``, as the package's refusals always were; where the package
raises ``KeyError`` or ``TypeError`` for a refused input, it raises the subclass that is both,
so that existing ``except`` clauses keep working. (A missing file or folder stays the
``FileNotFoundError`` it always was: an ``OSError`` cannot also be a ``ValueError``.)

A message is made of parts: text, and ``Term``s, the package's arguments it names
("Stanza lines", "n_dims", "weight='product'"). ``str(error)`` reads the terms as Python
spells them; ``error.in_terms(table)`` reads them as another caller names the same settings
(the command line's options), looked up in its table. Only terms are ever looked up: the rest
of a message, the user's paths, column names and values among it, reads as it was given."""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import TypeAlias


@dataclass(frozen=True)
class Term:
    """An argument of the package named in a message, as Python spells it."""

    text: str

    def __str__(self) -> str:
        return self.text


# What a message names, as the functions that check a value are told it: text, a term, or
# several of them ("FactorWindow window" and "['a']").
What: TypeAlias = "str | Term | tuple[str | Term, ...]"


def _parts(parts: tuple[object, ...]) -> Iterator[str | Term]:
    for part in parts:
        if isinstance(part, tuple):  # a "what" passed down: several parts
            yield from _parts(part)
        elif isinstance(part, Term):
            yield part
        else:
            yield str(part)


class _Worded(Exception):
    """A message made of parts, read with its terms as Python spells them or, by
    ``in_terms``, as another caller names them."""

    parts: tuple[str | Term, ...]

    def __init__(self, *parts: object) -> None:
        flat = tuple(_parts(parts))
        super().__init__("".join(map(str, flat)))
        self.parts = flat

    def in_terms(self, terms: Mapping[str, str]) -> str:
        """The message with each term named as ``terms`` names it (as Python spells it where
        ``terms`` has no entry)."""
        return "".join(terms.get(part.text, part.text) if isinstance(part, Term) else part
                       for part in self.parts)


class InputError(_Worded, ValueError):
    """An argument, table, file or folder that the package refuses.

    Its message says what is wrong and where. It is a ``ValueError``, so that existing
    ``except ValueError`` clauses keep catching the package's refusals; :class:`TableError`,
    a bad value of a table, is one.

    Parameters
    ----------
    *parts : str or Term
        The message, in parts: text, and the package's arguments it names, so that the
        command line can name them by its options (``in_terms``).

    See Also
    --------
    TableError : A value of the table that cannot be used, with where it is.

    Examples
    --------
    >>> import liborvek as lv
    >>> issubclass(lv.TableError, lv.InputError), issubclass(lv.InputError, ValueError)
    (True, True)
    """


# Named by tracebacks and reprs as the public name it is (liborvek.InputError), which is also
# where pickle finds it.
InputError.__module__ = "liborvek"


class InputKeyError(InputError, KeyError):
    """A refused name or label: a column, a unit, a level that is not there."""

    def __str__(self) -> str:
        # KeyError shows its argument as a repr (quoted); a message reads as written.
        return str(self.args[0]) if len(self.args) == 1 else super().__str__()


class InputTypeError(InputError, TypeError):
    """A refused argument of the wrong type."""


class InputWarning(_Worded, UserWarning):
    """A warning about what was given (units the tests would take for independent, say),
    made of parts as an InputError's message is, so that the command line can say it in its
    options' words."""
