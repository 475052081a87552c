"""
One unit's network
==================

A tiny table.
"""

import pandas as pd
import liborvek as lv

data = pd.DataFrame({"g": ["x"] * 4, "s": ["a", "b", "a", "b"], "t": [0.0, 1.0, 2.0, 3.0],
                     "A": [1, 1, 0, 1], "B": [0, 1, 1, 0], "C": [1, 0, 0, 0]})
nets = lv.unit_networks(data, codes=["A", "B", "C"], units="s", conversations="g",
                        window=lv.TimeWindow("t", 2.0))
print(nets.connections)
nets.plot("b")
