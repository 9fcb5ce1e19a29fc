/*
 * Plays the driver's side of an adapter: it judges opens and read requests and works out the
 * reply, leaving the bytes themselves to be fetched separately. Raw input bytes become a request
 * of words, model_answer_request judges and numbers it and applies the configured faults, and
 * model_answer_block turns the answer back into bytes. The answer names the address and count to
 * deliver, which model_memory_copy can produce. The request counter in the caller's handle state
 * carries over from one request to the next. The log functions render the same data as text lines
 * in a caller's buffer.
 */
#include "adapter_model.h"

// Without an image, the byte is the top eight bits of a product that wraps at 32 bits: address 1
// gives 0x9e, address 2 gives 0x3c. With an image, addresses past its end read as zero.
uint8_t model_memory_byte(const model_memory& memory, uint32_t address)
{
    if (memory.image != nullptr) {
        return address < memory.image_size ? memory.image[address] : 0;
    }
    return static_cast<uint8_t>((address * 2654435761u) >> 24);
}

void model_memory_copy(const model_memory& memory, uint32_t address, uint32_t count, uint8_t* out)
{
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = model_memory_byte(memory, address + i);
    }
}

namespace {

bool is_device_path_of(const char* path, const char* instance_name)
{
    // A path shorter than the prefix stops here, since its NUL differs from the prefix character,
    // so nothing past its end is read.
    for (const char* p = MODEL_DEVICE_PREFIX; *p != '\0'; ++p, ++path) {
        if (*path != *p) {
            return false;
        }
    }
    for (; *instance_name != '\0'; ++instance_name, ++path) {
        if (*path != *instance_name) {
            return false;
        }
    }
    // Without this check a path with extra characters after the instance name would match.
    return *path == '\0';
}

// The block and sizes exactly as a caller must send them.
bool request_well_formed(const model_control_request& request)
{
    const uint32_t* words = request.in_words;
    // Summed in 64 bits: address 0xffffffff with length 1 would wrap to 0 in 32 bits and slip
    // under the memory limit.
    const uint64_t end = uint64_t{words[BLOCK_ADDRESS]} + words[BLOCK_LENGTH];
    return request.code == MODEL_READ_MEMORY_CODE && request.in_size == MODEL_BLOCK_SIZE &&
           request.out_size == MODEL_BLOCK_SIZE && request.has_returned_count &&
           !request.has_overlapped && words[BLOCK_LENGTH] >= 1 &&
           words[BLOCK_LENGTH] <= MODEL_CHUNK_LIMIT && end <= MODEL_MEMORY_SIZE &&
           words[BLOCK_BUFFER] != 0 && words[BLOCK_RESERVED1] == 0 &&
           words[BLOCK_TRANSFERRED] == 0 && words[BLOCK_RESERVED2] == 0;
}

}  // namespace

void model_fault_set(model_faults* faults, uint32_t id, uint32_t value)
{
    if (id < FAULT_ID_COUNT) {
        faults->*MODEL_FAULT_TABLE[id].field = value;
        // The bit records that a value was given, so an explicit 0 can be told from a fault never
        // set.
        faults->given |= 1u << id;
    }
}

bool model_fault_given(const model_faults& faults, uint32_t id)
{
    return id < FAULT_ID_COUNT && (faults.given & (1u << id)) != 0;
}

model_control_request model_control_request_from(uint32_t code, uint32_t in_size, uint32_t out_size,
                                                 const uint8_t* in_bytes, bool has_returned_count,
                                                 bool has_overlapped)
{
    model_control_request request{};
    request.code = code;
    request.in_size = in_size;
    request.out_size = out_size;
    request.has_returned_count = has_returned_count;
    request.has_overlapped = has_overlapped;
    // A short input leaves the remaining words zero and excess bytes are ignored; in_size keeps
    // the caller's figure, so a wrong size is still refused later.
    const uint32_t count = in_bytes == nullptr ? 0 : in_size < MODEL_BLOCK_SIZE ? in_size : MODEL_BLOCK_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        // Lowest byte first: 10 20 00 00 in hex becomes 0x2010.
        request.in_words[i / 4] |= uint32_t{in_bytes[i]} << (8 * (i % 4));
    }
    return request;
}

bool model_open_accepted(const model_open_request& request, const char* instance_name)
{
    return request.path != nullptr && is_device_path_of(request.path, instance_name) &&
           request.desired_access == MODEL_DESIRED_ACCESS && request.share_mode == MODEL_SHARE_MODE &&
           !request.has_security_attributes && request.creation_disposition == MODEL_DISPOSITION &&
           request.flags_and_attributes == MODEL_FLAGS && !request.has_template;
}

model_answer model_answer_request(const model_faults& faults, model_handle_state* handle,
                                  const model_control_request& request)
{
    // Counted before any check, so a refused request uses up a number too and shifts which later
    // one a fault hits.
    const uint32_t number = ++handle->requests;
    model_answer answer{};
    answer.vanish = number == faults.exit_after;
    if (!request_well_formed(request) || number == faults.fail_at) {
        return answer;
    }

    const uint32_t length = request.in_words[BLOCK_LENGTH];
    uint32_t deliver = length;
    // A limit of 0 means none. With length 512 and limit 100, 100 bytes are both delivered and
    // reported.
    if (faults.deliver_limit != 0 && faults.deliver_limit < deliver) {
        deliver = faults.deliver_limit;
    }
    uint32_t reported = deliver;
    // These two faults override the limit, and zero_at wins if both name the same request.
    // Over-reporting a length of 512 delivers all 512 bytes but claims 528.
    if (number == faults.zero_at) {
        deliver = 0;
        reported = 0;
    } else if (number == faults.over_report_at) {
        deliver = length;
        reported = length + 16;
    }

    answer.completed = true;
    answer.returned_count =
        model_fault_given(faults, FAULT_ID_reply_size) ? faults.reply_size : MODEL_BLOCK_SIZE;
    for (uint32_t i = 0; i < BLOCK_WORDS; ++i) {
        answer.out_words[i] = request.in_words[i];
    }
    // Must follow the copy above, which would otherwise put the request's own zero back.
    answer.out_words[BLOCK_TRANSFERRED] = reported;
    answer.deliver_address = request.in_words[BLOCK_ADDRESS];
    answer.deliver_count = deliver;
    return answer;
}

void model_answer_block(const model_answer& answer, uint8_t (&block)[MODEL_BLOCK_SIZE])
{
    for (uint32_t i = 0; i < MODEL_BLOCK_SIZE; ++i) {
        block[i] = static_cast<uint8_t>(answer.out_words[i / 4] >> (8 * (i % 4)));
    }
}

namespace {

// Appends to a line that never outgrows its capacity (NUL included).
struct line_writer {
    char* line;
    uint32_t capacity;
    uint32_t length;

    void put(char c)
    {
        // Keeps one place for the NUL: a capacity of 4 holds three characters, and the rest are
        // dropped without being counted in length.
        if (length + 1 < capacity) {
            line[length++] = c;
            line[length] = '\0';
        }
    }
    void text(const char* s)
    {
        for (; *s != '\0'; ++s) {
            put(*s);
        }
    }
    // Hexadecimal, at least `digits` of them.
    void hex(uint32_t value, int digits)
    {
        int shift = 28;
        // Skips leading zeros down to the minimum width: 0x1a3 with one digit prints 1a3, with
        // eight 000001a3, and zero still prints one 0.
        while (shift > 0 && shift >= 4 * digits && (value >> shift) == 0) {
            shift -= 4;
        }
        for (; shift >= 0; shift -= 4) {
            put("0123456789abcdef"[(value >> shift) & 0xfu]);
        }
    }
    void field(bool seen, uint32_t value, int digits)
    {
        put(' ');
        if (seen) {
            hex(value, digits);
        } else {
            put('-');
        }
    }
};

line_writer start_line(char* line, uint32_t capacity)
{
    if (capacity > 0) {
        line[0] = '\0';
    }
    return line_writer{line, capacity, 0};
}

}  // namespace

uint32_t model_log_open(char* line, uint32_t capacity, const model_open_request& request,
                        uint32_t seen, bool accepted)
{
    line_writer out = start_line(line, capacity);
    out.text("open ");
    for (const char* p = request.path != nullptr ? request.path : ""; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // Bytes outside printable ASCII become '?', so a line break in the path cannot split the
        // log line.
        out.put(c == ' ' || (c > 0x20 && c < 0x7f) ? *p : '?');
    }
    // The seen bits affect only the log: a parameter whose bit is clear shows as '-' whatever
    // value the request holds.
    out.field((seen & SEEN_ACCESS) != 0, request.desired_access, 8);
    out.field((seen & SEEN_SHARE) != 0, request.share_mode, 1);
    out.field((seen & SEEN_SECURITY) != 0, request.has_security_attributes ? 1 : 0, 1);
    out.field((seen & SEEN_DISPOSITION) != 0, request.creation_disposition, 1);
    out.field((seen & SEEN_FLAGS) != 0, request.flags_and_attributes, 1);
    out.field((seen & SEEN_TEMPLATE) != 0, request.has_template ? 1 : 0, 1);
    out.text(accepted ? " accepted" : " refused");
    return out.length;
}

uint32_t model_log_request(char* line, uint32_t capacity, const uint32_t (&words)[BLOCK_WORDS])
{
    line_writer out = start_line(line, capacity);
    out.text("request");
    for (const uint32_t word : words) {
        out.field(true, word, 8);
    }
    return out.length;
}

uint32_t model_log_vanish(char* line, uint32_t capacity)
{
    line_writer out = start_line(line, capacity);
    out.text("vanish");
    return out.length;
}
