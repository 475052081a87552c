"""Putting a new results folder in the place of an earlier one, whole, so that a job stopped at
any point (SIGKILL included) leaves the earlier results or the new ones, never a mix.

A job writes its files into a folder beside the target, ``.<name>.writing-<hex>``, and then:

* on Linux, exchanges the two folders in one step (``renameat2`` with ``RENAME_EXCHANGE``):
  the target is the new folder, and the old one, now at the new folder's name, is removed;
* elsewhere, or on a file system that cannot exchange, moves the target aside to
  ``.<name>.replaced-<hex>`` and the new folder into its place: a job stopped between the two
  leaves no target, and ``recover`` (run by ``read_networks`` and by the next job's writer)
  moves the old folder back.

A job holds a lock (``flock``) on its new folder while it lives and on the target while it
replaces it, and the lock goes with the process, however it ends. A folder beside the target
whose lock can be taken belongs to no living job: what a killed job left behind, removed by
the next job (``remove_leftovers``). A folder whose lock is held is left alone.
"""

from __future__ import annotations

import ctypes
import errno
import os
import re
import shutil
import sys
from pathlib import Path

try:
    import fcntl
except ImportError:  # Windows: no locks; every leftover counts as abandoned
    fcntl = None  # type: ignore[assignment]

WRITING = "writing"
REPLACED = "replaced"

_AT_FDCWD = -100
_RENAME_EXCHANGE = 2


def beside(target: Path, what: str, tag: str) -> Path:
    """The folder of one job beside ``target``: its new folder (``what`` "writing") or the
    old one set aside ("replaced")."""
    return target.parent / f".{target.name}.{what}-{tag}"


def _pattern(target: Path, what: str) -> re.Pattern[str]:
    return re.compile(rf"\.{re.escape(target.name)}\.{what}-[0-9a-f]{{12}}")


def lock(path: Path, wait: bool) -> int | None:
    """A descriptor of the folder ``path`` holding an exclusive lock on it, or None when
    another living process holds one (``wait`` False) or the system has no locks."""
    if fcntl is None:
        return None
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
    except OSError:
        os.close(fd)
        return None
    return fd


def unlock(fd: int | None) -> None:
    if fd is not None:
        os.close(fd)  # the lock goes with the descriptor


def _abandoned(path: Path) -> bool:
    """Whether no living job holds ``path``: its lock can be taken (and is let go at once)."""
    if fcntl is None:
        return True
    try:
        fd = lock(path, wait=False)
    except OSError:
        return False  # cannot tell: left alone
    if fd is None:
        return False
    unlock(fd)
    return True


def recover(target: Path) -> None:
    """Moves back an earlier results folder that a job stopped between its two renames left
    set aside, when the target is missing and no living job holds the folder set aside."""
    target = Path(os.path.realpath(target))
    if os.path.lexists(target) or not target.parent.is_dir():
        return
    pattern = _pattern(target, REPLACED)
    try:
        names = sorted(entry.name for entry in os.scandir(target.parent)
                       if pattern.fullmatch(entry.name))
    except OSError:
        return
    for name in names:
        aside = target.parent / name
        if aside.is_dir() and _abandoned(aside):
            try:
                os.rename(aside, target)
            except OSError:
                continue
            return


def remove_leftovers(target: Path) -> None:
    """Removes what killed jobs left beside ``target``: their new folders and the old folders
    they set aside (after ``recover`` has moved back one that the target needs)."""
    recover(target)
    patterns = [_pattern(target, WRITING), _pattern(target, REPLACED)]
    try:
        entries = [entry for entry in os.scandir(target.parent)
                   if any(p.fullmatch(entry.name) for p in patterns)]
    except OSError:
        return
    for entry in entries:
        path = target.parent / entry.name
        if entry.is_dir(follow_symlinks=False) and _abandoned(path):
            shutil.rmtree(path, ignore_errors=True)


def _renameat2() -> object | None:
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        function = libc.renameat2
    except (OSError, AttributeError):  # a libc older than glibc 2.28
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                         ctypes.c_uint]
    function.restype = ctypes.c_int
    return function


_EXCHANGE = _renameat2()


def exchange(first: Path, second: Path) -> bool:
    """Exchanges two folders in one step; False where the system or the file system cannot
    (the caller then moves them one after the other)."""
    if _EXCHANGE is None:
        return False
    result = _EXCHANGE(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second),  # type: ignore[operator]
                       _RENAME_EXCHANGE)
    if result == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.ENOTSUP):
        return False
    raise OSError(code, os.strerror(code), str(second))


def rename(source: Path, destination: Path) -> None:
    """One rename of a whole folder (a name of its own, so that a test can stop a job after
    any of them)."""
    os.rename(source, destination)


def carry(source: Path, destination: Path) -> None:
    """A file or folder of a user's, put into the new folder without copying its contents
    where the file system allows: files as hard links (the same file), folders made anew
    around them, symbolic links as links."""
    def link(src: str, dst: str) -> None:
        try:
            os.link(src, dst, follow_symlinks=False)
        except OSError:
            shutil.copy2(src, dst, follow_symlinks=False)

    if source.is_symlink():
        os.symlink(os.readlink(source), destination)
    elif source.is_dir():
        shutil.copytree(source, destination, symlinks=True, copy_function=link)
    else:
        link(str(source), str(destination))
