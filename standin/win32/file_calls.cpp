// _fsopen with the deny-write share rule, as far as Linux can play it.
//
// Windows checks the share rule on the file it opens, before that file is
// emptied, and refuses an open that conflicts with one already made. Linux
// knows no such rule, so two things stand in for it, both before the file is
// emptied:
//
// - a read-lease probe: the kernel grants a read lease only while no process
//   at all has the file open for writing, so a file that another program is
//   writing is refused, whether or not that program locks;
// - an exclusive advisory lock (flock), which every writer through this
//   function takes: of two runs that passed the probe at one moment, the
//   second is refused.
//
// Every decision is made on the one file the run opened, never on a second
// look at the path, which may name something else by then (a link flipped
// between a device and another run's image, a file removed and made again):
// device or regular file comes from the open descriptor, and from the first
// open to the lock one of the run's descriptors always holds that file, so
// that no new file can be given its inode and a match of device and inode is
// that very file. The size that decides the emptying is read under the lock.
// Where the rule cannot tell another writer is said once, in README.md.
#include <share.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

constexpr mode_t NEW_FILE_MODE = 0666;  // less the umask, as std::fopen creates files

bool same_file(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Gives up a descriptor after a failure: -1, with errno as it was (or as given).
int fail_closing(int fd, int error = errno)
{
    close(fd);
    errno = error;
    return -1;
}

// The file opened for writing, not emptied, and what it is. -1 if it cannot
// be, with errno EACCES where another process holds a lease on the file: the
// open does not wait for the lease's break, which its holder may never give,
// as the kernel would have it wait out its lease-break time. A FIFO without
// a reader, which refuses a write open that does not wait, is opened again
// waiting for one, as std::fopen would.
int open_for_writing(const char* path, int create, struct stat* status)
{
    int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | create, NEW_FILE_MODE);
    if (fd < 0 && errno == ENXIO) {
        fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | create, NEW_FILE_MODE);
    } else if (fd < 0 && errno == EWOULDBLOCK) {
        errno = EACCES;
        return -1;
    }
    if (fd < 0) {
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || fstat(fd, status) != 0) {
        return fail_closing(fd);
    }
    return fd;
}

// Whether the descriptor `fd` is the regular file `file`. Sound only while
// another descriptor of the run holds `file` open, so that its inode is
// nobody else's.
bool is_that_file(int fd, const struct stat& file)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && same_file(status, file);
}

// Whether `path` names the regular file `file`, which the caller holds open;
// the path's file need not be readable.
bool path_names(const char* path, const struct stat& file)
{
    const int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool named = is_that_file(fd, file);
    close(fd);
    return named;
}

// Whether the read-lease probe on `probe` forbids writing its file: another
// process has it open for writing. A lease counts this process's own writers
// too, so the caller holds none meanwhile. A lease granted is given back at
// once; the descriptor stays open.
bool probe_refuses(int probe)
{
    // A writer that opens the file in the moment we hold the lease makes the
    // kernel signal us, with SIGIO unless told otherwise, and SIGIO ends a
    // process: SIGURG, which is ignored unless caught, lets that writer merely
    // wait until the lease is given back. Where no lease can be had (another
    // owner's file without CAP_LEASE, a file system without leases) the probe
    // tells nothing.
    if (fcntl(probe, F_SETSIG, SIGURG) != 0) {
        return false;
    }
    if (fcntl(probe, F_SETLEASE, F_RDLCK) != 0) {
        return errno == EAGAIN;
    }
    return fcntl(probe, F_SETLEASE, F_UNLCK) != 0;  // a lease kept would refuse our own reopen
}

// The regular file `file` opened for writing again at `path`, or -1 (errno
// EACCES where the path names another file now). The open never waits: a
// FIFO put there meanwhile without a reader fails at once, one with a reader
// or a device opens and is no regular file, and a lease that another process
// holds on the file refuses it (EWOULDBLOCK) instead of holding the run until
// the lease is given up.
int reopen_for_writing(const char* path, const struct stat& file)
{
    const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    if (!is_that_file(fd, file)) {
        return fail_closing(fd, EACCES);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail_closing(fd);
    }
    return fd;
}

// The regular file that `first` (opened at `path`, found to be `file`) is,
// open for writing once the probe has found no other writer there; -1 with
// errno EACCES when it has, or when the path names another file by now.
// `first` is given up or returned. The probe's descriptor is taken while
// `first` is open and given up only once the file is open for writing again,
// so that the file is held open throughout.
int writer_past_probe(const char* path, int first, const struct stat& file)
{
    const int probe = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) {
        // A file that may be written but not read: the probe tells nothing,
        // and the first descriptor, kept, is the file. That is so only
        // where the path still names it, and not another file that this
        // user may not read.
        if (errno != EACCES) {
            return fail_closing(first);
        }
        return path_names(path, file) ? first : fail_closing(first, EACCES);
    }
    const bool probe_is_file = is_that_file(probe, file);
    close(first);  // the lease must see no writer of ours; the probe holds the file
    int fd = -1;
    if (!probe_is_file || probe_refuses(probe)) {
        errno = EACCES;
    } else {
        fd = reopen_for_writing(path, file);
    }
    if (fd < 0) {
        return fail_closing(probe);
    }
    close(probe);
    return fd;
}

// `fd`, which no other writer through this function shares, with its file
// emptied; -1 (errno EACCES when another holds the lock) otherwise.
int locked_and_emptied(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail_closing(fd, EACCES);
    }
    // Read under the lock: a run that wrote the file meanwhile has ended by
    // now, and its bytes must go. A file that is empty already is left as it
    // is, as O_TRUNC leaves a file it creates: ext4 writes back a file
    // emptied by truncation when it is closed (its guard for files rewritten
    // in place), which would cost a new file's dump a flush of all it wrote.
    struct stat locked {};
    if (fstat(fd, &locked) != 0 || (locked.st_size != 0 && ftruncate(fd, 0) != 0)) {
        return fail_closing(fd);
    }
    return fd;
}

// A descriptor open for writing on `path`, which no other writer shares;
// a regular file emptied. -1 with errno set otherwise.
int open_as_sole_writer(const char* path)
{
    struct stat opened {};
    const int first = open_for_writing(path, O_CREAT, &opened);
    // A device or a FIFO takes no rule and has nothing to empty, as on
    // Windows, where a device has no share rule.
    if (first < 0 || !S_ISREG(opened.st_mode)) {
        return first;
    }
    const int fd = writer_past_probe(path, first, opened);
    return fd < 0 ? -1 : locked_and_emptied(fd);
}

bool is_write_mode(const char* mode)
{
    return std::strcmp(mode, "w") == 0 || std::strcmp(mode, "wb") == 0;
}

}  // namespace

std::FILE* _fsopen(const char* file_name, const char* mode, int share_flag)  // NOLINT(bugprone-reserved-identifier, cert-dcl37-c, cert-dcl51-cpp)
{
    if (!is_write_mode(mode) || share_flag != _SH_DENYWR) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = open_as_sole_writer(file_name);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* const stream = fdopen(fd, mode);
    if (stream == nullptr) {
        fail_closing(fd);
    }
    return stream;
}
