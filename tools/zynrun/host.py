"""zyn-adapter-sim, the simulated adapter of the Linux host build, serving in a device folder of
the run's own: device_tree() makes the folders, Processes (zynrun.processes) starts the simulator
there and ends it."""
import contextlib
import os
import shutil
import tempfile

from zynrun.defines import device_dir_names
from zynrun.places import socket_parent
from zynrun.processes import Processes

NAME_ROOM = 40  # an instance's name, with room to spare
# Below a run's own folder: run/, the device folder there, an instance's socket in it.
TREE_ROOM = len("/zyn-run-XXXXXXXX/run//") + len(device_dir_names()["NAME"]) + NAME_ROOM


class DeviceTree:
    """A run's folders below `base`: `runtime` (run/, 0755), where the tool and the simulator
    find their device folder from `env` on; `devices`, that folder (0700), made up front, so
    that a peer may bind a socket there with no simulator; `work`, a folder to run in."""

    def __init__(self, base):
        names = device_dir_names()
        self.base = base
        self.runtime = os.path.join(base, "run")
        os.mkdir(self.runtime, 0o755)
        self.devices = os.path.join(self.runtime, names["NAME"])
        os.mkdir(self.devices, 0o700)
        self.work = os.path.join(base, "work")
        os.mkdir(self.work)
        self.variables = {names["VARIABLE"]: self.runtime}

    def device(self, name):
        """The path of the instance `name`'s socket in the device folder."""
        return os.path.join(self.devices, name)


@contextlib.contextmanager
def simulator(sim, args, instances):
    """zyn-adapter-sim with the options `args` serving `instances` in a device folder of its
    own while the block runs; yields the environment the tool finds them in. The simulator is
    ended and the folders removed with the block, however it ends."""
    base = tempfile.mkdtemp(prefix="zyn-run-", dir=socket_parent(TREE_ROOM))
    try:
        tree = DeviceTree(base)
        env = dict(os.environ, **tree.variables)
        with Processes() as servers:
            servers.start([sim, *args, *instances], env=env)
            yield env
    finally:
        shutil.rmtree(base, ignore_errors=True)
