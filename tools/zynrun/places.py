"""Where a run makes the folders that hold Unix sockets: a socket's path must fit sun_path, and a
user's TMPDIR may be long. Such a folder goes in TMPDIR when the paths fit there, else in the
system's /tmp, which always serves."""
import os
import tempfile

SOCKET_PATH_MAX = 107  # sun_path's 108 bytes, less the terminating NUL
SYSTEM_TMP = "/tmp"


def socket_parent(room):
    """The folder to make a folder in whose sockets' paths take `room` bytes below it."""
    base = tempfile.gettempdir()
    return base if len(os.path.abspath(base)) + room <= SOCKET_PATH_MAX else SYSTEM_TMP
