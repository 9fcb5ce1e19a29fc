// What the Win32 stand-in and a simulated adapter's driver say to each other
// over a Unix-domain SOCK_SEQPACKET socket: one message per call, one reply
// each. Every message starts with a header; a reply carries its request's
// kind with KIND_REPLY added and its request's sequence number, and a reply
// of any other size, kind or number fails the call.
//
// The stand-in is a plain METHOD_BUFFERED forwarder: it sends a control call's
// code, both sizes and its input bytes, and hands back the driver's output
// bytes and returned count. The driver puts any data into the caller's memory
// itself; nothing of a driver's own structures is known to this wire.
#ifndef ZYN_STANDIN_DEVICE_PROTOCOL_H
#define ZYN_STANDIN_DEVICE_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace devproto {

constexpr std::uint32_t KIND_OPEN = 1;
constexpr std::uint32_t KIND_CONTROL = 2;
constexpr std::uint32_t KIND_REPLY = 0x100;  // added to the request's kind

constexpr std::size_t PATH_CAPACITY = 260;
// Input bytes a control call carries, and output bytes a reply carries, at most.
constexpr std::size_t TRANSFER_CAPACITY = 4096;

// The simulated driver takes the calls of a client that leaves more replies
// than this unread as misuse, and ends its connection.
constexpr std::size_t UNREAD_REPLY_LIMIT = 16;

struct header {
    std::uint32_t kind;
    std::uint32_t sequence;  // of the handle's requests, from 1; a reply repeats its request's
};

// CreateFileA's parameters, forwarded as the caller gave them.
struct open_message {
    header head;
    std::uint32_t desired_access;
    std::uint32_t share_mode;
    std::uint32_t has_security_attributes;
    std::uint32_t creation_disposition;
    std::uint32_t flags_and_attributes;
    std::uint32_t has_template;
    char path[PATH_CAPACITY];  // NUL-terminated
};

struct open_reply {
    header head;
    std::uint32_t accepted;  // 1 or 0
};

// DeviceIoControl's parameters; `in_size` input bytes follow.
struct control_message {
    header head;
    std::uint32_t code;
    std::uint32_t in_size;
    std::uint32_t out_size;
    std::uint32_t has_returned_count;
    std::uint32_t has_overlapped;
};

// The driver's answer; when completed, `returned_count` output bytes follow
// (never more than the call's out_size).
struct control_reply {
    header head;
    std::uint32_t completed;  // 1 or 0
    std::uint32_t returned_count;
};

constexpr std::size_t WORD = sizeof(std::uint32_t);
static_assert(sizeof(header) == 2 * WORD, "header is two words");
static_assert(offsetof(open_message, desired_access) == sizeof(header), "open_message layout");
static_assert(sizeof(open_message) == sizeof(header) + 6 * WORD + PATH_CAPACITY,
              "open_message has no padding");
static_assert(sizeof(open_reply) == sizeof(header) + WORD, "open_reply has no padding");
static_assert(offsetof(control_message, code) == sizeof(header), "control_message layout");
static_assert(sizeof(control_message) == sizeof(header) + 5 * WORD, "control_message has no padding");
static_assert(sizeof(control_reply) == sizeof(header) + 2 * WORD, "control_reply has no padding");

// The largest message either side sends; a receive buffer one byte larger
// shows any longer message as too long.
constexpr std::size_t MESSAGE_CAPACITY = sizeof(open_message) > sizeof(control_message) + TRANSFER_CAPACITY
                                             ? sizeof(open_message)
                                             : sizeof(control_message) + TRANSFER_CAPACITY;

}  // namespace devproto

#endif
