#include "sim_server.h"

#include "device_dir.h"
#include "device_protocol.h"
#include "descriptor_closer.h"
#include "device_socket.h"
#include "kernel_facilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// True only for a socket of this user that nobody answers on: left over from
// a simulator that died. Anything else in its place is not ours to remove.
bool socket_is_stale(const std::string& path, const sockaddr_un& address)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) {
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool answered = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const bool refused = !answered && errno == ECONNREFUSED;
    close(probe);
    return refused;
}

// A listener that cannot accept for want of resources is left alone this long,
// so that the loop waits instead of spinning on it.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// How often the loop looks again whether passed descriptors have been closed.
constexpr std::chrono::milliseconds CLOSES_POLL{1};

// What every connection holds: its socket and its requester's handles.
constexpr std::size_t CONNECTION_DESCRIPTORS = 1 + REQUESTER_HELD_DESCRIPTORS;

// What a request takes for a moment beyond those: the sender's pidfd, the
// handles of binding its process, and a connection being accepted; and a few
// spare, for the C library.
constexpr std::size_t REQUEST_DESCRIPTORS = 1 + REQUESTER_PASSING_DESCRIPTORS + 1;
constexpr std::size_t SPARE_DESCRIPTORS = 8;

std::size_t open_descriptors()
{
    std::size_t count = 0;
    if (DIR* const listing = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(listing)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(listing);
        --count;  // the listing's own
    }
    return count;
}

int take_reserve_descriptor()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// True when the client has taken every reply sent to it.
bool replies_all_taken(int fd)
{
    int waiting = 0;
    return ioctl(fd, SIOCOUTQ, &waiting) == 0 && waiting == 0;
}

// A call is the driver's to answer only for a process of its own user that
// the kernel vouches for: a connection can be inherited or passed on.
bool sent_by(const device_sender& sender, uid_t user)
{
    return sender.pid > 0 && sender.uid == user;
}

template <typename Message>
Message message_from(const std::vector<std::uint8_t>& bytes)
{
    Message message{};
    std::memcpy(&message, bytes.data(), sizeof message);
    return message;
}

}  // namespace

sim_server::sim_server(sim_options options, model_memory memory, sim_logs logs)
    : options_(std::move(options)), memory_(memory), logs_(logs), dir_(device_dir_path()),
      data_(MODEL_CHUNK_LIMIT), reserve_fd_(take_reserve_descriptor()), message_(devproto::MESSAGE_CAPACITY + 1),
      own_uid_(geteuid()), diagnostics_(socket_diagnostics_open())
{
}

sim_server::~sim_server()
{
    while (!connections_.empty()) {
        drop(connections_.begin()->first);
    }
    for (const listener& instance : listeners_) {
        close(instance.fd);
        remove_own_socket(instance);
    }
    for (const int fd : {reserve_fd_, diagnostics_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Whatever has since taken the socket's name, another simulator's socket or
// anything else, is not this one's to remove.
void sim_server::remove_own_socket(const listener& instance)
{
    struct stat info {};
    if (lstat(instance.socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == instance.device && info.st_ino == instance.inode) {
        unlink(instance.socket_path.c_str());
    }
}

bool sim_server::listen_all(std::string* error)
{
    // Nothing is said ready that cannot serve.
    const std::vector<std::string> lacking = kernel_facilities_lacking(diagnostics_);
    if (!lacking.empty()) {
        *error = lacking.front();
        for (std::size_t i = 1; i < lacking.size(); ++i) {
            *error += "\nzyn-adapter-sim: " + lacking[i];
        }
        return false;
    }
    if (!device_dir_prepare(dir_)) {
        *error = device_dir_refusal(dir_);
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
    if (!bound && errno == EADDRINUSE && socket_is_stale(path, address)) {
        unlink(path.c_str());
        bound = bind(fd, raw, sizeof address) == 0;
    }
    struct stat info {};
    if (!bound || listen(fd, 16) != 0 || lstat(path.c_str(), &info) != 0) {
        close(fd);
        *error = "cannot serve " + path +
                 " (another simulator serves it, or something that is not a stale socket of"
                 " this user is there)";
        return false;
    }
    // Accepted connections inherit the settings from the moment a client
    // connects, before it is accepted; each is given them again all the same.
    if (!device_socket_pass_credentials(fd)) {
        close(fd);
        *error = "cannot have the senders of requests to " + path + " vouched for";
        return false;
    }
    // Where the kernel can do neither, today's Linux can: the sender's pid is
    // then trusted as it was when it sent, and passed descriptors are closed
    // aside (see standin/win32/README.md).
    pidfds_ = device_socket_pass_pidfds(fd);
    descriptors_refused_ = device_socket_refuse_descriptors(fd);
    listeners_.push_back(listener{name, path, fd, info.st_dev, info.st_ino});
    return true;
}

void sim_server::serve(int stop_fd)
{
    budget_descriptors();
    while (!vanished_) {
        std::vector<pollfd>& watched = watched_;
        watched.clear();
        watched.push_back(pollfd{stop_fd, POLLIN, 0});
        const auto pause_left = accept_resume_ == std::chrono::steady_clock::time_point{}
                                    ? std::chrono::milliseconds{0}
                                    : std::chrono::ceil<std::chrono::milliseconds>(
                                          accept_resume_ - std::chrono::steady_clock::now());
        const bool accepting = pause_left.count() <= 0;
        for (const listener& instance : listeners_) {
            watched.push_back(pollfd{instance.fd, static_cast<short>(accepting ? POLLIN : 0), 0});
        }
        // A client with replies still to take is not read from meanwhile; nor
        // is anyone, hung up or not, while the descriptors passed in last have
        // not been closed (poll leaves out a negative descriptor).
        const bool reading = descriptors_refused_ || closes_pending() <= PASSED_DESCRIPTORS_MOST;
        for (const auto& entry : connections_) {
            const bool replying = !entry.second.unsent.empty();
            watched.push_back(pollfd{replying || reading ? entry.first : ~entry.first,
                                     static_cast<short>(replying ? POLLOUT : POLLIN), 0});
        }
        int timeout = accepting ? -1 : static_cast<int>(pause_left.count());
        if (!reading && (timeout < 0 || timeout > CLOSES_POLL.count())) {
            timeout = static_cast<int>(CLOSES_POLL.count());
        }
        if (poll(watched.data(), watched.size(), timeout) < 0) {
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
            connection& peer = connections_[fd];
            const bool alive = (watched[i].revents & (POLLERR | POLLNVAL)) == 0 &&
                               (peer.unsent.empty() ? handle_message(fd, &peer) : flush(fd, &peer));
            if (!alive) {
                drop(fd);
            }
        }
    }
}

// Connections are refused early enough that the descriptor table never fills:
// a running dump needs a pidfd for each request, and room for what a message
// may carry, which the kernel otherwise drops itself.
void sim_server::budget_descriptors()
{
    // As many as this process may have, its soft limit raised to the hard one.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        limit = rlimit{0, 0};
    } else if (limit.rlim_cur < limit.rlim_max) {
        const rlimit raised{limit.rlim_max, limit.rlim_max};
        limit.rlim_cur = setrlimit(RLIMIT_NOFILE, &raised) == 0 ? limit.rlim_max : limit.rlim_cur;
    }
    descriptor_limit_ = limit.rlim_cur;
    const std::size_t kept = open_descriptors() + REQUEST_DESCRIPTORS + SPARE_DESCRIPTORS;
    // Where messages may carry descriptors, room for two of them: one's being
    // closed aside while the next arrives (the loop reads no more meanwhile).
    // A table too small for that serves all the same, and says what it risks.
    std::size_t passed = descriptors_refused_ ? 0 : 2 * PASSED_DESCRIPTORS_MOST;
    if (descriptor_limit_ < kept + passed + CONNECTION_DESCRIPTORS) {
        if (passed > 0) {
            std::fprintf(stderr,
                         "zyn-adapter-sim: %llu descriptors leave no room for those a message may carry on this"
                         " kernel: a client that passes them may fail a running dump (%zu would leave room)\n",
                         static_cast<unsigned long long>(descriptor_limit_),
                         kept + passed + CONNECTION_DESCRIPTORS);
        }
        passed = 0;
    }
    most_connections_ =
        descriptor_limit_ > kept + passed ? (descriptor_limit_ - kept - passed) / CONNECTION_DESCRIPTORS : 0;
}

// Only a process of this user is served: its memory is what the driver writes.
void sim_server::accept_on(std::size_t instance)
{
    const int listener_fd = listeners_[instance].fd;
    const int fd = accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        const bool out_of_descriptors = errno == EMFILE || errno == ENFILE;
        const bool passing = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
        if (!passing && !(out_of_descriptors && refuse_with_reserve(listener_fd))) {
            accept_resume_ = std::chrono::steady_clock::now() + ACCEPT_PAUSE;
        }
        return;
    }
    uid_t uid = 0;
    pid_t pid = 0;
    if (!device_socket_peer(fd, &uid, &pid) || uid != own_uid_ || !device_socket_pass_credentials(fd) ||
        (pidfds_ && !device_socket_pass_pidfds(fd))) {
        device_socket_end(fd);
        return;
    }
    accept_resume_ = {};
    if (connections_.size() >= most_connections_) {
        device_socket_end(fd);
        if (!refusal_said_) {
            std::fprintf(stderr, "zyn-adapter-sim: refusing new connections: %zu open, the most served with %llu"
                                 " descriptors\n",
                         connections_.size(), static_cast<unsigned long long>(descriptor_limit_));
            std::fflush(stderr);
        }
        refusal_said_ = true;
        return;
    }
    connections_[fd] = connection{instance, false, model_handle_state{0}, {}, 0,
                                  connection_peer_of(diagnostics_, fd), requester_memory{}};
}

void sim_server::drop(int fd)
{
    requester_release(&connections_[fd].requester);
    device_socket_end(fd);
    connections_.erase(fd);
}

// With every descriptor taken, the caller at the head of the queue would
// otherwise wait there unanswered: the reserve makes room to take it and end
// its connection, which its open sees as a refusal. False if that failed.
bool sim_server::refuse_with_reserve(int listener_fd)
{
    if (reserve_fd_ < 0) {
        reserve_fd_ = take_reserve_descriptor();
        return false;
    }
    close(reserve_fd_);
    const int fd = accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        device_socket_end(fd);
    }
    reserve_fd_ = take_reserve_descriptor();
    return fd >= 0 && reserve_fd_ >= 0;
}

bool sim_server::handle_message(int fd, connection* peer)
{
    std::vector<std::uint8_t>& message = message_;
    message.resize(devproto::MESSAGE_CAPACITY + 1);
    device_sender sender{};
    const ssize_t got = device_socket_receive_from(fd, message.data(), message.size(), &sender);
    const bool whole = got >= static_cast<ssize_t>(sizeof(devproto::header)) &&
                       got <= static_cast<ssize_t>(devproto::MESSAGE_CAPACITY);
    if (whole) {
        message.resize(static_cast<std::size_t>(got));
    }
    const bool handled = whole && handle_message_from(fd, peer, sender, message);
    if (sender.pidfd >= 0) {
        close(sender.pidfd);
    }
    return handled;
}

bool sim_server::handle_message_from(int fd, connection* peer, const device_sender& sender,
                                     const std::vector<std::uint8_t>& message)
{
    if (replies_all_taken(fd)) {
        peer->unread = 0;
    } else if (peer->unread >= devproto::UNREAD_REPLY_LIMIT) {
        return false;
    }
    const auto head = message_from<devproto::header>(message);
    // The first message of a connection opens the handle; all later ones are
    // device control calls on it.
    const bool handled = !peer->opened
                             ? head.kind == devproto::KIND_OPEN && handle_open(peer, sender, message)
                             : head.kind == devproto::KIND_CONTROL && handle_control(peer, sender, message);
    ++peer->unread;
    return handled && flush(fd, peer);
}

bool sim_server::handle_open(connection* peer, const device_sender& sender, const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() != sizeof(devproto::open_message)) {
        return false;
    }
    auto message = message_from<devproto::open_message>(bytes);
    message.path[sizeof message.path - 1] = '\0';

    const model_open_request request{message.path,
                                     message.desired_access,
                                     message.share_mode,
                                     message.has_security_attributes != 0,
                                     message.creation_disposition,
                                     message.flags_and_attributes,
                                     message.has_template != 0};
    peer->opened = sent_by(sender, own_uid_) && model_open_accepted(request, listeners_[peer->instance].name.c_str());
    char line[MODEL_LOG_LINE_CAPACITY];
    model_log_open(line, sizeof line, request, SEEN_ALL, peer->opened);
    log_line(logs_.opens, line);

    const devproto::open_reply reply{
        devproto::header{devproto::KIND_OPEN | devproto::KIND_REPLY, message.head.sequence},
        peer->opened ? 1u : 0u};
    queue_reply(peer, &reply, sizeof reply);
    return true;
}

// As under METHOD_BUFFERED: the input bytes are the system buffer, the model's
// block is written over its start, and the returned count of its bytes go
// back; a count beyond the caller's output buffer fails the call.
bool sim_server::handle_control(connection* peer, const device_sender& sender,
                                const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() < sizeof(devproto::control_message)) {
        return false;
    }
    const auto message = message_from<devproto::control_message>(bytes);
    if (bytes.size() != sizeof message + message.in_size) {
        return false;
    }
    const std::uint8_t* input = bytes.data() + sizeof message;
    const model_control_request request = model_control_request_from(
        message.code, message.in_size, message.out_size, input, message.has_returned_count != 0,
        message.has_overlapped != 0);
    char line[MODEL_LOG_LINE_CAPACITY];
    if (logs_.requests != nullptr) {
        model_log_request(line, sizeof line, request.in_words);
        log_line(logs_.requests, line);
    }

    const model_answer answer = model_answer_request(options_.faults, &peer->state, request);
    const std::size_t out_limit =
        message.out_size < devproto::TRANSFER_CAPACITY ? message.out_size : devproto::TRANSFER_CAPACITY;
    // The data go where a driver's write goes: into the process whose thread
    // made the call, at the address its block names.
    const bool completed = answer.completed && answer.returned_count <= out_limit && sent_by(sender, own_uid_) &&
                           deliver(peer, sender, answer, request.in_words[BLOCK_BUFFER]);

    devproto::control_reply reply{
        devproto::header{devproto::KIND_CONTROL | devproto::KIND_REPLY, message.head.sequence}, 0, 0};
    // Built in place of the connection's reply, whose room is kept from one
    // request to the next.
    std::vector<std::uint8_t>& out = peer->unsent;
    out.assign(sizeof reply, 0);
    if (completed) {
        reply.completed = 1;
        reply.returned_count = answer.returned_count;
        // What goes back of the system buffer: the model's block over the
        // input bytes, zeros past both.
        out.resize(sizeof reply + answer.returned_count, 0);
        std::uint8_t* system_buffer = out.data() + sizeof reply;
        std::memcpy(system_buffer, input, std::min<std::size_t>(message.in_size, answer.returned_count));
        std::uint8_t block[MODEL_BLOCK_SIZE];
        model_answer_block(answer, block);
        std::memcpy(system_buffer, block, std::min<std::size_t>(sizeof block, answer.returned_count));
    }
    std::memcpy(out.data(), &reply, sizeof reply);

    vanished_ = answer.vanish;
    if (vanished_) {
        model_log_vanish(line, sizeof line);
        log_line(logs_.requests, line);
    }
    return true;
}

// The driver's own write into the caller's buffer. A bad address is the
// request's failure, as a driver's probe of a user buffer makes it. So is a
// sender that has ended since it asked, as Windows cancels the requests of a
// process that ends: its pid may name another process by now. And so is a
// process that does not hold this connection, whatever the message names.
bool sim_server::deliver(connection* peer, const device_sender& requester, const model_answer& answer,
                         std::uint32_t buffer_word)
{
    if (answer.deliver_count == 0) {
        return true;
    }
    if (pidfds_ && requester.pidfd < 0) {
        return false;
    }
    const std::uint32_t count = answer.deliver_count < MODEL_CHUNK_LIMIT ? answer.deliver_count : MODEL_CHUNK_LIMIT;
    model_memory_copy(memory_, answer.deliver_address, count, data_.data());
    return requester_write(&peer->requester, requester, peer->client, data_.data(), count,
                           buffer_word);
}

void sim_server::queue_reply(connection* peer, const void* bytes, std::size_t size)
{
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    peer->unsent.assign(first, first + size);
}

// Sends the reply if the client is ready to take it; false if the connection broke.
bool sim_server::flush(int fd, connection* peer)
{
    const std::vector<std::uint8_t>& reply = peer->unsent;
    if (!reply.empty()) {
        ssize_t sent = 0;
        do {
            sent = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (sent != static_cast<ssize_t>(reply.size())) {
            return false;
        }
        peer->unsent.clear();
    }
    // A refused open ends the connection once its answer is out.
    return peer->opened;
}

void sim_server::log_line(std::FILE* log, const char* line)
{
    if (log != nullptr) {
        std::fprintf(log, "%s\n", line);
        std::fflush(log);
    }
}
