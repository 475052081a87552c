"""
A network as a matrix and a graph
=================================

A unit's network is also a code × code matrix (``Networks.matrix``) and a networkx graph
(``Networks.to_networkx``), for other tools: a heat map here, and the codes ranked by their
weighted degree.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

import liborvek as lv

rng = np.random.default_rng(5)
codes = ["Question", "Idea", "Evidence", "Claim", "Plan", "Risk"]
talk = pd.DataFrame({"session": np.repeat(["s1", "s2"], 50),
                     "speaker": rng.choice(["ana", "ben"], 100)})
talk[codes] = (rng.random((100, len(codes))) < 0.3).astype(int)
nets = lv.unit_networks(talk, codes=codes, units="speaker", conversations="session",
                        window=lv.Stanza(3))

matrix = nets.matrix("ana")
graph = nets.to_networkx("ana")
degree = pd.Series(dict(graph.degree(weight="weight"))).sort_values(ascending=False)
print(degree)

# %%
fig, ax = plt.subplots(figsize=(6, 5))
image = ax.imshow(matrix.to_numpy(), cmap="Blues")
ax.set_xticks(np.arange(len(codes)), matrix.columns, rotation=45, ha="right")
ax.set_yticks(np.arange(len(codes)), matrix.index)
for (i, j), value in np.ndenumerate(matrix.to_numpy()):
    ax.text(j, i, f"{value:g}", ha="center", va="center", fontsize=8)
fig.colorbar(image, ax=ax, label="connections")
ax.set_title("ana: connections between codes")
fig.tight_layout()
