"""
Two speakers' networks
======================

A short discussion between two speakers, coded with three codes, and each speaker's network:
how often a code of the lines in the last two minutes is followed by a code of the speaker's
line. The two pictures share one edge scale, so their widths can be compared.
"""

import matplotlib.pyplot as plt
import pandas as pd

import liborvek as lv

talk = pd.DataFrame({
    "meeting": ["m1"] * 8,
    "speaker": ["ann", "bob", "ann", "bob", "ann", "bob", "ann", "bob"],
    "minute": [0, 1, 2, 3, 4, 5, 6, 7],
    "Question": [1, 0, 0, 1, 0, 0, 1, 0],
    "Idea": [0, 1, 1, 0, 1, 0, 0, 1],
    "Plan": [0, 0, 1, 0, 1, 1, 0, 1],
})
nets = lv.unit_networks(talk, codes=["Question", "Idea", "Plan"], units="speaker",
                        conversations="meeting", window=lv.TimeWindow("minute", 2))
print(nets.connections)

# %%
# One edge scale for both: the largest value of either network.
scale = float(nets.connections.to_numpy().max())
fig, axes = plt.subplots(1, 2, figsize=(10, 4.5))
for ax, speaker in zip(axes, nets.connections.index):
    nets.plot(speaker, scale=scale, ax=ax)
    ax.set_title(f"{speaker}: {nets.n_lines[speaker]} lines")
fig.tight_layout()
