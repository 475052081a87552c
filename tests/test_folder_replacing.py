"""A results folder replaced whole: a job killed after any rename of its write leaves the earlier
results or its own, whole, for a reader and for the next job, which removes what it left; two
jobs writing one folder; a folder that is a link to another file system."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import liborvek as lv
from liborvek.results import write as _write

CODES = ["A", "B", "C"]


def networks(seed, misses=True):
    rng = np.random.default_rng(seed)
    n = 60
    data = pd.DataFrame({"group": np.repeat(["g1", "g2"], n // 2),
                         "speaker": rng.choice(["ann", "bob", "cy"], n),
                         "t": np.arange(n, dtype=float),
                         **{code: rng.integers(0, 2, n) for code in CODES}})
    return lv.unit_networks(data, codes=CODES, units=["group", "speaker"],
                            conversations="group", window=lv.TimeWindow("t", 3.0),
                            misses=misses)


def same(back, nets):
    return all(back.tables()[name].equals(frame) for name, frame in nets.tables().items()) \
        and set(back.tables()) == set(nets.tables())


def beside(folder):
    return sorted(p.name for p in folder.parent.iterdir() if p.name.startswith(f".{folder.name}."))


# The job a child process runs: the new networks written into the folder, killed (SIGKILL)
# after its k-th rename (k = 0: before the first), or not at all. Every rename is counted: of
# a whole folder, an exchange of two, or of one file.
CHILD = textwrap.dedent("""
    import os, signal, sys
    import liborvek as lv

    k, source, folder, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    done = [0]

    def counted(step):
        def wrapped(*arguments, **options):
            if k == 0:
                os.kill(os.getpid(), signal.SIGKILL)
            result = step(*arguments, **options)
            if result is not False:  # an exchange the system could not make is no rename
                done[0] += 1
                if done[0] == k:
                    os.kill(os.getpid(), signal.SIGKILL)
            return result
        return wrapped

    os.rename = counted(os.rename)
    try:
        from liborvek.results import swap
    except ImportError:
        pass
    else:
        swap.exchange = (lambda first, second: False) if mode == "renames" else \\
            counted(swap.exchange)
    lv.read_networks(source).to_csv(folder, overwrite=mode == "overwrite")
""")


@pytest.mark.slow
@pytest.mark.parametrize("mode", ["exchange", "renames", "overwrite"])
def test_a_job_killed_after_any_rename_leaves_old_or_new_results_whole(tmp_path, mode):
    old, new = networks(1), networks(2, misses=False)  # the new job writes fewer tables
    source = tmp_path / "new"
    new.to_parquet(source)
    folder = tmp_path / "results"
    seen = []
    for k in range(40):
        if folder.exists():
            shutil.rmtree(folder)
        old.to_csv(folder)
        if mode == "overwrite":
            (folder / "notes.txt").write_text("mine")
        child = subprocess.run([sys.executable, "-c", CHILD, str(k), str(source), str(folder),
                                mode], capture_output=True, text=True, timeout=120)
        killed = child.returncode == -9
        assert killed or child.returncode == 0, child.stderr
        back = lv.read_networks(folder)
        state = "old" if same(back, old) else "new" if same(back, new) else None
        assert state is not None, f"after rename {k}: neither the old results nor the new"
        seen.append(state)
        if mode == "overwrite":
            assert (folder / "notes.txt").read_text() == "mine"
        # The next job removes what the killed one left beside the folder.
        networks(3).to_csv(folder, overwrite=mode == "overwrite")
        assert beside(folder) == [], f"after rename {k}"
        assert same(lv.read_networks(folder), networks(3))
        if not killed:
            break
    else:
        pytest.fail("the write was still killed after 39 renames")
    # Killed before the first rename, after each, and not at all: the new results from the
    # rename that puts them in place on.
    renames = len(seen) - 2
    assert renames == (2 if mode == "renames" else 1)
    assert seen == ["old"] * renames + ["new"] * 2, seen


def test_the_next_job_removes_a_killed_jobs_leftovers_but_not_a_living_jobs(tmp_path):
    folder = tmp_path / "results"
    networks(1).to_csv(folder)
    for name in (".results.writing-0123456789ab", ".results.replaced-ba9876543210"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "connections.csv").write_text("left behind")
    (tmp_path / ".other.writing-0123456789ab").mkdir()  # another folder's: not ours
    living = _write.Output(folder)
    with living:
        networks(2).to_csv(folder)  # while another job writes the same folder
        assert beside(folder) == [living.staging.name]
    assert sorted(p.name for p in tmp_path.iterdir()) == [".other.writing-0123456789ab",
                                                         "results"]


def test_a_folder_set_aside_by_a_killed_job_is_moved_back_by_a_reader(tmp_path):
    folder = tmp_path / "results"
    nets = networks(1)
    nets.to_csv(folder)
    folder.rename(tmp_path / ".results.replaced-0123456789ab")  # killed between its renames
    assert same(lv.read_networks(folder), nets)
    assert beside(folder) == []


@pytest.mark.parametrize("earlier", [False, True])
def test_of_two_jobs_writing_one_folder_the_later_one_is_told_and_writes_nothing(tmp_path,
                                                                               earlier):
    folder = tmp_path / "results"
    if earlier:
        networks(1).to_csv(folder)
    first, second = _write.Output(folder), _write.Output(folder)
    winner, loser = networks(2), networks(3)
    with first:
        winner.write_into(first, "csv")
        with second:
            loser.write_into(second, "csv")
            first.commit(winner.settings)
            with pytest.raises(lv.InputError, match="output folder '.*results' was written by "
                                                    "another job while this one ran"):
                second.commit(loser.settings)
    assert same(lv.read_networks(folder), winner)
    assert beside(folder) == []


def _other_file_system():
    """A folder on another file system than the temporary folders, or None."""
    shm = Path("/dev/shm")
    if not shm.is_dir() or not os.access(shm, os.W_OK) or \
            os.stat(shm).st_dev == os.stat(tempfile.gettempdir()).st_dev:
        return None
    return shm


def test_a_folder_linked_on_another_file_system_is_replaced_there(tmp_path):
    other = _other_file_system()
    if other is None:
        pytest.skip("no writable file system other than the temporary folders' (/dev/shm)")
    with tempfile.TemporaryDirectory(dir=other) as place:
        real = Path(place) / "results"
        real.mkdir()
        link = tmp_path / "results"
        link.symlink_to(real, target_is_directory=True)
        for seed in (1, 2):  # a new folder, then one replaced
            nets = networks(seed)
            nets.to_csv(link)
            assert link.is_symlink() and same(lv.read_networks(link), nets)
        assert sorted(p.name for p in Path(place).iterdir()) == ["results"]
        assert [p.name for p in tmp_path.iterdir()] == ["results"]
    with pytest.raises(lv.InputError, match="is the top of a file system of its own"):
        _write.Output(other)  # no new folder can be made beside it on its file system
