// Closes descriptors a client handed over, on threads of their own: the last
// close of some waits on whoever holds their other end (a TCP socket with
// unsent data and SO_LINGER, a file whose file system answers late), and the
// thread that hands them over must not wait with them.
#ifndef ZYN_STANDIN_DESCRIPTOR_CLOSER_H
#define ZYN_STANDIN_DESCRIPTOR_CLOSER_H

#include <chrono>
#include <cstddef>

// At most this many closes wait at once; every other close has a thread free
// for it meanwhile.
constexpr std::size_t CLOSING_THREADS_MOST = 16;

// Closes `fd` soon on a closing thread. A socket is first told not to linger,
// so that its close drops what it could not send instead of waiting for it.
void close_aside(int fd);

// How many descriptors handed over are not closed yet: they still take
// places in this process's descriptor table.
std::size_t closes_pending();

// Waits until at most `most` closes are pending, or `patience` has passed;
// whether they came down to that.
bool closes_pending_fall_to(std::size_t most, std::chrono::milliseconds patience);

#endif
