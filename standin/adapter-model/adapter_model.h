// The simulated Zyn adapter: its memory, the driver's checks of what a caller
// sends, and the answer to each read request, with a schedule of faults.
//
// Plain freestanding code (fixed-width integers only: no allocation, no
// library calls), so that every host of the simulation answers alike: the
// user-mode simulator on Linux and the kernel-mode driver under Wine.
#ifndef ZYN_ADAPTER_MODEL_H
#define ZYN_ADAPTER_MODEL_H

#include <stdint.h>

#include "model_constants.h"

constexpr uint32_t MODEL_MEMORY_SIZE = 16u << 20;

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

// The faults' values, one field per entry of model_faults.def, which says
// what each one does. Request numbers count from 1 on one open handle. A
// fault at 0 is off, except reply_size, which holds once given, even as 0.
struct model_faults {
    uint32_t fail_at;         // a request number
    uint32_t deliver_limit;   // bytes
    uint32_t reply_size;      // bytes
    uint32_t zero_at;         // a request number
    uint32_t over_report_at;  // a request number
    uint32_t exit_after;      // a request number
    uint32_t given;           // bit (1 << FAULT_ID_field) for each fault set
};

// The one table of faults (model_faults.def): how each host names a fault,
// and the field it sets.
enum model_fault_id : uint32_t {
#define MODEL_FAULT(option, value_name, field, help) FAULT_ID_##field,
#include "model_faults.def"
#undef MODEL_FAULT
    FAULT_ID_COUNT
};

struct model_fault_entry {
    const char* option;      // zyn-adapter-sim's option, "--fail-at"
    const char* value_name;  // zynsim.sys's registry value, "FailAt"
    const char* help;
    uint32_t model_faults::*field;
};

inline constexpr model_fault_entry MODEL_FAULT_TABLE[FAULT_ID_COUNT] = {
#define MODEL_FAULT(option, value_name, field, help) {option, value_name, help, &model_faults::field},
#include "model_faults.def"
#undef MODEL_FAULT
};

// Sets fault `id` (an index of MODEL_FAULT_TABLE) to `value`.
void model_fault_set(model_faults* faults, uint32_t id, uint32_t value);
bool model_fault_given(const model_faults& faults, uint32_t id);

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

// The request from what a host's transport carries: the code, both sizes,
// the input bytes (`in_size` of them at `in_bytes`, or none when nullptr)
// and whether the caller gave a returned-count place and an overlapped block.
model_control_request model_control_request_from(uint32_t code, uint32_t in_size, uint32_t out_size,
                                                 const uint8_t* in_bytes, bool has_returned_count,
                                                 bool has_overlapped);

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

// The answer's block as the little-endian bytes that go back to the caller.
void model_answer_block(const model_answer& answer, uint8_t (&block)[MODEL_BLOCK_SIZE]);

// ----- the log both hosts write ---------------------------------------------
//
// One line per event, in these forms (parse_driver_log in tests/harness/cases.py reads them):
//   open PATH ACCESS SHARE SECURITY DISPOSITION FLAGS TEMPLATE accepted|refused
//       numbers in hex (ACCESS as eight digits), SECURITY and TEMPLATE 0 or 1,
//       "-" for a parameter the host did not see; in PATH every character
//       below 0x21 other than the space, and every one above 0x7e, shows as '?'
//   request W0 W1 W2 W3 W4 W5     the request block as it arrived, eight hex digits a word
//   vanish                        the driver has gone away
// The functions write the line without its line end, NUL-terminated, cut to
// `capacity`, and give its length.

constexpr uint32_t MODEL_LOG_LINE_CAPACITY = 512;

// Which open parameters the host saw (the path always).
enum model_open_seen : uint32_t {
    SEEN_ACCESS = 1u << 0,
    SEEN_SHARE = 1u << 1,
    SEEN_SECURITY = 1u << 2,
    SEEN_DISPOSITION = 1u << 3,
    SEEN_FLAGS = 1u << 4,
    SEEN_TEMPLATE = 1u << 5,
    SEEN_ALL = (1u << 6) - 1
};

uint32_t model_log_open(char* line, uint32_t capacity, const model_open_request& request,
                        uint32_t seen, bool accepted);
uint32_t model_log_request(char* line, uint32_t capacity, const uint32_t (&words)[BLOCK_WORDS]);
uint32_t model_log_vanish(char* line, uint32_t capacity);

#endif
