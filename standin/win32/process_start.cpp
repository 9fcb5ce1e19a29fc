// The process start as a Windows console program finds it, played on this
// host before main runs.
//
// A Windows program started without a console or with its output closed
// still has standard handles that do not alias anything it opens later, and
// a write to a pipe whose reader has gone fails as an error. Here:
//  - any of descriptors 0, 1 and 2 that is closed is opened on /dev/null, so
//    that the output file or a device connection can never become the
//    program's standard output and receive its messages;
//  - SIGPIPE is ignored, so that such a write fails with EPIPE and the
//    program sees it as a failed write instead of being killed by it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool is_closed(int fd)
{
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Lowest first: every lower descriptor is open by then, so the open lands on
// exactly the one that was missing.
bool open_missing_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (is_closed(fd) && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
            return false;
        }
    }
    return true;
}

bool ignore_broken_pipes()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}

// A process that cannot be given this start does not run at all: without it
// its messages could land in its output file.
[[gnu::constructor]] void start_like_windows()
{
    if (!open_missing_standard_descriptors() || !ignore_broken_pipes()) {
        _exit(1);
    }
}

}  // namespace
