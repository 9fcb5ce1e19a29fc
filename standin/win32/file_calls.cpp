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
// between a device and another run's image): device or regular file comes
// from the open descriptor, the probe's descriptor must be that very file,
// and the size that decides the emptying is read under the lock. Where the
// rule cannot tell another writer is said once, in README.md.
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

// The file opened for writing, not emptied, and what it is. -1 if it cannot be.
int open_for_writing(const char* path, int create, struct stat* status)
{
    const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | create, NEW_FILE_MODE);
    if (fd >= 0 && fstat(fd, status) != 0) {
        return fail_closing(fd);
    }
    return fd;
}

// Whether the probe forbids writing the regular file `file` (at `path`):
// another process has it open for writing, or the path names another file
// by now. A lease counts this process's own writers too, so the caller holds
// none meanwhile.
bool probe_refuses(const char* path, const struct stat& file)
{
    const int probe = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) {
        return false;  // not readable (a write-only file): the probe tells nothing
    }
    struct stat status {};
    bool refused = true;
    if (fstat(probe, &status) == 0 && S_ISREG(status.st_mode) && same_file(status, file)) {
        // The lease, when granted, ends with the descriptor. A writer that
        // opens the file in the moment we hold it makes the kernel signal us,
        // with SIGIO unless told otherwise, and SIGIO ends a process: SIGURG,
        // which is ignored unless caught, lets that writer merely wait for
        // the close. Where no lease can be had (another owner's file without
        // CAP_LEASE, a file system without leases) the probe tells nothing.
        refused = fcntl(probe, F_SETSIG, SIGURG) == 0 && fcntl(probe, F_SETLEASE, F_RDLCK) != 0 &&
                  errno == EAGAIN;
    }
    close(probe);
    return refused;
}

// A descriptor open for writing on `path`, which no other writer shares;
// a regular file emptied. -1 with errno set otherwise.
int open_as_sole_writer(const char* path)
{
    struct stat opened {};
    int fd = open_for_writing(path, O_CREAT, &opened);
    if (fd < 0) {
        return -1;
    }
    // A device or a FIFO takes no rule and has nothing to empty, as on
    // Windows, where a device has no share rule.
    if (!S_ISREG(opened.st_mode)) {
        return fd;
    }
    close(fd);  // the probe must see no writer of ours
    if (probe_refuses(path, opened)) {
        errno = EACCES;
        return -1;
    }
    struct stat reopened {};
    fd = open_for_writing(path, 0, &reopened);
    if (fd < 0) {
        return -1;
    }
    if (!S_ISREG(reopened.st_mode) || !same_file(reopened, opened)) {
        return fail_closing(fd, EACCES);  // the path names another file now
    }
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
