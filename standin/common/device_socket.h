// The sockets between the Win32 stand-in and the simulated adapter: Unix-domain
// SOCK_SEQPACKET, so that each message arrives whole or not at all.
#ifndef ZYN_STANDIN_DEVICE_SOCKET_H
#define ZYN_STANDIN_DEVICE_SOCKET_H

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

#endif
