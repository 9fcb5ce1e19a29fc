"""Where the harness makes the folders that hold Unix sockets, and those a second user must reach.

A socket's path must fit sun_path, and a developer's TMPDIR may be long; it may also be private
(mode 0700, as pam_tmpdir makes it), out of another user's reach. Such a folder is made in the
test temp folder (TMPDIR) when that serves, else in the system's /tmp, which always does.

A folder that a runner makes for itself is *owned*: the runner holds a lock on the folder for as
long as it lives, and marks the folder once it holds it. Whoever outlives a runner ended by
SIGKILL removes such a folder once its lock can be taken (remove_orphans): only then is its owner
provably gone, in whatever pid namespace it ran (a pid tells nothing across them).

    python3 -m harness.folders wine-sessions    makes a folder for Wine sessions, prints its path
    python3 -m harness.folders own FOLDER FD    makes FOLDER its caller's: locks the caller's
                                                descriptor FD, open on the folder, which the
                                                caller keeps open for as long as it uses it
"""
import contextlib
import fcntl
import os
import shutil
import stat
import sys
import tempfile

from zynrun.defines import device_dir_names
from zynrun.places import SOCKET_PATH_MAX, SYSTEM_TMP
from zynrun.wine import SESSION_ROOM

from harness.entry import NotAvailable

NAME_ROOM = 40  # an instance's name, a socket's in a device folder, with room to spare
DEVICE_DIR = "/" + device_dir_names()["NAME"] + "/"
# The folders that remove_orphans looks at (by their names' start), and the mark in each that
# its owner holds its lock: made only once it does, so that a folder being made is nobody's
# orphan.
OWNED_PREFIX = "zyn-"
OWNED_MARK = ".owned"

# How long a path the harness puts below such a folder's parent, for each kind of folder: the
# folder's own name, and the longest socket path inside it.
ROOM = {
    # The Linux rig's tree (host_rig.HostRig.tree): zyn-run-XXXXXXXX/run/DEVICE_DIR/NAME,
    # and a stand-in check's other/NAME.
    "run": len("/zyn-run-XXXXXXXX/run") + len(DEVICE_DIR) + NAME_ROOM,
    # A Wine session (zynrun.wine).
    "wine-session": SESSION_ROOM,
}
ROOM["wine-sessions"] = len("/zyn-wine-sessions-XXXXXXXX") + ROOM["wine-session"]


def reachable_by_others(folder):
    """Whether a user who owns none of them may pass through every folder down to `folder`."""
    folder = os.path.abspath(folder)
    while True:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            return False
        if folder == os.path.dirname(folder):
            return True
        folder = os.path.dirname(folder)


def base_for(kind, reachable=False):
    """The folder to make a folder of `kind` (a key of ROOM) in: TMPDIR when its sockets' paths
    fit below it (and, when `reachable`, another user may pass through it), else /tmp."""
    for base in (tempfile.gettempdir(), SYSTEM_TMP):
        fits = len(os.path.abspath(base)) + ROOM[kind] <= SOCKET_PATH_MAX
        if fits and (not reachable or reachable_by_others(base)):
            return base
    raise NotAvailable("no-shared-folder", "neither TMPDIR (%s) nor %s may be passed through by "
                       "another user" % (tempfile.gettempdir(), SYSTEM_TMP))


# The descriptors by which this process holds its folders' locks, by folder.
_HELD = {}


def own(folder, descriptor):
    """Makes `folder` owned by whoever holds `descriptor`, open on the folder: locks it (shared,
    so that the owner's forked children may hold it too), then marks the folder."""
    if not os.path.samestat(os.fstat(descriptor), os.stat(folder)):
        raise ValueError("the descriptor is not open on %s" % folder)
    fcntl.flock(descriptor, fcntl.LOCK_SH)
    with open(os.path.join(folder, OWNED_MARK), "x"):
        pass


def make(kind, prefix, reachable=False):
    """A new folder of `kind` (None: one that holds no socket, in TMPDIR), private to this user
    (0700), named `prefix`XXXXXXXX, owned by this process until it ends or removes the folder
    (remove)."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=base_for(kind, reachable) if kind else None)
    held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        own(folder, held)
    except BaseException:
        os.close(held)
        shutil.rmtree(folder, ignore_errors=True)
        raise
    _HELD[folder] = held
    return folder


def remove(folder):
    """Removes a folder that make() made, and then gives up its lock."""
    shutil.rmtree(folder, ignore_errors=True)
    held = _HELD.pop(folder, None)
    if held is not None:
        os.close(held)


@contextlib.contextmanager
def temporary(prefix):
    """An owned folder in the test temp folder (TMPDIR) while the block runs."""
    folder = make(None, prefix)
    try:
        yield folder
    finally:
        remove(folder)


def _orphan_removed(path):
    """Removes the owned folder `path` if its owner is gone: its lock, taken now, is held while
    the folder goes. Whether it was."""
    try:
        folder = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False  # removed meanwhile, or no folder
    try:
        info = os.fstat(folder)
        if info.st_uid != os.geteuid() or not os.path.lexists(os.path.join(path, OWNED_MARK)):
            return False
        try:
            fcntl.flock(folder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False  # its owner holds it
        try:
            if not os.path.samestat(info, os.lstat(path)):
                return False  # another folder has that name by now
        except FileNotFoundError:
            return False  # its owner removed it, and let go of its lock, meanwhile
        shutil.rmtree(path, ignore_errors=True)
        return True
    finally:
        os.close(folder)


def remove_orphans():
    """Removes the owned folders of this user whose owners have ended without removing them (a
    SIGKILL leaves them), in TMPDIR and /tmp; returns their paths."""
    removed = []
    for base in sorted({tempfile.gettempdir(), SYSTEM_TMP}):
        try:
            entries = os.listdir(base)
        except OSError:
            continue
        for entry in sorted(entries):
            path = os.path.join(base, entry)
            if entry.startswith(OWNED_PREFIX) and _orphan_removed(path):
                removed.append(path)
    return removed


def main():
    if sys.argv[1:] == ["wine-sessions"]:
        # Its caller, who outlives this process, owns it (own).
        print(tempfile.mkdtemp(prefix="zyn-wine-sessions-", dir=base_for("wine-sessions")))
    elif sys.argv[1:2] == ["own"] and len(sys.argv) == 4 and sys.argv[3].isdigit():
        own(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit("usage: python3 -m harness.folders wine-sessions | own FOLDER FD")


if __name__ == "__main__":
    main()
