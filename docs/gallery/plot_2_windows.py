"""
One conversation, four windows
==============================

The window decides which earlier lines count for a line and how much. Here one team's
discussion is counted four ways, and the same speaker's network is drawn for each: the last
three lines (a stanza), the lines of the last 30 seconds, the same with the lead's lines
counting double (a factor window), and every earlier line with a weight that halves each line
back (a decay).
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

import liborvek as lv

rng = np.random.default_rng(3)
codes = ["Question", "Idea", "Evidence", "Plan"]
talk = pd.DataFrame({"team": "t1", "speaker": rng.choice(["ana", "ben", "cleo"], 60),
                     "second": np.sort(rng.integers(0, 600, 60)).astype(float)})
talk["role"] = np.where(talk["speaker"] == "ana", "lead", "member")
talk[codes] = (rng.random((60, len(codes))) < 0.35).astype(int)

windows = {
    "stanza": (lv.Stanza(3), "binary"),
    "time": (lv.TimeWindow("second", 30), "binary"),
    "factor": (lv.FactorWindow("second", "role", ground_weight={"lead": 2.0, "member": 1.0},
                               window=30), "product"),
    "decay": (lv.Decay(lv.HalfLife(2.0)), "product"),
}
titles = {"stanza": "the last 3 lines", "time": "the last 30 seconds",
          "factor": "the last 30 seconds, the lead's lines x2",
          "decay": "every earlier line, halving each line back"}
rows = {}
for name, (window, weight) in windows.items():
    nets = lv.unit_networks(talk, codes=codes, units="speaker", conversations="team",
                            window=window, weight=weight)
    rows[name] = nets.connections.loc["ben"]
table = pd.DataFrame(rows)
print(table.round(2))

# %%
# Ben's network under each window, each on its own scale: the windows weigh lines differently,
# so it is the shape, not the width, that compares.
fig, axes = plt.subplots(2, 2, figsize=(10, 9))
for ax, name in zip(axes.flat, table.columns):
    lv.plot_network(table[name], title=titles[name], ax=ax)
fig.tight_layout()
