// Serves simulated adapter instances on Unix-domain sockets, one connection
// per open handle, all on one thread. No client can hold up another: replies
// are sent without blocking, a client whose replies pile up is not read from
// again until it has taken them and is cut off past UNREAD_REPLY_LIMIT, and
// a caller that finds the simulator out of descriptors is refused at once, and
// new connections are refused early enough that a running dump always finds
// room in the descriptor table.
#ifndef ZYN_SIM_SERVER_H
#define ZYN_SIM_SERVER_H

#include "adapter_model.h"
#include "device_socket.h"
#include "requester_memory.h"
#include "sim_options.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Where the simulator records what it was sent; either may be nullptr.
struct sim_logs {
    std::FILE* requests;
    std::FILE* opens;
};

class sim_server {
public:
    sim_server(sim_options options, model_memory memory, sim_logs logs);
    ~sim_server();
    sim_server(const sim_server&) = delete;
    sim_server& operator=(const sim_server&) = delete;

    // Binds every instance; false (with `error` set) if one cannot be served.
    bool listen_all(std::string* error);

    // Serves until `stop_fd` becomes readable or a fault makes the driver vanish.
    void serve(int stop_fd);

private:
    struct listener {
        std::string name;
        std::string socket_path;
        int fd;
        dev_t device;  // of the socket file it bound, the one it may remove
        ino_t inode;
    };
    struct connection {
        std::size_t instance;
        bool opened;
        model_handle_state state;
        // The reply the kernel would not take yet: at most one, as the client
        // is not read from meanwhile. Empty when there is none.
        std::vector<std::uint8_t> unsent;
        std::size_t unread;  // replies sent since the client last had none waiting
        connection_peer client;  // the client's end, which a process must hold to be written
        requester_memory requester;
    };

    bool bind_instance(const std::string& name, std::string* error);
    void accept_on(std::size_t instance);
    bool refuse_with_reserve(int listener);
    static void remove_own_socket(const listener& instance);
    // False once the connection is finished (closed by the peer, refused, broken or cut off).
    bool handle_message(int fd, connection* peer);
    bool handle_message_from(int fd, connection* peer, const device_sender& sender,
                             const std::vector<std::uint8_t>& message);
    bool handle_open(connection* peer, const device_sender& sender, const std::vector<std::uint8_t>& bytes);
    bool handle_control(connection* peer, const device_sender& sender, const std::vector<std::uint8_t>& bytes);
    bool deliver(connection* peer, const device_sender& requester, const model_answer& answer,
                 std::uint32_t buffer_word);
    void drop(int fd);
    void budget_descriptors();
    static void queue_reply(connection* peer, const void* bytes, std::size_t size);
    static bool flush(int fd, connection* peer);
    static void log_line(std::FILE* log, const char* line);

    sim_options options_;
    model_memory memory_;
    sim_logs logs_;
    std::string dir_;
    std::vector<listener> listeners_;
    std::map<int, connection> connections_;
    std::vector<std::uint8_t> data_;  // adapter bytes on their way to a caller
    bool vanished_ = false;
    int reserve_fd_ = -1;  // given up for a moment to accept and refuse when none is left
    std::chrono::steady_clock::time_point accept_resume_{};  // no accepting before this
    std::vector<std::uint8_t> message_;  // the message being handled
    std::vector<pollfd> watched_;  // what the serving loop waits for
    uid_t own_uid_;  // the only user whose processes are served
    bool pidfds_ = false;  // whether the kernel gives a pidfd of each message's sender
    bool descriptors_refused_ = false;  // whether the kernel refuses messages that carry descriptors
    rlim_t descriptor_limit_ = 0;
    std::size_t most_connections_ = 0;  // served at once; past it a new one is refused
    // Whether a connection has been refused for want of room: said once a run,
    // so that a client that opens and closes at the edge of the budget cannot
    // fill a stderr that nobody reads, and stop the loop on it.
    bool refusal_said_ = false;
    int diagnostics_ = -1;  // the kernel's diagnostics of Unix sockets, which name a connection's client end
};

#endif
