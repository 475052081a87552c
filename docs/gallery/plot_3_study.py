"""
Two conditions compared
=======================

Twelve groups of four students, six groups in each condition, one row per turn of talk. Each
student's network is projected so that the first dimension runs from one condition's mean to
the other's, the conditions are tested with whole groups permuted (students talk within their
group, so they are not independent), and the means are drawn.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

import liborvek as lv

rng = np.random.default_rng(7)
codes = ["Question", "Idea", "Evidence", "Claim", "Plan"]
lines = pd.DataFrame({"group": np.repeat([f"g{k:02d}" for k in range(12)], 40),
                      "turn": np.tile(np.arange(40.0), 12)})
lines["condition"] = np.where(lines["group"] < "g06", "guided", "open")
lines["student"] = lines["group"] + "-" + rng.integers(0, 4, len(lines)).astype(str)
chance = np.where((lines["condition"] == "guided").to_numpy()[:, None],
                  [0.40, 0.30, 0.40, 0.25, 0.20], [0.25, 0.30, 0.20, 0.40, 0.30])
lines[codes] = (rng.random((len(lines), len(codes))) < chance).astype(int)
nets = lv.unit_networks(lines, codes=codes, units="student", conversations="group",
                        window=lv.Stanza(4), keep=["condition", "group"])

projection = lv.project(nets, by="condition", groups=("guided", "open"))
tests = lv.compare(projection, by="condition", groups=("guided", "open"), cluster="group",
                   permutations="exact")
print(tests[["difference", "cohen_d", "p_permutation", "permutations"]].round(4))

# %%
# The students on the two dimensions, with each condition's mean and its 95% t interval, and
# the difference of the two mean networks: blue edges are stronger in the guided groups.
fig, (left, right) = plt.subplots(1, 2, figsize=(12, 5.5))
lv.plot_points(projection, ax=left)
means = nets.mean("condition")
lv.plot_network(means.loc["guided"] - means.loc["open"], threshold=0.02,
                title="guided − open, mean normalised networks", ax=right)
fig.tight_layout()

# %%
# Both mean networks and their difference, on one layout and one scale.
comparison = lv.plot_comparison(nets, by="condition", groups=("guided", "open"))
