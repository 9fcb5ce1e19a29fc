// The data buffer comes from the page allocator: on a 32-bit process any
// address fits the request block's `buffer` word, and where addresses are
// wider the platform layer hands out pages that the word still reaches.
#include "adapter/adapter_device.h"

unsigned char* adapter_buffer_alloc()
{
    return static_cast<unsigned char*>(
        VirtualAlloc(nullptr, DUMP_CHUNK_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void adapter_buffer_free(unsigned char* buffer)
{
    if (buffer != nullptr) {
        VirtualFree(buffer, 0, MEM_RELEASE);
    }
}
