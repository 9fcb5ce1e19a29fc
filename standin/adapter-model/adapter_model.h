// The simulated Zyn adapter: its memory, the driver's checks of what a caller
// sends, and the answer to each read request, with a schedule of faults.
//
// Plain freestanding code (fixed-width integers only: no allocation, no
// library calls), so that every host of the simulation answers alike: the
// user-mode simulator on Linux and the kernel-mode driver under Wine.
#ifndef ZYN_ADAPTER_MODEL_H
#define ZYN_ADAPTER_MODEL_H

#include <stdint.h>

constexpr uint32_t MODEL_MEMORY_SIZE = 16u << 20;
constexpr uint32_t MODEL_CHUNK_LIMIT = 0x2000;
constexpr uint32_t MODEL_READ_MEMORY_CODE = 0x90022000u;
constexpr uint32_t MODEL_BLOCK_SIZE = 24;

// What the driver accepts at open time, as the caller passes it to CreateFileA.
constexpr uint32_t MODEL_DESIRED_ACCESS = 0xC0000000u;  // GENERIC_READ | GENERIC_WRITE
constexpr uint32_t MODEL_SHARE_MODE = 3;                // FILE_SHARE_READ | FILE_SHARE_WRITE
constexpr uint32_t MODEL_DISPOSITION = 2;               // CREATE_ALWAYS
constexpr uint32_t MODEL_FLAGS = 0x80;                  // FILE_ATTRIBUTE_NORMAL

// Word indexes of the 24-byte request block.
enum model_block_word : uint32_t {
    BLOCK_ADDRESS = 0,
    BLOCK_LENGTH = 1,
    BLOCK_BUFFER = 2,
    BLOCK_RESERVED1 = 3,
    BLOCK_TRANSFERRED = 4,
    BLOCK_RESERVED2 = 5,
    BLOCK_WORDS = 6
};
static_assert(BLOCK_WORDS * sizeof(uint32_t) == MODEL_BLOCK_SIZE, "block is six words");

// Adapter memory: an image's bytes where one is loaded (zero past its end),
// the built-in pattern otherwise.
struct model_memory {
    const uint8_t* image;  // nullptr for the pattern
    uint32_t image_size;
};

uint8_t model_memory_byte(const model_memory& memory, uint32_t address);
void model_memory_copy(const model_memory& memory, uint32_t address, uint32_t count, uint8_t* out);

// Faults, each keyed to a request number (from 1) of one open handle; 0 is off.
struct model_faults {
    uint32_t fail_at;         // this request fails
    uint32_t deliver_limit;   // every request delivers at most this many bytes
    uint32_t reply_size;      // answers report this returned byte count
    bool has_reply_size;      //   (instead of 24)
    uint32_t zero_at;         // this request completes with transferred = 0
    uint32_t over_report_at;  // this request reports transferred = length + 16
    uint32_t exit_after;      // the driver vanishes after answering this request
};

// The open parameters a caller gave, as the platform hands them on.
struct model_open_request {
    const char* path;  // as given to CreateFileA
    uint32_t desired_access;
    uint32_t share_mode;
    bool has_security_attributes;
    uint32_t creation_disposition;
    uint32_t flags_and_attributes;
    bool has_template;
};

// True when `request` opens instance `instance_name` exactly as the driver
// expects: "\\.\NAME" and the fixed open parameters.
bool model_open_accepted(const model_open_request& request, const char* instance_name);

// One device control call as the driver receives it.
struct model_control_request {
    uint32_t code;
    uint32_t in_size;
    uint32_t out_size;
    uint32_t in_words[BLOCK_WORDS];  // the first 24 input bytes, zero-padded
    bool has_returned_count;         // the caller gave a place for the count
    bool has_overlapped;
};

struct model_answer {
    bool completed;            // false: the call fails
    uint32_t returned_count;   // bytes the call reports as returned
    uint32_t out_words[BLOCK_WORDS];
    uint32_t deliver_address;  // adapter bytes to place in the caller's buffer
    uint32_t deliver_count;
    bool vanish;               // the driver goes away after this answer
};

// Per open handle.
struct model_handle_state {
    uint32_t requests;  // requests seen so far
};

model_answer model_answer_request(const model_faults& faults, model_handle_state* handle,
                                  const model_control_request& request);

#endif
