"""Where the harness makes the folders that hold Unix sockets, and those a second user must reach.

A socket's path must fit sun_path, and a developer's TMPDIR may be long; it may also be private
(mode 0700, as pam_tmpdir makes it), out of another user's reach. Such a folder is made in the
test temp folder (TMPDIR) when that serves, else in the system's /tmp, which always does.

    python3 -m harness.folders wine-sessions    makes a folder for Wine sessions, prints its path
"""
import os
import re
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
# A folder a runner makes carries its owner, the runner's pid, so that whoever outlives a
# runner ended by SIGKILL finds and removes what it left (remove_orphans). A pid taken again
# meanwhile only keeps the folder until that process ends too.
OWNED = re.compile(r"^zyn-[a-z]+-o(\d+)-")
OWNER_ROOM = len("o4194304-")  # the largest pid Linux gives

# How long a path the harness puts below such a folder's parent, for each kind of folder: the
# folder's own name, and the longest socket path inside it.
ROOM = {
    # The Linux rig's tree (host_rig.HostRig.tree): zyn-run-OWNER-XXXXXXXX/run/DEVICE_DIR/NAME,
    # and a stand-in check's other/NAME.
    "run": len("/zyn-run-XXXXXXXX/run") + OWNER_ROOM + len(DEVICE_DIR) + NAME_ROOM,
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


def owned(prefix):
    """A folder name's prefix that names this process as its owner: `prefix` ("zyn-NAME-")
    followed by the owner."""
    return "%so%d-" % (prefix, os.getpid())


def make(kind, prefix, reachable=False):
    """A new folder of `kind`, private to this user (0700), with the name `prefix`OWNER-XXXXXXXX."""
    return tempfile.mkdtemp(prefix=owned(prefix), dir=base_for(kind, reachable))


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass  # another user's: alive
    return True


def remove_orphans():
    """Removes the folders of this user's runners that have ended without removing them (a
    SIGKILL leaves them), in TMPDIR and /tmp; returns their paths."""
    removed = []
    for base in sorted({tempfile.gettempdir(), SYSTEM_TMP}):
        try:
            entries = os.listdir(base)
        except OSError:
            continue
        for entry in entries:
            owner = OWNED.match(entry)
            path = os.path.join(base, entry)
            if owner is None or _alive(int(owner.group(1))):
                continue
            try:
                info = os.lstat(path)
            except OSError:
                continue  # removed meanwhile
            if stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid():
                shutil.rmtree(path, ignore_errors=True)
                removed.append(path)
    return removed


def main():
    if sys.argv[1:] != ["wine-sessions"]:
        sys.exit("usage: python3 -m harness.folders wine-sessions")
    print(make("wine-sessions", "zyn-wine-sessions-"))


if __name__ == "__main__":
    main()
