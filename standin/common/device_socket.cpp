#include "device_socket.h"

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
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials || credentials.pid <= 0) {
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

void close_passed_descriptors(const cmsghdr* item)
{
    const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(item) + i * sizeof(int), sizeof passed);
        close(passed);
    }
}

}  // namespace

ssize_t device_socket_receive_from(int fd, void* buffer, std::size_t capacity, device_sender* sender)
{
    *sender = device_sender{static_cast<uid_t>(-1), 0};
    iovec data{buffer, capacity};
    // Room for the credentials and a few descriptors, which are only closed.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    do {
        got = recvmsg(fd, &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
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
            *sender = device_sender{credentials.uid, credentials.pid > 0 ? credentials.pid : 0};
        }
    }
    return got;
}
