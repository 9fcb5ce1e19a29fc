// zynxfer.dll: cross-process copy and logging for zynsim.sys under Wine.
#define ZYNXFER_BUILD
#include "zynxfer.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace {

// INVALID_HANDLE_VALUE means no log is open. CreateFileW returns the same value on failure, so a
// log that cannot be opened just leaves ZxLog silent.
HANDLE log_file = INVALID_HANDLE_VALUE;

}  // namespace

uint32_t ZxWriteProcess(void* process_id, uintptr_t target, const void* source, uint32_t length)
{
    // A process id is a handle-sized value whose meaning fits 32 bits, the
    // width OpenProcess takes it in.
    const auto pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(process_id));
    const HANDLE process = OpenProcess(PROCESS_VM_WRITE | PROCESS_VM_OPERATION, FALSE, pid);
    if (process == nullptr) {
        return 0;
    }
    SIZE_T written = 0;
    // A failed copy reports zero even if some bytes arrived, so deliver sees a count mismatch.
    if (!WriteProcessMemory(process, reinterpret_cast<void*>(target), source, length, &written)) {
        written = 0;
    }
    CloseHandle(process);
    return static_cast<uint32_t>(written);
}

void ZxLogOpen(const wchar_t* path)
{
    if (log_file != INVALID_HANDLE_VALUE) {
        CloseHandle(log_file);
    }
    // Reset first, so a null or empty path does not leave the closed handle in use.
    log_file = INVALID_HANDLE_VALUE;
    if (path != nullptr && path[0] != 0) {
        // Append access without FILE_WRITE_DATA puts each write at the end of the file, and
        // OPEN_ALWAYS keeps earlier lines.
        log_file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
}

void ZxLog(const char* format, ...)
{
    if (log_file == INVALID_HANDLE_VALUE) {
        return;
    }
    char line[512];
    std::va_list args;
    va_start(args, format);
    int length = _vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    // _vsnprintf returns a negative value when the text does not fit. Such a line is cut to 510
    // characters, and the newline at index 510 makes 511 bytes.
    if (length < 0 || length > static_cast<int>(sizeof line) - 2) {
        length = static_cast<int>(sizeof line) - 2;
    }
    line[length++] = '\n';
    DWORD written = 0;
    WriteFile(log_file, line, static_cast<DWORD>(length), &written, nullptr);
}
