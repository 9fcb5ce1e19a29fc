// The stand-ins' facts of the device against the tool's own: a drift between
// them fails the build here, naming the fact. Compile-time only, so that the
// Windows build checks them against the platform's own headers too.
#include "adapter/adapter_device.h"
#include "adapter_model.h"

#include <cstddef>

namespace {

constexpr bool same_text(const char* a, const char* b)
{
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// The model reads the block as six words, index i at byte offset 4 * i.
constexpr bool word_at(model_block_word word, std::size_t offset)
{
    return std::size_t{word} * sizeof(uint32_t) == offset;
}

}  // namespace

// Each names the fact that drifted, on both sides.
#define TIE_CONSTANT(fact, model, tool) \
    static_assert((model) == (tool), fact ": the stand-ins' " #model " differs from the tool's " #tool)
#define TIE_BLOCK_WORD(word, field)                                       \
    static_assert(word_at(word, offsetof(adapter_read_request, field)), \
                  "block: the stand-ins' " #word " is not the tool's " #field " word")

TIE_CONSTANT("chunk size", MODEL_CHUNK_LIMIT, DUMP_CHUNK_SIZE);
TIE_CONSTANT("block size", MODEL_BLOCK_SIZE, sizeof(adapter_read_request));
TIE_CONSTANT("control code", MODEL_READ_MEMORY_CODE, IOCTL_ADAPTER_READ_MEMORY);
static_assert(same_text(MODEL_DEVICE_PREFIX, ADAPTER_DEVICE_PREFIX),
              "device prefix: the stand-ins' MODEL_DEVICE_PREFIX differs from the tool's "
              "ADAPTER_DEVICE_PREFIX");

TIE_CONSTANT("open", MODEL_DESIRED_ACCESS, ADAPTER_OPEN_ACCESS);
TIE_CONSTANT("open", MODEL_SHARE_MODE, ADAPTER_OPEN_SHARE_MODE);
TIE_CONSTANT("open", MODEL_DISPOSITION, ADAPTER_OPEN_DISPOSITION);
TIE_CONSTANT("open", MODEL_FLAGS, ADAPTER_OPEN_FLAGS);

TIE_BLOCK_WORD(BLOCK_ADDRESS, address);
TIE_BLOCK_WORD(BLOCK_LENGTH, length);
TIE_BLOCK_WORD(BLOCK_BUFFER, buffer);
TIE_BLOCK_WORD(BLOCK_RESERVED1, reserved1);
TIE_BLOCK_WORD(BLOCK_TRANSFERRED, transferred);
TIE_BLOCK_WORD(BLOCK_RESERVED2, reserved2);
static_assert(word_at(BLOCK_WORDS, sizeof(adapter_read_request)),
              "block: the stand-ins' BLOCK_WORDS does not cover the tool's adapter_read_request");
