// VirtualAlloc and VirtualFree for whole fresh regions only. The pages are
// mapped where a 32-bit address reaches them, as in a 32-bit Windows process,
// so a request block's `buffer` word can carry their address exactly.
#include <windows.h>

#include <sys/mman.h>

#include <map>
#include <mutex>

namespace {

std::mutex region_lock;
std::map<void*, std::size_t> region_sizes;

constexpr std::uintptr_t LOW_LIMIT = std::uintptr_t{1} << 32;

void* map_low(std::size_t size)
{
#if defined(MAP_32BIT)
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                       -1, 0);
#else
    void* pages = mmap(reinterpret_cast<void*>(std::uintptr_t{0x10000000}), size,
                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
    if (pages == MAP_FAILED) {
        return nullptr;
    }
    if (reinterpret_cast<std::uintptr_t>(pages) + size > LOW_LIMIT) {
        munmap(pages, size);
        return nullptr;
    }
    return pages;
}

}  // namespace

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protect)
{
    if (address != nullptr || size == 0 || allocation_type != (MEM_COMMIT | MEM_RESERVE) ||
        protect != PAGE_READWRITE) {
        return nullptr;
    }
    void* pages = map_low(size);
    if (pages != nullptr) {
        const std::lock_guard<std::mutex> guard(region_lock);
        region_sizes[pages] = size;
    }
    return pages;
}

BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD free_type)
{
    if (size != 0 || free_type != MEM_RELEASE) {
        return 0;
    }
    std::size_t mapped = 0;
    {
        const std::lock_guard<std::mutex> guard(region_lock);
        const auto region = region_sizes.find(address);
        if (region == region_sizes.end()) {
            return 0;
        }
        mapped = region->second;
        region_sizes.erase(region);
    }
    return munmap(address, mapped) == 0;
}
