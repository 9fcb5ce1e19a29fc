#include "kernel_facilities.h"

#include "device_socket.h"
#include "requester_memory.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

// The diagnostics name the other end of a connection of this process's own.
bool diagnostics_answer(int diagnostics, const int pair[2])
{
    struct stat other {};
    if (fstat(pair[1], &other) != 0) {
        return false;
    }
    const connection_peer peer = connection_peer_of(diagnostics, pair[0]);
    return peer.inode != 0 && peer.inode == other.st_ino && peer.device == other.st_dev;
}

// Where the kernel takes SO_PASSPIDFD, a message comes with a pidfd of its
// sender that shows it alive. Where it does not, the sender is told by the
// connection alone, as on Linux before 6.5: nothing lacks.
bool pidfds_given(const int pair[2])
{
    if (!device_socket_pass_credentials(pair[0]) || !device_socket_pass_pidfds(pair[0])) {
        return true;
    }
    const unsigned char byte = 0;
    unsigned char got = 0;
    device_sender sender{};
    const bool given = device_socket_send(pair[1], &byte, sizeof byte) &&
                       device_socket_receive_from(pair[0], &got, sizeof got, &sender) == 1 &&
                       device_sender_lives(sender);
    if (sender.pidfd >= 0) {
        close(sender.pidfd);
    }
    return given;
}

// A byte of this process's own written through /proc/PID/mem, as a request's
// data go into its sender.
bool process_memory_writable()
{
    volatile unsigned char target = 0;
    unsigned char byte = 1;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(getpid()));
    const int memory = open(path, O_WRONLY | O_CLOEXEC);
    if (memory < 0) {
        return false;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(&target);
    // pwritev, not the pwrite of the writes into callers, where the tests'
    // pause library stops the simulator at its first write into a caller.
    iovec piece{&byte, sizeof byte};
    const bool written = pwritev(memory, &piece, 1, static_cast<off_t>(address)) == 1;
    close(memory);
    return written && target == 1;
}

}  // namespace

std::vector<std::string> kernel_facilities_lacking(int diagnostics)
{
    std::vector<std::string> lacking;
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return {"cannot make a pair of Unix sockets to try the kernel's facilities on"};
    }
    if (diagnostics < 0 || !diagnostics_answer(diagnostics, pair)) {
        lacking.emplace_back("the kernel answers no diagnostics of Unix sockets, which tell which process holds a"
                             " connection: load the module unix_diag (modprobe unix_diag, as root), or use a kernel"
                             " built with CONFIG_UNIX_DIAG");
    }
    if (!pidfds_given(pair)) {
        lacking.emplace_back("the kernel takes SO_PASSPIDFD but gives no pidfd of a message's sender that tells"
                             " whether it lives: run it where pidfds are not filtered out (a seccomp profile may"
                             " forbid them)");
    }
    if (!process_memory_writable()) {
        lacking.emplace_back("cannot write a process's memory through /proc/PID/mem, where each request's data go:"
                             " mount the proc file system at /proc");
    }
    close(pair[0]);
    close(pair[1]);
    return lacking;
}
