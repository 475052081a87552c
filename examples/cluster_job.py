"""unit_networks on a Dask cluster of two worker processes, started for the job, and the same
job on this process alone: the results are the same, bit for bit.

    python examples/cluster_job.py

It writes its data into lines/ and its results into networks/, in the folder it runs in.
"""

from pathlib import Path

import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.distributed import Client, LocalCluster

import liborvek as lv


def main():
    # Two Parquet files, each holding whole threads (the conversations) in posting order.
    rng = np.random.default_rng(1)
    Path("lines").mkdir()
    for k in range(2):
        pd.DataFrame({"thread": np.repeat([2 * k, 2 * k + 1], 50),
                      "student": rng.choice(["ana", "ben", "cleo"], 100),
                      "posted": np.tile(np.arange(50.0), 2),
                      "Claim": rng.integers(0, 2, 100),
                      "Evidence": rng.integers(0, 2, 100)}).to_parquet(f"lines/part{k}.parquet")

    job = dict(codes=["Claim", "Evidence"], units="student", conversations="thread",
               window=lv.TimeWindow("posted", 3.0))
    # A cluster of two worker processes here; Client("tcp://scheduler.example:8786") joins an
    # existing one.
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        lines = dd.read_parquet("lines")                       # read by the workers
        nets = lv.unit_networks(lines, executor=client, **job)
        written = lv.unit_networks(lines, executor=client, out="networks", **job)

    alone = lv.unit_networks(pd.read_parquet("lines"), **job)
    print(nets.connections)
    print("the same bits as on one process:", nets.connections.equals(alone.connections))
    print("written:", written.units, "units,", ", ".join(sorted(written.tables)))
    print("read back:", lv.read_networks("networks").connections.equals(alone.connections))


if __name__ == "__main__":
    main()
