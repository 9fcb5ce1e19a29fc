#!/bin/busybox sh
# The guest's first process, in its initramfs: loads the modules for the host's
# shares from the kernel's own package (and has the kernel load any other
# from there), makes the host's root file system its
# root (read-only over 9p, under an overlay whose writes stay in the guest's
# memory), gives that root file systems of the guest's own for /tmp, /run,
# /dev and the rest (keeping the host's folders it is told to show as they
# are) and the results share where the host has it too, runs the command the
# host left in the results share, and
# powers off. Its lines start "zyn-guest:"; the host waits for the first of
# them to tell that the kernel has started.
export PATH=/bin
if [ "${1:-}" = --in-new-root ]; then
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin
    # Through a pipe, so that what the script runs takes its output for no
    # terminal. Only the script is waited for: a process it left behind may
    # hold the pipe open for ever. The relay then gets a moment to pass on
    # the rest.
    results=/run/zyn-guest/results
    busybox mkfifo /run/zyn-guest/console
    busybox cat /run/zyn-guest/console &
    relay=$!
    /bin/sh "$results/command.sh" </dev/null >/run/zyn-guest/console 2>&1
    echo "$?" > "$results/status"
    for tick in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
        kill -0 "$relay" 2>/dev/null || break
        busybox sleep 0.1
    done
    busybox sync
    busybox poweroff -f
fi
/bin/busybox --install -s /bin
echo "zyn-guest: init started"

fail() {
    echo "zyn-guest: SET-UP FAILED: $*"
    poweroff -f
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do
    insmod "/modules/$module" || fail "insmod $module"
done < /modules/order

mkdir -p /lower /rw /new
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /lower ||
    fail "mount of the host's root folder"
mount -t tmpfs -o mode=0755 guest-rw /rw
mkdir /rw/upper /rw/work
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /new ||
    fail "overlay over the host's root folder"
# The host's folders that the tests need as they are (the build folder) are
# put aside first: the guest's own /tmp, /run and /dev/shm below would hide
# one that lies there.
number=0
while read -r folder; do
    number=$((number + 1))
    mkdir -p "/rw/host-folders/$number"
    mount --bind "/new$folder" "/rw/host-folders/$number" || fail "the host's folder $folder"
done < /host-folders
mount -t proc proc /new/proc
mount -t sysfs sysfs /new/sys
mount -t devtmpfs devtmpfs /new/dev
mkdir -p /new/dev/pts /new/dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /new/dev/pts
mount -t tmpfs -o mode=1777 shm /new/dev/shm
mount -t tmpfs -o mode=1777 tmp /new/tmp
mount -t tmpfs -o mode=0755 run /new/run
mkdir -p /new/run/zyn-guest/results
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results /new/run/zyn-guest/results ||
    fail "mount of the results folder"
number=0
while read -r folder; do
    number=$((number + 1))
    mkdir -p "/new$folder"
    mount --move "/rw/host-folders/$number" "/new$folder" || fail "the host's folder $folder"
    # The tests run as root here, some without root's capabilities, and such
    # a run may not pass a folder that is private to the host's user who owns
    # the build (mktemp -d makes one): in the guest's view alone, that folder
    # and those above it let anyone pass, as they let their owner on the host.
    path=$folder
    while [ "$path" != / ]; do
        chmod o+x "/new$path" || fail "the guest's view of $path"
        path=$(dirname "$path")
    done
done < /host-folders
# The results folder is also where the host has it: a path that the command
# prints there names the same file on the host.
results_folder=$(cat /results-folder)
mkdir -p "/new$results_folder"
mount --bind /new/run/zyn-guest/results "/new$results_folder" ||
    fail "the results folder at $results_folder"
ip link set lo up || fail "loopback"
# A module the kernel needs later (a socket family's diagnostics, say) it
# loads with the host's modprobe, which finds this kernel's own modules where
# it looks for them.
release=$(uname -r)
mkdir -p "/new/lib/modules/$release"
mount --bind "/new$(cat /modules/tree)" "/new/lib/modules/$release" ||
    fail "the kernel's modules"

# The new root becomes the root of the mount namespace, as switch_root makes
# it, not a chroot within the initramfs: the kernel then finds its modprobe
# there, and a chrooted process could make no user namespace. What follows
# runs there, with the host's static busybox.
echo "zyn-guest: running on $release"
cp /init /new/run/zyn-guest/init
cd /new
mount --move . / || fail "the move to the new root"
exec chroot . /bin/busybox sh /run/zyn-guest/init --in-new-root
