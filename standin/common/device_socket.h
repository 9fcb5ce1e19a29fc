// The sockets between the Win32 stand-in and a simulated adapter: Unix-domain
// SOCK_SEQPACKET, so that each message arrives whole or not at all.
#ifndef ZYN_STANDIN_DEVICE_SOCKET_H
#define ZYN_STANDIN_DEVICE_SOCKET_H

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

// Fills `address` for the socket file `path`; false if the path does not fit.
bool device_socket_address(const std::string& path, sockaddr_un* address);

// Sends one message, retrying when a signal interrupts; false unless all of it went.
bool device_socket_send(int fd, const void* message, std::size_t size);

template <typename Message>
bool device_socket_send(int fd, const Message& message)
{
    return device_socket_send(fd, &message, sizeof message);
}

// Receives one message into `buffer`, retrying when a signal interrupts.
// Gives its whole size, which is more than `capacity` when it did not fit
// (the rest is lost), 0 when the peer has gone, and -1 on an error.
ssize_t device_socket_receive(int fd, void* buffer, std::size_t capacity);

// The peer process's user and process id, as the kernel recorded them when
// the connection was made; false if it cannot tell. The pid is 0 for a peer
// outside this process's pid namespace (its user is told all the same).
bool device_socket_peer(int fd, uid_t* uid, pid_t* pid);

// The process that sent one message, as the kernel vouches for it at the
// time of sending: whoever holds a connection now, not who made it.
struct device_sender {
    uid_t uid;
    pid_t pid;  // 0 when the message came without the kernel's record
    // The kernel's handle on that very process (SCM_PIDFD), which a pid
    // given to another process since does not name; -1 when none came. The
    // receiver closes it.
    int pidfd;
};

// Has the kernel attach its record of the sender to every message `fd`
// receives (a sender that supplies none is given its own).
bool device_socket_pass_credentials(int fd);

// Has the kernel attach a pidfd of the sender to every message `fd` receives
// as well (SO_PASSPIDFD, Linux 6.5 and later); false where it cannot.
bool device_socket_pass_pidfds(int fd);

// Has the kernel refuse, to its sender, a message for `fd` that carries
// descriptors (SO_PASSRIGHTS off, Linux 6.16 and later); false where it cannot.
bool device_socket_refuse_descriptors(int fd);

// The most descriptors one message can carry (the kernel's SCM_MAX_FD): a
// receiver needs room for all of them, as the kernel itself closes those that
// do not fit, and that last close would then be made in the receiver's thread.
constexpr std::size_t PASSED_DESCRIPTORS_MOST = 253;

// As device_socket_receive, and gives the message's sender. Descriptors sent
// along with a message are closed unused, aside (descriptor_closer.h).
ssize_t device_socket_receive_from(int fd, void* buffer, std::size_t capacity, device_sender* sender);

// Ends a connection without waiting on anything it holds: the messages still
// queued on it are taken first, so that their descriptors are closed aside and
// not by the kernel in this thread, and then the socket is closed aside.
void device_socket_end(int fd);

// Whether the sender of a message is still alive, as its pidfd tells: false
// once it has ended, and without a pidfd.
bool device_sender_lives(const device_sender& sender);

#endif
