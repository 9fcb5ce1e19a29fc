#include "device_socket.h"

#include <sys/socket.h>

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
