// What the Win32 stand-in and the simulated adapter say to each other over a
// Unix-domain SOCK_SEQPACKET socket: one message per call, one reply each.
#ifndef ZYN_STANDIN_DEVICE_PROTOCOL_H
#define ZYN_STANDIN_DEVICE_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace devproto {

constexpr std::uint32_t KIND_OPEN = 1;
constexpr std::uint32_t KIND_CONTROL = 2;
constexpr std::size_t PATH_CAPACITY = 260;
constexpr std::size_t BLOCK_BYTES = 24;
constexpr std::size_t DATA_CAPACITY = 0x2000;

// CreateFileA's parameters, forwarded as the caller gave them.
struct open_message {
    std::uint32_t kind;
    std::uint32_t desired_access;
    std::uint32_t share_mode;
    std::uint32_t has_security_attributes;
    std::uint32_t creation_disposition;
    std::uint32_t flags_and_attributes;
    std::uint32_t has_template;
    char path[PATH_CAPACITY];  // NUL-terminated
};

struct open_reply {
    std::uint32_t accepted;
};

// DeviceIoControl's parameters; the first 24 input bytes travel, zero-padded.
struct control_message {
    std::uint32_t kind;
    std::uint32_t code;
    std::uint32_t in_size;
    std::uint32_t out_size;
    std::uint32_t has_returned_count;
    std::uint32_t has_overlapped;
    std::uint8_t in_block[BLOCK_BYTES];
};

// The driver's answer: the result, the returned count, the output block and
// the bytes meant for the caller's data buffer.
struct control_reply {
    std::uint32_t completed;
    std::uint32_t returned_count;
    std::uint8_t out_block[BLOCK_BYTES];
    std::uint32_t data_size;
    std::uint8_t data[DATA_CAPACITY];
};

static_assert(sizeof(open_message) == 7 * sizeof(std::uint32_t) + PATH_CAPACITY,
              "open_message has no padding");
static_assert(sizeof(control_message) == 6 * sizeof(std::uint32_t) + BLOCK_BYTES,
              "control_message has no padding");
static_assert(offsetof(control_reply, data) == 3 * sizeof(std::uint32_t) + BLOCK_BYTES,
              "control_reply layout");

}  // namespace devproto

#endif
