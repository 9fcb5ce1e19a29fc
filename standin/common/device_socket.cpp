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
