// Serves simulated adapter instances on Unix-domain sockets, one connection
// per open handle, all on one thread. No client can hold up another: replies
// are sent without blocking, and a client whose replies pile up is not read
// from again until it has taken them.
#ifndef ZYN_SIM_SERVER_H
#define ZYN_SIM_SERVER_H

#include "adapter_model.h"
#include "sim_options.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <deque>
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
    };
    struct connection {
        std::size_t instance;
        pid_t peer;  // the caller, whose memory receives the data
        bool opened;
        model_handle_state state;
        std::deque<std::vector<std::uint8_t>> unsent;  // replies waiting for the caller to read
    };

    bool bind_instance(const std::string& name, std::string* error);
    void accept_on(std::size_t instance);
    // False once the connection is finished (closed by the peer, refused or broken).
    bool handle_message(int fd, connection* peer);
    bool handle_open(connection* peer, const std::vector<std::uint8_t>& bytes);
    bool handle_control(connection* peer, const std::vector<std::uint8_t>& bytes);
    bool deliver(const connection& peer, const model_answer& answer, std::uint32_t buffer_word);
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
};

#endif
