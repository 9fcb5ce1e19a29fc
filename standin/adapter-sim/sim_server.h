// Serves simulated adapter instances on Unix-domain sockets, one connection
// per open handle, all on one thread.
#ifndef ZYN_SIM_SERVER_H
#define ZYN_SIM_SERVER_H

#include "adapter_model.h"
#include "sim_options.h"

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
    };
    struct connection {
        std::size_t instance;
        bool opened;
        model_handle_state state;
    };

    bool bind_instance(const std::string& name, std::string* error);
    void accept_on(std::size_t instance);
    // False once the connection is finished (closed by the peer or refused).
    bool handle_message(int fd, connection* peer);
    bool handle_open(int fd, connection* peer, const std::vector<unsigned char>& bytes);
    bool handle_control(int fd, connection* peer, const std::vector<unsigned char>& bytes);
    void log_block(const std::uint32_t (&words)[BLOCK_WORDS]) const;
    void log_open(const model_open_request& request, bool accepted) const;

    sim_options options_;
    model_memory memory_;
    sim_logs logs_;
    std::string dir_;
    std::vector<listener> listeners_;
    std::map<int, connection> connections_;
    bool vanished_ = false;
};

#endif
