#include "app/dump_run.h"

#include "adapter/adapter_device.h"
#include "app/console.h"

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
        if (std::fwrite(buffer, 1, transferred, file) != transferred) {
            console_print("ERROR: Writing to file %s!\n", settings->output_path);
            return false;
        }
        console_print(".");
        settings->dump_size -= transferred;
        settings->start_address += transferred;
    }
    return true;
}

// What the run holds once its checks have passed; released in one place.
struct run_resources {
    std::FILE* file;
    HANDLE adapter;
    unsigned char* buffer;
};

// Acquires the file, the adapter and the buffer, in that order, and copies.
// Returns on the first failure with its message printed; whatever was acquired
// is left in `held` for release_resources.
int open_and_dump(dump_settings* settings, run_resources* held)
{
    held->file = std::fopen(settings->output_path, "wb");
    if (held->file == nullptr) {
        console_print("ERROR: Unable to open file %s for writing!\n", settings->output_path);
        return 1;
    }
    held->adapter = adapter_open(settings->adapter_name);
    if (held->adapter == INVALID_HANDLE_VALUE) {
        console_print("ERROR: Unable to open adapter %s!\n", settings->adapter_name);
        return 1;
    }
    console_print("\nReading %dMB starting at 0x%08x from %s",
                  static_cast<int>(settings->dump_size >> 20), settings->start_address,
                  settings->adapter_name);
    held->buffer = adapter_buffer_alloc();
    if (held->buffer == nullptr) {
        print_read_error(*settings);  // not even the first request could be made
        return 1;
    }
    if (!copy_adapter_memory(settings, held->adapter, held->buffer, held->file)) {
        return 1;
    }
    // "done" only once every byte is in the file: a flush or close that
    // fails (a full disk) is a write error like any short write.
    std::FILE* const finished = held->file;
    held->file = nullptr;
    if (!finish_file(finished)) {
        console_print("ERROR: Writing to file %s!\n", settings->output_path);
        return 1;
    }
    console_print("done\n");
    return 0;
}

// The file is closed before the adapter; a file left by a failed run stays.
void release_resources(run_resources* held)
{
    if (held->file != nullptr) {
        std::fclose(held->file);
    }
    adapter_close(held->adapter);
    adapter_buffer_free(held->buffer);
}

}  // namespace

int run_dump(dump_settings* settings)
{
    if (!start_in_window(*settings)) {
        console_print("ERROR: Invalid start address specified!\n");
        return 1;
    }
    if (!size_in_window(*settings)) {
        console_print("ERROR: Invalid number of MBs to dump specified!\n");
        return 1;
    }
    run_resources held{nullptr, INVALID_HANDLE_VALUE, nullptr};
    const int status = open_and_dump(settings, &held);
    release_resources(&held);
    return status;
}
