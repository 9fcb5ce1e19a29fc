// CreateFileA, DeviceIoControl and CloseHandle for device paths "\\.\NAME":
// each handle is a connection to the simulated adapter instance NAME, and
// this file plays the kernel's part between the caller and that driver.
#include <windows.h>

#include "device_dir.h"
#include "device_protocol.h"
#include "device_socket.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

const char DEVICE_PREFIX[] = "\\\\.\\";

HANDLE handle_from_socket(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd) + 1);
}

int socket_from_handle(HANDLE handle)
{
    const auto value = reinterpret_cast<std::intptr_t>(handle);
    return (value <= 0 || value > INT32_MAX) ? -1 : static_cast<int>(value - 1);
}

int connect_instance(const std::string& name)
{
    const std::string dir = device_dir_path();
    if (!device_name_is_plain(name) || !device_dir_is_private(dir)) {
        return -1;
    }
    const std::string path = dir + "/" + name;
    sockaddr_un address{};
    if (!device_socket_address(path, &address)) {
        return -1;
    }

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A reply of the wrong size, or none because the driver went away, is a failure.
template <typename Reply>
bool receive_reply(int fd, Reply* reply)
{
    ssize_t got = 0;
    do {
        got = recv(fd, reply, sizeof *reply, 0);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof *reply);
}

// The kernel's copy into the caller's buffer. Going through the process's own
// memory interface turns a bad address into an error instead of a crash, as
// a kernel's probe of a user buffer would.
bool copy_to_caller(std::uint32_t address, const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return true;
    }
    iovec local{const_cast<std::uint8_t*>(data), size};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
    return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

std::uint32_t block_word(const std::uint8_t* block, std::size_t index)
{
    std::uint32_t word = 0;
    std::memcpy(&word, block + index * 4, sizeof word);
    return word;
}

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                          LPSECURITY_ATTRIBUTES security_attributes, DWORD creation_disposition,
                          DWORD flags_and_attributes, HANDLE template_file)
{
    // Only the device namespace is served here.
    const std::size_t prefix_length = sizeof DEVICE_PREFIX - 1;
    if (file_name == nullptr || std::strncmp(file_name, DEVICE_PREFIX, prefix_length) != 0 ||
        std::strlen(file_name) >= devproto::PATH_CAPACITY) {
        return INVALID_HANDLE_VALUE;
    }
    const int fd = connect_instance(file_name + prefix_length);
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }

    devproto::open_message message{};
    message.kind = devproto::KIND_OPEN;
    message.desired_access = desired_access;
    message.share_mode = share_mode;
    message.has_security_attributes = security_attributes != nullptr;
    message.creation_disposition = creation_disposition;
    message.flags_and_attributes = flags_and_attributes;
    message.has_template = template_file != nullptr;
    // The length was checked against PATH_CAPACITY above.
    std::memcpy(message.path, file_name, std::strlen(file_name) + 1);

    devproto::open_reply reply{};
    if (!device_socket_send(fd, message) || !receive_reply(fd, &reply) || reply.accepted != 1) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    return handle_from_socket(fd);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD control_code, LPVOID in_buffer, DWORD in_size,
                            LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                            LPOVERLAPPED overlapped)
{
    const int fd = socket_from_handle(device);
    if (fd < 0) {
        return 0;
    }
    devproto::control_message message{};
    message.kind = devproto::KIND_CONTROL;
    message.code = control_code;
    message.in_size = in_size;
    message.out_size = out_size;
    message.has_returned_count = bytes_returned != nullptr;
    message.has_overlapped = overlapped != nullptr;
    if (in_buffer != nullptr) {
        std::memcpy(message.in_block, in_buffer,
                    in_size < devproto::BLOCK_BYTES ? in_size : devproto::BLOCK_BYTES);
    }

    // Large enough that it does not belong on the stack.
    static devproto::control_reply reply;
    if (!device_socket_send(fd, message) || !receive_reply(fd, &reply) || reply.completed != 1) {
        return 0;
    }

    // The driver's bytes go to the buffer named in the block the caller sent,
    // never more than that block's length.
    const std::uint32_t length = block_word(message.in_block, 1);
    std::size_t data_size = reply.data_size;
    if (data_size > length) {
        data_size = length;
    }
    if (data_size > sizeof reply.data ||
        !copy_to_caller(block_word(message.in_block, 2), reply.data, data_size)) {
        return 0;
    }
    if (out_buffer != nullptr) {
        std::memcpy(out_buffer, reply.out_block,
                    out_size < devproto::BLOCK_BYTES ? out_size : devproto::BLOCK_BYTES);
    }
    if (bytes_returned != nullptr) {
        *bytes_returned = reply.returned_count;
    }
    return 1;
}

BOOL WINAPI CloseHandle(HANDLE object)
{
    const int fd = socket_from_handle(object);
    return fd >= 0 && close(fd) == 0;
}
