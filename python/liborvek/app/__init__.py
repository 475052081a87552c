"""``liborvek app``: the whole study in a browser page, served on this machine (the ``app``
extra: Dash, Plotly and waitress)."""
