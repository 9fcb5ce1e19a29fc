#include "sim_server.h"

#include "device_dir.h"
#include "device_protocol.h"
#include "device_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// A socket file nobody answers on is left over from a simulator that died.
bool socket_is_stale(const sockaddr_un& address)
{
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool answered = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const bool refused = !answered && errno == ECONNREFUSED;
    close(probe);
    return refused;
}

void write_log_line(std::FILE* log, const char* line)
{
    std::fprintf(log, "%s\n", line);
    std::fflush(log);
}

}  // namespace

sim_server::sim_server(sim_options options, model_memory memory, sim_logs logs)
    : options_(std::move(options)), memory_(memory), logs_(logs), dir_(device_dir_path())
{
}

sim_server::~sim_server()
{
    for (const auto& entry : connections_) {
        close(entry.first);
    }
    for (const listener& instance : listeners_) {
        close(instance.fd);
        unlink(instance.socket_path.c_str());
    }
}

bool sim_server::listen_all(std::string* error)
{
    if (!device_dir_prepare(dir_)) {
        *error = "device folder " + dir_ + " is missing or not private to this user";
        return false;
    }
    for (const std::string& name : options_.instance_names) {
        if (!bind_instance(name, error)) {
            return false;
        }
    }
    return true;
}

bool sim_server::bind_instance(const std::string& name, std::string* error)
{
    const std::string path = dir_ + "/" + name;
    sockaddr_un address{};
    if (!device_socket_address(path, &address)) {
        *error = "socket path too long: " + path;
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = "cannot create a socket";
        return false;
    }
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    bool bound = bind(fd, raw, sizeof address) == 0;
    if (!bound && errno == EADDRINUSE && socket_is_stale(address)) {
        unlink(path.c_str());
        bound = bind(fd, raw, sizeof address) == 0;
    }
    if (!bound || listen(fd, 16) != 0) {
        close(fd);
        *error = "cannot serve " + path + " (is another simulator serving it?)";
        return false;
    }
    listeners_.push_back(listener{name, path, fd});
    return true;
}

void sim_server::serve(int stop_fd)
{
    while (!vanished_) {
        std::vector<pollfd> watched;
        watched.push_back(pollfd{stop_fd, POLLIN, 0});
        for (const listener& instance : listeners_) {
            watched.push_back(pollfd{instance.fd, POLLIN, 0});
        }
        for (const auto& entry : connections_) {
            watched.push_back(pollfd{entry.first, POLLIN, 0});
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[0].revents != 0) {
            return;
        }
        for (std::size_t i = 1; i < watched.size() && !vanished_; ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            if (i <= listeners_.size()) {
                accept_on(i - 1);
                continue;
            }
            const int fd = watched[i].fd;
            if (!handle_message(fd, &connections_[fd])) {
                close(fd);
                connections_.erase(fd);
            }
        }
    }
}

void sim_server::accept_on(std::size_t instance)
{
    const int fd = accept4(listeners_[instance].fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        connections_[fd] = connection{instance, false, model_handle_state{0}};
    }
}

bool sim_server::handle_message(int fd, connection* peer)
{
    std::vector<unsigned char> message(sizeof(devproto::open_message) + sizeof(devproto::control_message));
    const ssize_t got = recv(fd, message.data(), message.size(), 0);
    if (got <= 0) {
        return false;
    }
    message.resize(static_cast<std::size_t>(got));
    std::uint32_t kind = 0;
    if (message.size() >= sizeof kind) {
        std::memcpy(&kind, message.data(), sizeof kind);
    }
    // The first message of a connection opens the handle; all later ones are
    // device control calls on it.
    if (!peer->opened) {
        return kind == devproto::KIND_OPEN && handle_open(fd, peer, message);
    }
    return kind == devproto::KIND_CONTROL && handle_control(fd, peer, message);
}

bool sim_server::handle_open(int fd, connection* peer, const std::vector<unsigned char>& bytes)
{
    devproto::open_message message{};
    if (bytes.size() != sizeof message) {
        return false;
    }
    std::memcpy(&message, bytes.data(), sizeof message);
    message.path[sizeof message.path - 1] = '\0';

    const model_open_request request{message.path,
                                     message.desired_access,
                                     message.share_mode,
                                     message.has_security_attributes != 0,
                                     message.creation_disposition,
                                     message.flags_and_attributes,
                                     message.has_template != 0};
    peer->opened = model_open_accepted(request, listeners_[peer->instance].name.c_str());
    log_open(request, peer->opened);
    device_socket_send(fd, devproto::open_reply{peer->opened ? 1u : 0u});
    return peer->opened;
}

bool sim_server::handle_control(int fd, connection* peer, const std::vector<unsigned char>& bytes)
{
    devproto::control_message message{};
    if (bytes.size() != sizeof message) {
        return false;
    }
    std::memcpy(&message, bytes.data(), sizeof message);

    const model_control_request request = model_control_request_from(
        message.code, message.in_size, message.out_size, message.in_block,
        message.has_returned_count != 0, message.has_overlapped != 0);
    log_block(request.in_words);

    const model_answer answer = model_answer_request(options_.faults, &peer->state, request);
    static devproto::control_reply reply;
    reply = devproto::control_reply{};
    reply.completed = answer.completed ? 1 : 0;
    reply.returned_count = answer.returned_count;
    model_answer_block(answer, reply.out_block);
    reply.data_size = answer.deliver_count;
    model_memory_copy(memory_, answer.deliver_address, answer.deliver_count, reply.data);
    device_socket_send(fd, reply);

    vanished_ = answer.vanish;
    if (vanished_ && logs_.requests != nullptr) {
        char line[MODEL_LOG_LINE_CAPACITY];
        model_log_vanish(line, sizeof line);
        write_log_line(logs_.requests, line);
    }
    return true;
}

void sim_server::log_block(const std::uint32_t (&words)[BLOCK_WORDS]) const
{
    if (logs_.requests != nullptr) {
        char line[MODEL_LOG_LINE_CAPACITY];
        model_log_request(line, sizeof line, words);
        write_log_line(logs_.requests, line);
    }
}

void sim_server::log_open(const model_open_request& request, bool accepted) const
{
    if (logs_.opens != nullptr) {
        char line[MODEL_LOG_LINE_CAPACITY];
        model_log_open(line, sizeof line, request, SEEN_ALL, accepted);
        write_log_line(logs_.opens, line);
    }
}
