// libzyn-pause-at: preloaded into a run of the tool (LD_PRELOAD) to stop it
// at one point of its output file's open, or into zyn-adapter-sim to stop it
// at its write into a caller's memory, so that a test can change the
// world there and let it go on: the interleavings of two runs that no timing
// makes certain. The process stops itself (SIGSTOP) at the point that
// ZYN_PAUSE_AT names; whoever waits for it sees it stopped, acts, and sends
// SIGCONT. ZYN_PAUSE_AT may name several points, separated by commas: the
// run stops at each in turn, at its first call after the stop before. Every
// call then goes on as the C library makes it.
//
//   write-open              before the first open for writing
//   probe-open              before the first open that is read-only (the
//                           probe for other writers)
//   lease-held              right after a read lease is granted (the probe
//                           holds it: a writer's open now waits for it)
//   write-open-after-probe  before the first open for writing after an open
//                           that is read-only (a run's moment past its probe
//                           for writers, before its own write open)
//   lock                    before the first flock
//   driver-write            the simulator's first write into a caller's
//                           memory (process_vm_writev, or pwrite to its
//                           /proc/PID/mem), past the checks of the caller
//
// A program that starts the tool with exec, such as setpriv for a run
// without root's capabilities, carries the library too: where ZYN_PAUSE_IN
// is set, only a program started by that name (its argv[0]) stops or counts
// its opens.
#include <dlfcn.h>
#include <errno.h>  // program_invocation_name
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool read_open_seen = false;

// Whether this program is the one to stop (not one that only starts it).
bool is_the_run()
{
    static const char* const wanted = std::getenv("ZYN_PAUSE_IN");
    static const bool it_is = wanted == nullptr || std::strcmp(wanted, program_invocation_name) == 0;
    return it_is;
}

void pause_here(const char* point)
{
    static const char* next = std::getenv("ZYN_PAUSE_AT");  // the points not yet stopped at
    if (next == nullptr || !is_the_run()) {
        return;
    }
    const std::size_t length = std::strlen(point);
    if (std::strncmp(next, point, length) == 0 && (next[length] == ',' || next[length] == '\0')) {
        next += next[length] == ',' ? length + 1 : length;
        std::raise(SIGSTOP);
    }
}

void before_open(int flags)
{
    if (!is_the_run()) {
        return;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        if (!read_open_seen) {
            pause_here("probe-open");
        }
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

// The same call under its large-file name, which some callers link against.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

// The argument, where a command takes one, is an int or a pointer; it is
// passed on as the C library itself takes it.
int fcntl(int fd, int command, ...)
{
    std::va_list arguments;
    va_start(arguments, command);
    void* const argument = va_arg(arguments, void*);
    va_end(arguments);
    using fcntl_call = int (*)(int, int, ...);
    static fcntl_call const real = next_call<fcntl_call>("fcntl");
    const int result = real(fd, command, argument);
    if (command == F_SETLEASE && result == 0 && reinterpret_cast<std::intptr_t>(argument) == F_RDLCK) {
        pause_here("lease-held");
    }
    return result;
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
