// zyn-width-probe NAME: one read request to adapter NAME from a process of
// either width, for the driver's test that only a 32-bit caller's `buffer`
// word is taken as an address. Built for i386 and for x86-64.
//
// Opens \\.\NAME with the tool's own adapter_open, places an 8 KB buffer
// below 4 GB (where the word can name it exactly, in a 64-bit process too),
// asks for the 8192 bytes at address 0 and prints one line: "answered N bytes" (status 0) when
// the call succeeded with a 24-byte block, "refused" (status 1) when it
// failed.
#include "adapter/adapter_device.h"

#include <cstdint>
#include <cstdio>

namespace {

// The first free 8 KB below 4 GB from 256 MB on, or nullptr.
void* buffer_below_4gb()
{
    for (std::uintptr_t at = 0x10000000u; at < 0xFFFF0000u; at += 0x10000u) {
        void* buffer = VirtualAlloc(reinterpret_cast<void*>(at), DUMP_CHUNK_SIZE,
                                    MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (buffer != nullptr) {
            return buffer;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zyn-width-probe NAME\n");
        return 2;
    }
    const HANDLE device = adapter_open(argv[1]);
    void* buffer = buffer_below_4gb();
    if (device == INVALID_HANDLE_VALUE || buffer == nullptr) {
        std::fprintf(stderr, "zyn-width-probe: cannot open the adapter or place the buffer\n");
        return 2;
    }
    adapter_read_request request{};
    request.length = DUMP_CHUNK_SIZE;
    request.buffer = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
    DWORD returned = 0;
    const BOOL answered = DeviceIoControl(device, IOCTL_ADAPTER_READ_MEMORY, &request,
                                          sizeof request, &request, sizeof request, &returned,
                                          nullptr);
    adapter_close(device);
    VirtualFree(buffer, 0, MEM_RELEASE);
    if (answered == 0 || returned != sizeof request) {
        std::printf("refused\n");
        return 1;
    }
    std::printf("answered %u bytes\n", static_cast<unsigned>(request.transferred));
    return 0;
}
