// How the simulator tells the socket of a request's connection among the
// requester's descriptors: by its kind, inode and device together.
#include "requester_memory.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

TEST(requester_memory, only_the_connections_own_socket_is_its_peer)
{
    int ends[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    struct stat client {};
    struct stat other_end {};
    ASSERT_EQ(fstat(ends[0], &client), 0);
    ASSERT_EQ(fstat(ends[1], &other_end), 0);
    const connection_peer peer{client.st_dev, client.st_ino};

    // A socket file bound in a folder, given the connection's inode number as
    // a file system that numbers its own files may give it.
    const temp_folder dir{"zyn-requester"};
    ASSERT_FALSE(dir.path().empty());
    const std::string bound = dir.path() + "/socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(bound.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    struct stat file_of_that_number {};
    ASSERT_EQ(stat(bound.c_str(), &file_of_that_number), 0);
    ASSERT_NE(file_of_that_number.st_dev, client.st_dev) << "the folder is on the sockets' file system";
    file_of_that_number.st_ino = client.st_ino;

    struct stat not_a_socket = client;
    not_a_socket.st_mode = S_IFREG | 0600;

    const struct {
        const char* what;
        const struct stat& info;
        bool peer;
    } descriptors[] = {
        {"the connection's own socket", client, true},
        {"the connection's other end", other_end, false},
        {"a socket file of that inode number on another file system", file_of_that_number, false},
        {"a file of that inode and device that is no socket", not_a_socket, false},
    };
    for (const auto& d : descriptors) {
        EXPECT_EQ(is_peer_socket(d.info, peer), d.peer) << d.what;
    }
    close(listener);
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
