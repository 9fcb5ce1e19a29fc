#include "adapter_model.h"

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
    const char prefix[] = "\\\\.\\";
    for (const char* p = prefix; *p != '\0'; ++p, ++path) {
        if (*path != *p) {
            return false;
        }
    }
    for (; *instance_name != '\0'; ++instance_name, ++path) {
        if (*path != *instance_name) {
            return false;
        }
    }
    return *path == '\0';
}

// The block and sizes exactly as a caller must send them.
bool request_well_formed(const model_control_request& request)
{
    const uint32_t* words = request.in_words;
    const uint64_t end = uint64_t{words[BLOCK_ADDRESS]} + words[BLOCK_LENGTH];
    return request.code == MODEL_READ_MEMORY_CODE && request.in_size == MODEL_BLOCK_SIZE &&
           request.out_size == MODEL_BLOCK_SIZE && request.has_returned_count &&
           !request.has_overlapped && words[BLOCK_LENGTH] >= 1 &&
           words[BLOCK_LENGTH] <= MODEL_CHUNK_LIMIT && end <= MODEL_MEMORY_SIZE &&
           words[BLOCK_BUFFER] != 0 && words[BLOCK_RESERVED1] == 0 &&
           words[BLOCK_TRANSFERRED] == 0 && words[BLOCK_RESERVED2] == 0;
}

}  // namespace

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
    const uint32_t number = ++handle->requests;
    model_answer answer{};
    answer.vanish = number == faults.exit_after;
    if (!request_well_formed(request) || number == faults.fail_at) {
        return answer;
    }

    const uint32_t length = request.in_words[BLOCK_LENGTH];
    uint32_t deliver = length;
    if (faults.deliver_limit != 0 && faults.deliver_limit < deliver) {
        deliver = faults.deliver_limit;
    }
    uint32_t reported = deliver;
    if (number == faults.zero_at) {
        deliver = 0;
        reported = 0;
    } else if (number == faults.over_report_at) {
        deliver = length;
        reported = length + 16;
    }

    answer.completed = true;
    answer.returned_count = faults.has_reply_size ? faults.reply_size : MODEL_BLOCK_SIZE;
    for (uint32_t i = 0; i < BLOCK_WORDS; ++i) {
        answer.out_words[i] = request.in_words[i];
    }
    answer.out_words[BLOCK_TRANSFERRED] = reported;
    answer.deliver_address = request.in_words[BLOCK_ADDRESS];
    answer.deliver_count = deliver;
    return answer;
}
