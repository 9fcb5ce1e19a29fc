// zyn-bare-loop [--marks] NAME FILE BYTES: reads BYTES from adapter NAME from
// address 0 in requests of DUMP_CHUNK_SIZE, through the same Win32 calls as
// the tool (the device opened by the tool's own adapter_open), and writes
// them to FILE. No checks beyond the driver's answer, no console output: the
// floor against which the benchmarks measure the tool.
// With --marks it also prints and flushes one "." per request, the least a
// loop that shows its progress as the tool does can do.
//
// The same source is the host build's floor (against the simulator, through
// the stand-in calls) and the Windows build's (against the driver, under
// Wine).
#include "adapter/adapter_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const bool marks = argc == 5 && std::strcmp(argv[1], "--marks") == 0;
    if (argc != 4 && !marks) {
        std::fprintf(stderr, "usage: zyn-bare-loop [--marks] NAME FILE BYTES\n");
        return 2;
    }
    argv += marks ? 1 : 0;
    const auto total = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    std::FILE* file = std::fopen(argv[2], "wb");
    HANDLE device = adapter_open(argv[1]);
    auto* buffer = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, DUMP_CHUNK_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (file == nullptr || device == INVALID_HANDLE_VALUE || buffer == nullptr) {
        std::fprintf(stderr, "zyn-bare-loop: cannot open the file, the adapter or the buffer\n");
        return 1;
    }
    for (std::uint32_t address = 0; address < total; address += DUMP_CHUNK_SIZE) {
        adapter_read_request request{};
        request.address = address;
        request.length = total - address < DUMP_CHUNK_SIZE ? total - address : DUMP_CHUNK_SIZE;
        request.buffer = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
        DWORD returned = 0;
        if (DeviceIoControl(device, IOCTL_ADAPTER_READ_MEMORY, &request, sizeof request, &request,
                            sizeof request, &returned, nullptr) == 0 ||
            request.transferred != request.length ||
            std::fwrite(buffer, 1, request.transferred, file) != request.transferred) {
            std::fprintf(stderr, "zyn-bare-loop: request at 0x%08x failed\n", address);
            return 1;
        }
        if (marks) {
            std::fputs(".", stdout);
            std::fflush(stdout);
        }
    }
    adapter_close(device);
    VirtualFree(buffer, 0, MEM_RELEASE);
    return std::fclose(file) == 0 ? 0 : 1;
}
