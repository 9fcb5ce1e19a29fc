// CreateFileA, DeviceIoControl and CloseHandle for device paths "\\.\NAME":
// each handle is a connection to the simulated adapter instance NAME. Playing
// the kernel's part, this file forwards calls to that driver and its answers
// back, as the I/O manager does for METHOD_BUFFERED codes; it knows nothing
// of any driver's request structures (see standin/win32/README.md).
#include <windows.h>

#include "device_dir.h"
#include "device_protocol.h"
#include "device_socket.h"
#include "model_constants.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

HANDLE handle_from_socket(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd) + 1);
}

int socket_from_handle(HANDLE handle)
{
    const auto value = reinterpret_cast<std::intptr_t>(handle);
    return (value <= 0 || value > INT32_MAX) ? -1 : static_cast<int>(value - 1);
}

// The last sequence number used on each open connection.
std::mutex sequence_lock;
std::map<int, std::uint32_t> sequences;

std::uint32_t next_sequence(int fd)
{
    const std::lock_guard<std::mutex> guard(sequence_lock);
    return ++sequences[fd];
}

// Where Yama restricts access to a process's memory to its ancestors, the
// driver may write into this one only once it is allowed to by name: false
// when it cannot be, as for a driver outside this process's pid namespace
// (pid 0), which has no name here.
bool allow_driver_writes(pid_t driver)
{
    std::ifstream scope_file("/proc/sys/kernel/yama/ptrace_scope");
    int scope = 0;
    if (!(scope_file >> scope) || scope != 1) {
        return true;
    }
    return driver > 0 && prctl(PR_SET_PTRACER, static_cast<unsigned long>(driver), 0, 0, 0) == 0;
}

// Connects to instance `name`, served by a process of this user only: the
// folder is checked by path first, and the process that answers is checked
// by what the kernel says of it, so that neither a planted socket nor a
// swapped folder lets another user's process pose as the device.
int connect_instance(const std::string& name)
{
    const std::string dir = device_dir_path();
    if (!device_name_is_plain(name) || !device_dir_is_private(dir)) {
        return -1;
    }
    sockaddr_un address{};
    if (!device_socket_address(dir + "/" + name, &address)) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    uid_t peer_uid = 0;
    pid_t peer_pid = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !device_socket_peer(fd, &peer_uid, &peer_pid) || peer_uid != geteuid() ||
        !allow_driver_writes(peer_pid)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Receives the reply to request `sequence` of kind `kind`. Its size must lie
// between `least` and `most` bytes: anything longer, shorter, of another kind
// or for another request, or no reply at all, fails.
bool receive_reply(int fd, std::uint32_t kind, std::uint32_t sequence, std::vector<std::uint8_t>* reply,
                   std::size_t least, std::size_t most)
{
    reply->resize(most + 1);
    const ssize_t got = device_socket_receive(fd, reply->data(), reply->size());
    if (got < static_cast<ssize_t>(least) || got > static_cast<ssize_t>(most)) {
        return false;
    }
    reply->resize(static_cast<std::size_t>(got));
    devproto::header head{};
    std::memcpy(&head, reply->data(), sizeof head);
    return head.kind == (kind | devproto::KIND_REPLY) && head.sequence == sequence;
}

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                          LPSECURITY_ATTRIBUTES security_attributes, DWORD creation_disposition,
                          DWORD flags_and_attributes, HANDLE template_file)
{
    // Only the device namespace is served here.
    if (file_name == nullptr ||
        std::strncmp(file_name, MODEL_DEVICE_PREFIX, MODEL_DEVICE_PREFIX_LENGTH) != 0 ||
        std::strlen(file_name) >= devproto::PATH_CAPACITY) {
        return INVALID_HANDLE_VALUE;
    }
    const int fd = connect_instance(file_name + MODEL_DEVICE_PREFIX_LENGTH);
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }

    devproto::open_message message{};
    message.head = devproto::header{devproto::KIND_OPEN, next_sequence(fd)};
    message.desired_access = desired_access;
    message.share_mode = share_mode;
    message.has_security_attributes = security_attributes != nullptr;
    message.creation_disposition = creation_disposition;
    message.flags_and_attributes = flags_and_attributes;
    message.has_template = template_file != nullptr;
    // The length was checked against PATH_CAPACITY above.
    std::memcpy(message.path, file_name, std::strlen(file_name) + 1);

    std::vector<std::uint8_t> reply;
    devproto::open_reply answer{};
    const bool answered = device_socket_send(fd, message) &&
                          receive_reply(fd, devproto::KIND_OPEN, message.head.sequence, &reply,
                                        sizeof answer, sizeof answer);
    if (answered) {
        std::memcpy(&answer, reply.data(), sizeof answer);
    }
    if (!answered || answer.accepted != 1) {
        CloseHandle(handle_from_socket(fd));
        return INVALID_HANDLE_VALUE;
    }
    return handle_from_socket(fd);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD control_code, LPVOID in_buffer, DWORD in_size,
                            LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                            LPOVERLAPPED overlapped)
{
    const int fd = socket_from_handle(device);
    // A buffer size without a buffer is the caller's error, as is more input
    // than one message carries.
    if (fd < 0 || in_size > devproto::TRANSFER_CAPACITY || (in_size > 0 && in_buffer == nullptr) ||
        (out_size > 0 && out_buffer == nullptr)) {
        return 0;
    }
    devproto::control_message message{};
    message.head = devproto::header{devproto::KIND_CONTROL, next_sequence(fd)};
    message.code = control_code;
    message.in_size = in_size;
    message.out_size = out_size;
    message.has_returned_count = bytes_returned != nullptr;
    message.has_overlapped = overlapped != nullptr;
    std::vector<std::uint8_t> bytes(sizeof message + in_size);
    std::memcpy(bytes.data(), &message, sizeof message);
    if (in_size > 0) {
        std::memcpy(bytes.data() + sizeof message, in_buffer, in_size);
    }

    // The reply's output bytes are the driver's returned count, no more than
    // the caller's output buffer holds.
    const std::size_t most_out = out_size < devproto::TRANSFER_CAPACITY ? out_size : devproto::TRANSFER_CAPACITY;
    std::vector<std::uint8_t> reply;
    devproto::control_reply answer{};
    if (!device_socket_send(fd, bytes.data(), bytes.size()) ||
        !receive_reply(fd, devproto::KIND_CONTROL, message.head.sequence, &reply, sizeof answer,
                       sizeof answer + most_out)) {
        return 0;
    }
    std::memcpy(&answer, reply.data(), sizeof answer);
    const std::size_t out_bytes = reply.size() - sizeof answer;
    if (answer.completed != 1 || answer.returned_count != out_bytes) {
        return 0;
    }
    if (out_bytes > 0) {
        std::memcpy(out_buffer, reply.data() + sizeof answer, out_bytes);
    }
    if (bytes_returned != nullptr) {
        *bytes_returned = answer.returned_count;
    }
    return 1;
}

BOOL WINAPI CloseHandle(HANDLE object)
{
    const int fd = socket_from_handle(object);
    if (fd < 0) {
        return 0;
    }
    {
        const std::lock_guard<std::mutex> guard(sequence_lock);
        sequences.erase(fd);
    }
    return close(fd) == 0;
}
