/*
 * Runs a test's action, and can force an error, at the next read-only open. before_next_read_only
 * stores both and arms the hook; __wrap_open fires it once, and with an error of 0 still goes on
 * to __real_open.
 */
#include "support/open_hook.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <utility>

namespace open_hook {
namespace {

bool armed = false;
std::function<void()> action;
int failure = 0;

}  // namespace

void before_next_read_only(std::function<void()> act, int error)
{
    action = std::move(act);
    failure = error;
    armed = true;
}

void reset()
{
    armed = false;
    action = nullptr;
    failure = 0;
}

}  // namespace open_hook

// The linker's names for the wrapped function and the real one.
// NOLINTBEGIN(bugprone-reserved-identifier, cert-dcl37-c, cert-dcl51-cpp)
extern "C" int __real_open(const char* path, int flags, ...);

extern "C" int __wrap_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    // O_TMPFILE includes the O_DIRECTORY bit, so all its bits must match before a mode argument is
    // read.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        std::va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (open_hook::armed && (flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0) {
        // Disarmed first, so an open made by the action doesn't fire it again.
        open_hook::armed = false;
        if (open_hook::action) {
            open_hook::action();
        }
        if (open_hook::failure != 0) {
            errno = open_hook::failure;
            return -1;
        }
    }
    return __real_open(path, flags, mode);
}
// NOLINTEND(bugprone-reserved-identifier, cert-dcl37-c, cert-dcl51-cpp)
