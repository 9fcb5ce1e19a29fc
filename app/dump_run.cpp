#include "app/dump_run.h"

#include "adapter/adapter_device.h"
#include "app/console.h"

#include <share.h>

#include <cstdio>
#include <cstring>

namespace {

bool start_in_window(const dump_settings& settings)
{
    return settings.start_address <= DUMP_WINDOW_END;
}

// Compared as a difference in 64 bits: the window end less any 32-bit address
// cannot wrap, and neither can the size it is compared with.
bool size_in_window(const dump_settings& settings)
{
    return settings.dump_size > 0 &&
           settings.dump_size <= DUMP_WINDOW_END - static_cast<std::int64_t>(settings.start_address);
}

// Hands every buffered byte to the file and closes it; false if any of them
// did not arrive. The stream is gone afterwards either way.
bool finish_file(std::FILE* file)
{
    const bool flushed = std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    return flushed && closed;
}

void print_read_error(const dump_settings& settings)
{
    console_print("ERROR: Unable to read %d bytes at 0x%08x from adapter %s!\n",
                  static_cast<int>(DUMP_CHUNK_SIZE), settings.start_address, settings.adapter_name);
}

void print_write_error(const dump_settings& settings)
{
    console_print("ERROR: Writing to file %s!\n", settings.output_path);
}

// The file is ours alone while the run holds it: no other writer may open it,
// and the check comes before the file is emptied. Readers are let in.
std::FILE* open_output_file(const char* path)
{
    return _fsopen(path, "wb", _SH_DENYWR);
}

// Hands the chunk to the system before its mark is shown, so that a run cut
// short by a signal or a closed console still holds every chunk it announced.
bool write_chunk(std::FILE* file, const unsigned char* buffer, std::uint32_t size)
{
    return std::fwrite(buffer, 1, size, file) == size && std::fflush(file) == 0;
}

// The read loop. The settings' address and size follow the bytes actually
// delivered, so a short delivery is followed by a request for the rest.
bool copy_adapter_memory(dump_settings* settings, HANDLE adapter, unsigned char* buffer,
                         std::FILE* file)
{
    while (settings->dump_size > 0) {
        std::memset(buffer, 0, DUMP_CHUNK_SIZE);
        const auto length = static_cast<std::uint32_t>(
            settings->dump_size < DUMP_CHUNK_SIZE ? settings->dump_size : DUMP_CHUNK_SIZE);
        std::uint32_t transferred = 0;
        if (!adapter_read(adapter, settings->start_address, length, buffer, &transferred)) {
            print_read_error(*settings);
            return false;
        }
        if (!write_chunk(file, buffer, transferred)) {
            print_write_error(*settings);
            return false;
        }
        console_print(".");
        settings->dump_size -= transferred;
        settings->start_address += transferred;
    }
    return true;
}

// Acquires the output file, the adapter and the data buffer, in that order,
// and copies. Each step runs only when every one before it succeeded; a
// failing step prints its one message. Whatever was acquired is released at
// the end, the file first (its checked flush and close decide between "done"
// and the write error), then the adapter. A file left by a failed run stays.
int dump_to_file(dump_settings* settings)
{
    HANDLE adapter = INVALID_HANDLE_VALUE;
    unsigned char* buffer = nullptr;
    bool ok = true;

    std::FILE* const file = open_output_file(settings->output_path);
    if (file == nullptr) {
        console_print("ERROR: Unable to open file %s for writing!\n", settings->output_path);
        ok = false;
    }
    if (ok) {
        adapter = adapter_open(settings->adapter_name);
        if (adapter == INVALID_HANDLE_VALUE) {
            console_print("ERROR: Unable to open adapter %s!\n", settings->adapter_name);
            ok = false;
        }
    }
    if (ok) {
        console_print("\nReading %dMB starting at 0x%08x from %s",
                      static_cast<int>(settings->dump_size / MB), settings->start_address,
                      settings->adapter_name);
        buffer = adapter_buffer_alloc();
        if (buffer == nullptr) {
            print_read_error(*settings);  // not even the first request could be made
            ok = false;
        }
    }
    if (ok) {
        ok = copy_adapter_memory(settings, adapter, buffer, file);
    }

    if (file != nullptr) {
        const bool file_complete = finish_file(file);
        if (ok && !file_complete) {
            print_write_error(*settings);
            ok = false;
        }
    }
    if (ok) {
        console_print("done\n");
    }
    adapter_close(adapter);
    adapter_buffer_free(buffer);
    return ok ? 0 : 1;
}

}  // namespace

int run_dump(dump_settings* settings)
{
    int status = 1;
    if (!start_in_window(*settings)) {
        console_print("ERROR: Invalid start address specified!\n");
    } else if (!size_in_window(*settings)) {
        console_print("ERROR: Invalid number of MBs to dump specified!\n");
    } else {
        status = dump_to_file(settings);
    }
    return status;
}
