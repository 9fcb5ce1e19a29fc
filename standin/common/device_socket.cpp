#include "device_socket.h"

#include "descriptor_closer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool device_socket_address(const std::string& path, sockaddr_un* address)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool device_socket_send(int fd, const void* message, std::size_t size)
{
    ssize_t sent = 0;
    do {
        sent = send(fd, message, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

ssize_t device_socket_receive(int fd, void* buffer, std::size_t capacity)
{
    // MSG_TRUNC: the result is the message's real size even when it is cut.
    ssize_t got = 0;
    do {
        got = recv(fd, buffer, capacity, MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool device_socket_peer(int fd, uid_t* uid, pid_t* pid)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials ||
        credentials.pid < 0) {
        return false;
    }
    *uid = credentials.uid;
    *pid = credentials.pid;
    return true;
}

bool device_socket_pass_credentials(int fd)
{
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

namespace {

// Linux's values, for C library headers older than the options.
#ifndef SO_PASSPIDFD
constexpr int SO_PASSPIDFD = 76;
#endif
#ifndef SCM_PIDFD
constexpr int SCM_PIDFD = 0x04;
#endif
#ifndef SO_PASSRIGHTS
constexpr int SO_PASSRIGHTS = 83;
#endif

void close_passed_descriptors(const cmsghdr* item)
{
    const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(item) + i * sizeof(int), sizeof passed);
        close_aside(passed);
    }
}

int int_from(const cmsghdr* item)
{
    int value = -1;
    std::memcpy(&value, CMSG_DATA(item), sizeof value);
    return value;
}

}  // namespace

bool device_socket_pass_pidfds(int fd)
{
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0;
}

bool device_socket_refuse_descriptors(int fd)
{
    const int off = 0;
    return setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0;
}

namespace {

// Receives one message as device_socket_receive_from does; `attached` tells
// whether anything came with it (every message has at least its sender's
// record, which the end of the connection has not).
ssize_t receive_with_record(int fd, void* buffer, std::size_t capacity, device_sender* sender, bool* attached)
{
    *sender = device_sender{static_cast<uid_t>(-1), 0, -1};
    iovec data{buffer, capacity};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) +
                                           CMSG_SPACE(PASSED_DESCRIPTORS_MOST * sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    do {
        got = recvmsg(fd, &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    *attached = message.msg_controllen > 0;
    if (got < 0) {
        return got;
    }
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (item->cmsg_type == SCM_RIGHTS) {
            close_passed_descriptors(item);
        } else if (item->cmsg_type == SCM_CREDENTIALS && item->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
            sender->uid = credentials.uid;
            sender->pid = credentials.pid > 0 ? credentials.pid : 0;
        } else if (item->cmsg_type == SCM_PIDFD && item->cmsg_len == CMSG_LEN(sizeof(int))) {
            // A kernel that could not make one puts an error number there.
            const int pidfd = int_from(item);
            sender->pidfd = pidfd >= 0 ? pidfd : -1;
        }
    }
    return got;
}

}  // namespace

ssize_t device_socket_receive_from(int fd, void* buffer, std::size_t capacity, device_sender* sender)
{
    bool attached = false;
    return receive_with_record(fd, buffer, capacity, sender, &attached);
}

void device_socket_end(int fd)
{
    // The client can send nothing more; what it sent before is taken, so that
    // the descriptors it passed are closed aside, each message once there is
    // room for what it may carry. A socket taken to its end holds nothing
    // whose close could wait, and is closed here and now: one closed aside
    // would hold its descriptor until a closing thread comes to it, and a
    // client that connects again and again would fill the table with them.
    // Where the closes pending do not come down in time, what is left goes
    // with the socket's own close, made aside.
    shutdown(fd, SHUT_RDWR);
    constexpr std::chrono::milliseconds PATIENCE{100};
    unsigned char scrap[64];
    for (;;) {
        device_sender sender{};
        bool attached = false;
        if (!closes_pending_fall_to(PASSED_DESCRIPTORS_MOST, PATIENCE)) {
            break;
        }
        const ssize_t got = receive_with_record(fd, scrap, sizeof scrap, &sender, &attached);
        if (sender.pidfd >= 0) {
            close(sender.pidfd);
        }
        if (got == 0 && !attached) {
            close(fd);
            return;
        }
        if (got < 0) {
            break;
        }
    }
    close_aside(fd);
}

bool device_sender_lives(const device_sender& sender)
{
    if (sender.pidfd < 0) {
        return false;
    }
    // A pidfd becomes readable once its process has ended.
    pollfd ended{sender.pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&ended, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}
