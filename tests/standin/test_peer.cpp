// zyn-test-peer: the other end of the device socket, for tests of the Win32
// stand-in and of zyn-adapter-sim. It speaks the same wire (device_protocol.h)
// and can get it wrong on purpose.
//
//   zyn-test-peer serve MODE SOCKET   serves SOCKET to any client, one at a
//                                     time, printing "ready" once it listens
//     honest         answers as the model does and writes the data into the caller
//                    (so do all the modes below but claim)
//     claim          answers as the model does but writes nothing: all that a
//                    process of another user could do
//     too-long       every control reply 700 bytes longer than it should be
//     too-short      every control reply 4 bytes shorter
//     wrong-kind     every control reply of the open reply's kind
//     other-request  every control reply names the next request
//     twice          the first control request is answered twice
//     open-too-long  the open reply 92 bytes longer
//   zyn-test-peer flood SOCKET        opens the device, then sends control
//                                     calls until the socket takes no more,
//                                     prints "flooding", never reads a reply,
//                                     and waits to be stopped
//   zyn-test-peer open SOCKET         opens the device: status 0 when accepted,
//                                     1 when refused or not answered
//   zyn-test-peer read SOCKET BUFFER  opens the device and asks for 16 bytes at
//                                     adapter address 0 into address BUFFER
//                                     (hex) of this process: status 0 when the
//                                     call completed, 1 when it failed
#include "adapter_model.h"
#include "device_protocol.h"
#include "device_socket.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

template <typename Message>
void append(bytes* out, const Message& message)
{
    const std::size_t end = out->size();
    out->resize(end + sizeof message);
    std::memcpy(out->data() + end, &message, sizeof message);
}

int connect_to(const std::string& path)
{
    sockaddr_un address{};
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || !device_socket_address(path, &address) ||
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("zyn-test-peer: connect");
        return -1;
    }
    return fd;
}

devproto::open_message open_message(std::uint32_t sequence)
{
    devproto::open_message message{};
    message.head = devproto::header{devproto::KIND_OPEN, sequence};
    message.desired_access = MODEL_DESIRED_ACCESS;
    message.share_mode = MODEL_SHARE_MODE;
    message.creation_disposition = MODEL_DISPOSITION;
    message.flags_and_attributes = MODEL_FLAGS;
    return message;
}

// Opens instance `name` at `path`; true when the driver accepted.
bool open_device(int fd, const std::string& path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    devproto::open_message message = open_message(1);
    std::snprintf(message.path, sizeof message.path, "%s%s", MODEL_DEVICE_PREFIX, name.c_str());
    devproto::open_reply reply{};
    return device_socket_send(fd, message) &&
           device_socket_receive(fd, &reply, sizeof reply) == static_cast<ssize_t>(sizeof reply) &&
           reply.accepted == 1;
}

int open_only(const std::string& path)
{
    const int fd = connect_to(path);
    return fd >= 0 && open_device(fd, path) ? 0 : 1;
}

// A read request as the tool sends it, for `length` bytes into `buffer`.
bytes read_call(std::uint32_t sequence, std::uint32_t length, std::uint32_t buffer)
{
    devproto::control_message head{};
    head.head = devproto::header{devproto::KIND_CONTROL, sequence};
    head.code = MODEL_READ_MEMORY_CODE;
    head.in_size = head.out_size = MODEL_BLOCK_SIZE;
    head.has_returned_count = 1;
    const std::uint32_t block[BLOCK_WORDS] = {0, length, buffer, 0, 0, 0};
    bytes message;
    append(&message, head);
    append(&message, block);
    return message;
}

int read_into(const std::string& path, const std::string& buffer)
{
    const int fd = connect_to(path);
    if (fd < 0 || !open_device(fd, path)) {
        return 2;
    }
    const bytes call = read_call(2, 16, static_cast<std::uint32_t>(std::stoul(buffer, nullptr, 16)));
    devproto::control_reply reply{};
    std::vector<std::uint8_t> got(devproto::MESSAGE_CAPACITY);
    if (!device_socket_send(fd, call.data(), call.size()) ||
        device_socket_receive(fd, got.data(), got.size()) < static_cast<ssize_t>(sizeof reply)) {
        return 2;
    }
    std::memcpy(&reply, got.data(), sizeof reply);
    return reply.completed == 1 ? 0 : 1;
}

int flood(const std::string& path)
{
    const int fd = connect_to(path);
    if (fd < 0 || !open_device(fd, path)) {
        return 1;
    }
    for (std::uint32_t sequence = 2;; ++sequence) {
        const bytes message = read_call(sequence, MODEL_CHUNK_LIMIT, 0x1000);
        if (send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            break;
        }
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return 1;
    }
    std::printf("flooding\n");
    std::fflush(stdout);
    pause();
    return 0;
}

struct server {
    std::string mode;
    model_faults faults{};
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(MODEL_CHUNK_LIMIT);
};

void send_bytes(int fd, const bytes& message)
{
    device_socket_send(fd, message.data(), message.size());
}

// Answers one client's calls until it goes.
void serve_client(server& self, int fd)
{
    uid_t uid = 0;
    pid_t pid = 0;
    device_socket_peer(fd, &uid, &pid);
    model_handle_state state{0};
    bool answered_twice = false;
    std::vector<std::uint8_t> message(devproto::MESSAGE_CAPACITY);
    for (;;) {
        const ssize_t got = device_socket_receive(fd, message.data(), message.size());
        if (got < static_cast<ssize_t>(sizeof(devproto::header)) ||
            got > static_cast<ssize_t>(message.size())) {
            return;
        }
        devproto::header head{};
        std::memcpy(&head, message.data(), sizeof head);
        bytes reply;
        if (head.kind == devproto::KIND_OPEN) {
            append(&reply, devproto::open_reply{
                               devproto::header{devproto::KIND_OPEN | devproto::KIND_REPLY, head.sequence}, 1});
            if (self.mode == "open-too-long") {
                reply.resize(reply.size() + 92);
            }
            send_bytes(fd, reply);
            continue;
        }
        devproto::control_message call{};
        if (head.kind != devproto::KIND_CONTROL || static_cast<std::size_t>(got) < sizeof call) {
            return;
        }
        std::memcpy(&call, message.data(), sizeof call);
        const std::uint8_t* input = message.data() + sizeof call;
        const model_answer answer = model_answer_request(
            self.faults, &state,
            model_control_request_from(call.code, call.in_size, call.out_size, input,
                                       call.has_returned_count != 0, call.has_overlapped != 0));
        bool completed = answer.completed && answer.returned_count == MODEL_BLOCK_SIZE;
        if (completed && self.mode != "claim" && answer.deliver_count > 0) {
            model_memory_copy(model_memory{nullptr, 0}, answer.deliver_address, answer.deliver_count,
                              self.data.data());
            iovec local{self.data.data(), answer.deliver_count};
            iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(answer.out_words[BLOCK_BUFFER])),
                         answer.deliver_count};
            completed = process_vm_writev(pid, &local, 1, &remote, 1, 0) ==
                        static_cast<ssize_t>(answer.deliver_count);
        }
        std::uint32_t kind = devproto::KIND_CONTROL | devproto::KIND_REPLY;
        std::uint32_t sequence = head.sequence;
        if (self.mode == "wrong-kind") {
            kind = devproto::KIND_OPEN | devproto::KIND_REPLY;
        } else if (self.mode == "other-request") {
            ++sequence;
        }
        append(&reply, devproto::control_reply{devproto::header{kind, sequence}, completed ? 1u : 0u,
                                               completed ? MODEL_BLOCK_SIZE : 0u});
        if (completed) {
            std::uint8_t block[MODEL_BLOCK_SIZE];
            model_answer_block(answer, block);
            append(&reply, block);
        }
        if (self.mode == "too-long") {
            reply.resize(reply.size() + 700);
        } else if (self.mode == "too-short") {
            reply.resize(reply.size() - 4);
        }
        send_bytes(fd, reply);
        if (self.mode == "twice" && !answered_twice) {
            answered_twice = true;
            send_bytes(fd, reply);
        }
    }
}

int serve(const std::string& mode, const std::string& path)
{
    const char* const modes[] = {"honest",        "claim", "too-long",     "too-short",
                                 "wrong-kind",    "twice", "other-request", "open-too-long"};
    bool known = false;
    for (const char* m : modes) {
        known = known || mode == m;
    }
    sockaddr_un address{};
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (!known || listener < 0 || !device_socket_address(path, &address) ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0) {
        std::fprintf(stderr, "zyn-test-peer: cannot serve %s in mode %s\n", path.c_str(), mode.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    server self{mode};
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            serve_client(self, fd);
            close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "serve") {
        return serve(args[1], args[2]);
    }
    if (args.size() == 2 && args[0] == "flood") {
        return flood(args[1]);
    }
    if (args.size() == 2 && args[0] == "open") {
        return open_only(args[1]);
    }
    if (args.size() == 3 && args[0] == "read") {
        return read_into(args[1], args[2]);
    }
    std::fprintf(stderr, "usage: zyn-test-peer serve MODE SOCKET | flood SOCKET | open SOCKET | read SOCKET BUFFER\n");
    return 2;
}
