#include "adapter/adapter_device.h"

#include <cstdio>
#include <cstring>

namespace {

// Builds "\\.\NAME" into `path`. Refuses a name that would not fit, and one
// holding a path separator or a drive colon: the result would then name a
// file, and opening it with CREATE_ALWAYS would empty that file.
bool build_device_path(const char* adapter_name, char (&path)[DEVICE_PATH_CAPACITY])
{
    if (adapter_name == nullptr || std::strpbrk(adapter_name, "\\/:") != nullptr) {
        return false;
    }
    const int written = std::snprintf(path, sizeof path, "%s%s", ADAPTER_DEVICE_PREFIX, adapter_name);
    return written > 0 && static_cast<std::size_t>(written) < sizeof path;
}

// The `buffer` word is 32 bits wide; an address it cannot carry exactly is
// never sent in truncated form.
bool buffer_word_for(const unsigned char* buffer, std::uint32_t* word)
{
    const auto address = reinterpret_cast<std::uintptr_t>(buffer);
    if (address == 0 || address > UINT32_MAX) {
        return false;
    }
    *word = static_cast<std::uint32_t>(address);
    return true;
}

}  // namespace

HANDLE adapter_open(const char* adapter_name)
{
    char path[DEVICE_PATH_CAPACITY];
    if (!build_device_path(adapter_name, path)) {
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(path, ADAPTER_OPEN_ACCESS, ADAPTER_OPEN_SHARE_MODE, nullptr,
                       ADAPTER_OPEN_DISPOSITION, ADAPTER_OPEN_FLAGS, nullptr);
}

bool adapter_read(HANDLE adapter, std::uint32_t address, std::uint32_t length,
                  unsigned char* buffer, std::uint32_t* transferred)
{
    if (length == 0 || length > DUMP_CHUNK_SIZE) {
        return false;
    }
    adapter_read_request request;
    std::memset(&request, 0, sizeof request);  // reserved1, transferred and reserved2 stay 0
    if (!buffer_word_for(buffer, &request.buffer)) {
        return false;
    }
    request.address = address;
    request.length = length;

    DWORD returned = 0;
    const BOOL completed = DeviceIoControl(adapter, IOCTL_ADAPTER_READ_MEMORY, &request, sizeof request,
                                           &request, sizeof request, &returned, nullptr);
    // A driver that claims more than was asked for has broken the contract;
    // its count cannot be trusted, so the read fails rather than let bytes
    // past `length` reach the caller.
    if (!completed || returned != sizeof request || request.transferred == 0 ||
        request.transferred > length) {
        return false;
    }
    *transferred = request.transferred;
    return true;
}

void adapter_close(HANDLE adapter)
{
    if (adapter != INVALID_HANDLE_VALUE) {
        CloseHandle(adapter);
    }
}
