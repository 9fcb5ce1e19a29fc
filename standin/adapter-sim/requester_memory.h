// The memory of the process that sent a request, written only while that very
// process holds the client's end of the request's connection. The pid a
// message comes with is not enough: a sender with user and pid namespaces of
// its own may name any process of them in its credentials, and the kernel
// then gives that process's pid (and pidfd) with the message. Holding the
// socket is what no sender can forge.
//
// The handles are bound to the process, not to its pid number: /proc/PID
// opened as a folder names that process for as long as it lives, and its mem
// file writes into that process's memory or into nothing, so no later holder
// of the number is written, not even between the check and the write.
#ifndef ZYN_REQUESTER_MEMORY_H
#define ZYN_REQUESTER_MEMORY_H

#include "device_socket.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One connection's binding to the process that last asked on it, kept from
// one request to the next.
struct requester_memory {
    pid_t pid = 0;            // the process the handles below name; 0: none yet
    int process_folder = -1;  // its /proc/PID
    int memory = -1;          // its /proc/PID/mem, open for writing
    int socket_number = -1;   // where its descriptor table held the connection when last seen
};

// Where a connection's client end is: the inode of that socket, from the
// kernel's socket diagnostics (a socket of their own, `diagnostics`).
struct connection_peer {
    dev_t device;  // of the sockets' file system
    ino_t inode;   // 0 when the kernel could not tell
};

// Whether `info`, what a descriptor of the requester is, is the socket `peer`:
// a socket of that inode on the sockets' own file system. A socket file of
// another file system may have the same inode number.
bool is_peer_socket(const struct stat& info, const connection_peer& peer);

// A socket for the kernel's diagnostics of Unix sockets; -1 if there is none.
int socket_diagnostics_open();

// The client end of connection `fd`, as the kernel's diagnostics tell it.
connection_peer connection_peer_of(int diagnostics, int fd);

// Writes `count` bytes at `address` into the process that the message of
// `sender` names, only while it holds the socket `peer`; false, writing
// nothing, otherwise. A pidfd that came with the message must show its
// process alive as well.
bool requester_write(requester_memory* memory, const device_sender& sender, const connection_peer& peer,
                     const std::uint8_t* bytes, std::size_t count, std::uint64_t address);

// Closes the binding's handles.
void requester_release(requester_memory* memory);

// How many descriptors a binding holds, and how many more a write may open for a moment.
constexpr int REQUESTER_HELD_DESCRIPTORS = 2;
constexpr int REQUESTER_PASSING_DESCRIPTORS = 3;

#endif
