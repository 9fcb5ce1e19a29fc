// libzyn-pause-at: preloaded into a run of the tool (LD_PRELOAD) to stop it
// at one point of its output file's open, or into zyn-adapter-sim to stop it
// at its write into a caller's memory, so that a test can change the
// world there and let it go on: the interleavings of two runs that no timing
// makes certain. The process stops itself (SIGSTOP) just before the call
// that ZYN_PAUSE_AT names; whoever waits for it sees it stopped, acts, and
// sends SIGCONT. Only the first such call stops; every call then goes on as
// the C library makes it.
//
//   write-open              the first open for writing
//   write-open-after-probe  the first open for writing after an open that
//                           is read-only (another run's moment past its
//                           probe for writers, before its own write open)
//   lock                    the first flock
//   driver-write            the simulator's first write into a caller's
//                           memory (process_vm_writev, or pwrite to its
//                           /proc/PID/mem), past the checks of the caller
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool paused = false;
bool read_open_seen = false;

bool pause_is(const char* point)
{
    const char* const wanted = std::getenv("ZYN_PAUSE_AT");
    return wanted != nullptr && std::strcmp(wanted, point) == 0;
}

void pause_here(const char* point)
{
    if (!paused && pause_is(point)) {
        paused = true;
        std::raise(SIGSTOP);
    }
}

void before_open(int flags)
{
    if ((flags & O_ACCMODE) == O_RDONLY) {
        read_open_seen = true;
        return;
    }
    pause_here("write-open");
    if (read_open_seen) {
        pause_here("write-open-after-probe");
    }
}

template <typename Call>
Call next_call(const char* name)
{
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

using open_call = int (*)(const char*, int, ...);

// On a 64-bit host open and open64 are one call of the C library.
int open_through(const char* path, int flags, mode_t mode)
{
    before_open(flags);
    static open_call const real = next_call<open_call>("open");
    return real(path, flags, mode);
}

mode_t mode_argument(int flags, std::va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    std::va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_through(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    std::va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_through(path, flags, mode);
}

ssize_t process_vm_writev(pid_t pid, const iovec* local, unsigned long local_count, const iovec* remote,
                          unsigned long remote_count, unsigned long flags)
{
    pause_here("driver-write");
    using write_call = ssize_t (*)(pid_t, const iovec*, unsigned long, const iovec*, unsigned long, unsigned long);
    static write_call const real = next_call<write_call>("process_vm_writev");
    return real(pid, local, local_count, remote, remote_count, flags);
}

// On a 64-bit host pwrite and pwrite64 are one call of the C library.
ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset)
{
    pause_here("driver-write");
    using pwrite_call = ssize_t (*)(int, const void*, size_t, off_t);
    static pwrite_call const real = next_call<pwrite_call>("pwrite");
    return real(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t offset)
{
    return pwrite(fd, bytes, count, offset);
}

int flock(int fd, int operation)
{
    pause_here("lock");
    using flock_call = int (*)(int, int);
    static flock_call const real = next_call<flock_call>("flock");
    return real(fd, operation);
}

}  // extern "C"
