"""The one base type of every refused input, so that a caller (and the command line) can tell
a mistake in what was given from a fault of the library.

``InputError`` is a ``ValueError``, as the package's refusals always were; where the package
raises ``KeyError`` or ``TypeError`` for a refused input, it raises the subclass that is both,
so that existing ``except`` clauses keep working."""

from __future__ import annotations


class InputError(ValueError):
    """An argument, table, file or folder that the package refuses.

    Its message says what is wrong and where. It is a ``ValueError``, so that existing
    ``except ValueError`` clauses keep catching the package's refusals; :class:`TableError`,
    a bad value of a table, is one.

    See Also
    --------
    TableError : A value of the table that cannot be used, with where it is.

    Examples
    --------
    >>> import liborvek as lv
    >>> issubclass(lv.TableError, lv.InputError), issubclass(lv.InputError, ValueError)
    (True, True)
    """


class InputKeyError(InputError, KeyError):
    """A refused name or label: a column, a unit, a level that is not there."""

    def __str__(self) -> str:
        # KeyError shows its argument as a repr (quoted); a message reads as written.
        return str(self.args[0]) if len(self.args) == 1 else super().__str__()


class InputTypeError(InputError, TypeError):
    """A refused argument of the wrong type."""
