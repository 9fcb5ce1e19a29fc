// The adapter interface: the only code that talks to the adapter's driver.
//
// An adapter instance is opened as a device in the Win32 device namespace,
// asked for one stretch of its memory at a time through a 24-byte request
// block, and closed again. Nothing here prints; failures come back as
// INVALID_HANDLE_VALUE or a false read result.
#ifndef ZYN_ADAPTER_ADAPTER_DEVICE_H
#define ZYN_ADAPTER_ADAPTER_DEVICE_H

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The largest single request, and the size of the caller's data buffer.
constexpr std::uint32_t DUMP_CHUNK_SIZE = 0x2000;

// How a device is opened, the one statement of it for every caller on the
// tool's side (the adapter interface, the benchmarks' bare loop, the test
// clients): the Win32 device namespace's prefix before the instance name, and
// the parameters the driver expects of CreateFileA.
inline constexpr char ADAPTER_DEVICE_PREFIX[] = "\\\\.\\";
constexpr std::size_t ADAPTER_DEVICE_PREFIX_LENGTH = sizeof ADAPTER_DEVICE_PREFIX - 1;
constexpr DWORD ADAPTER_OPEN_ACCESS = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD ADAPTER_OPEN_SHARE_MODE = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD ADAPTER_OPEN_DISPOSITION = CREATE_ALWAYS;
constexpr DWORD ADAPTER_OPEN_FLAGS = FILE_ATTRIBUTE_NORMAL;

// The longest instance name the device path takes.
constexpr std::size_t ADAPTER_NAME_LIMIT = 27;

// Device path buffer, terminating NUL included.
constexpr std::size_t DEVICE_PATH_CAPACITY = ADAPTER_DEVICE_PREFIX_LENGTH + ADAPTER_NAME_LIMIT + 1;

// Device type 0x9002 (vendor range), function 0x800, METHOD_BUFFERED,
// FILE_ANY_ACCESS: only the request block travels through the system buffer.
constexpr std::uint32_t IOCTL_ADAPTER_READ_MEMORY = 0x90022000u;
static_assert((IOCTL_ADAPTER_READ_MEMORY >> 16) == 0x9002u, "device type");
static_assert(((IOCTL_ADAPTER_READ_MEMORY >> 2) & 0xFFFu) == 0x800u, "function");
static_assert((IOCTL_ADAPTER_READ_MEMORY & 3u) == 0u, "METHOD_BUFFERED");
static_assert(((IOCTL_ADAPTER_READ_MEMORY >> 14) & 3u) == 0u, "FILE_ANY_ACCESS");

// The block exchanged with the driver, six little-endian 32-bit words. The
// data bytes never travel inside it: the driver writes them straight to
// `buffer` and reports their count in `transferred`.
struct adapter_read_request {
    std::uint32_t address;      // adapter address of the first byte wanted
    std::uint32_t length;       // bytes wanted, 1 to DUMP_CHUNK_SIZE
    std::uint32_t buffer;       // caller's data buffer, in the caller's address space
    std::uint32_t reserved1;    // always 0
    std::uint32_t transferred;  // set by the driver; 0 on the way in
    std::uint32_t reserved2;    // 0 on the way in, ignored on the way back
};
static_assert(sizeof(adapter_read_request) == 24, "request block is 24 bytes");
static_assert(offsetof(adapter_read_request, address) == 0, "address at 0");
static_assert(offsetof(adapter_read_request, length) == 4, "length at 4");
static_assert(offsetof(adapter_read_request, buffer) == 8, "buffer at 8");
static_assert(offsetof(adapter_read_request, reserved1) == 12, "reserved1 at 12");
static_assert(offsetof(adapter_read_request, transferred) == 16, "transferred at 16");
static_assert(offsetof(adapter_read_request, reserved2) == 20, "reserved2 at 20");

// Opens the device for `adapter_name`, or gives INVALID_HANDLE_VALUE. A name
// that does not fit the device path, or that would turn the device path into
// a file path (it holds '\', '/' or ':'), is never passed to the platform.
HANDLE adapter_open(const char* adapter_name);

// Asks the driver for `length` (1 to DUMP_CHUNK_SIZE) bytes at `address`,
// delivered into `buffer`. On success `*transferred` is between 1 and
// `length`. A driver answer of any other shape is a failed read.
bool adapter_read(HANDLE adapter, std::uint32_t address, std::uint32_t length,
                  unsigned char* buffer, std::uint32_t* transferred);

// Closes a handle from adapter_open; does nothing for INVALID_HANDLE_VALUE.
void adapter_close(HANDLE adapter);

// The data buffer must sit where the 32-bit `buffer` word can name it. These
// give and take back such a buffer of DUMP_CHUNK_SIZE bytes (nullptr when
// none can be had).
unsigned char* adapter_buffer_alloc();
void adapter_buffer_free(unsigned char* buffer);

#endif
