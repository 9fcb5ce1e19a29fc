// zynxfer.dll: the user-mode services zynsim.sys needs when it runs under Wine.
//
// Wine runs a kernel driver inside winedevice.exe, a process of its own, where
// the requesting process's memory is not mapped. So the adapter bytes reach
// the caller through this ordinary DLL, which may import kernel32 (the .sys
// itself must import only ntoskrnl.exe, or Wine loads it as a plain DLL).
#ifndef ZYNXFER_H
#define ZYNXFER_H

#include <stdint.h>

#ifdef ZYNXFER_BUILD
#define ZYNXFER_API extern "C" __declspec(dllexport)
#else
#define ZYNXFER_API extern "C" __declspec(dllimport)
#endif

// Writes `length` bytes from `source` to address `target` of the process
// whose id is `process_id` (as PsGetCurrentProcessId gives it). Gives the
// number of bytes written (0 on failure).
ZYNXFER_API uint32_t ZxWriteProcess(void* process_id, uintptr_t target, const void* source,
                                    uint32_t length);

// Sets the log file (NUL-terminated UTF-16 DOS path), appending to it; nullptr
// closes it.
ZYNXFER_API void ZxLogOpen(const wchar_t* path);

// Appends one printf-style line (msvcrt conversions) to the log, if one is open.
ZYNXFER_API void ZxLog(const char* format, ...) __attribute__((format(ms_printf, 1, 2)));

#endif
