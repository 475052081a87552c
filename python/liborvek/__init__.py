"""liborvek: co-occurrence networks of coded data.

A table of coded lines in (one row per line of talk or text, one 0/1 or count column per
code), one labelled network per unit out. The numeric work is done by the compiled modules
``_liborvek`` (the public building blocks) and ``liborvek._engine`` (whole conversations in
one call).
"""

__version__ = "0.1.0"
