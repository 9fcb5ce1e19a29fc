// _fsopen with the deny-write share rule, as far as Linux can play it.
//
// Windows checks the share rule on every open, before a file is emptied, and
// refuses an open that conflicts with one already made. Linux knows no such
// rule, so two things stand in for it, both before the file is emptied:
//
// - an exclusive advisory lock (flock), which every writer through this
//   function takes: of two runs that name one file, the second is refused;
// - a read-lease probe: the kernel grants a read lease only while no process
//   at all has the file open for writing, so a file that another program is
//   writing is refused too, whether or not that program locks. The probe
//   tells nothing where a lease cannot be had (a file of another owner
//   without CAP_LEASE, a file system without leases); the open then goes on.
//
// What Linux cannot give: a program that does not lock and opens the file
// after this one is not refused. The rule is for regular files only; a
// device or a FIFO takes no lock and has nothing to empty, as on Windows,
// where a device has no share rule.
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

// Whether another process has the regular file at `path` open for writing.
// False when that cannot be told.
bool written_elsewhere(const char* path)
{
    const int probe = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) {
        return false;  // no such file yet, or not readable
    }
    struct stat status {};
    bool written = false;
    if (fstat(probe, &status) == 0 && S_ISREG(status.st_mode)) {
        // The lease, when granted, ends with the descriptor. A writer that
        // opens the file in the moment we hold it makes the kernel signal us,
        // with SIGIO unless told otherwise, and SIGIO ends a process: SIGURG,
        // which is ignored unless caught, lets that writer merely wait for
        // the close.
        written = fcntl(probe, F_SETSIG, SIGURG) == 0 && fcntl(probe, F_SETLEASE, F_RDLCK) != 0 &&
                  errno == EAGAIN;
    }
    close(probe);
    return written;
}

// Gives up a descriptor after a failure: -1, with errno as it was (or as given).
int fail_closing(int fd, int error = errno)
{
    close(fd);
    errno = error;
    return -1;
}

bool is_regular_file(const char* path)
{
    struct stat status {};
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// A descriptor open for writing on `path`, which no other writer shares;
// the file emptied. -1 with errno set otherwise.
int open_as_sole_writer(const char* path)
{
    const bool exists = access(path, F_OK) == 0;
    if (exists && !is_regular_file(path)) {
        return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NEW_FILE_MODE);
    }
    if (written_elsewhere(path)) {
        errno = EACCES;
        return -1;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, NEW_FILE_MODE);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return fail_closing(fd);
    }
    if (!S_ISREG(status.st_mode)) {
        return fd;  // became a device between the look and the open
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail_closing(fd, EACCES);
    }
    // A file that is empty already is left as it is, as O_TRUNC leaves a file
    // it creates: ext4 writes back a file emptied by truncation when it is
    // closed (its guard for files rewritten in place), which would cost a
    // new file's dump a flush of all it wrote.
    if (status.st_size != 0 && ftruncate(fd, 0) != 0) {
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
