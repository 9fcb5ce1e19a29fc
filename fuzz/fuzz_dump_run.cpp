// Fuzzes run_dump against a scripted driver.
//
// This file is the program's CreateFileA, DeviceIoControl and CloseHandle.
// The fuzz input chooses the run's settings and every answer of the driver:
// the call's result, the returned byte count, the `transferred` word, how
// many bytes land in the data buffer and what else the returned block holds.
// It takes the driver's side: what it accepts of an open, the control code and
// the block's size are the adapter model's statement of them, not the tool's.
// While the run goes on, the fake checks each request against the dump so far
// and records what the output file and the console must then hold; after the
// run both are compared byte for byte, together with the exit status.
#include "adapter/adapter_device.h"
#include "adapter_model.h"
#include "app/dump_run.h"
#include "app/settings.h"
#include "fuzz_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_dump_run: %s\n", what);
        std::abort();
    }
}

std::string format(const char* text, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* text, ...)
{
    char line[512];
    std::va_list args;
    va_start(args, text);
    std::vsnprintf(line, sizeof line, text, args);
    va_end(args);
    return line;
}

// Reads the fuzz input front to back; zeros once it is used up.
struct input_reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;

    bool exhausted() const { return offset >= size; }
    std::uint8_t byte() { return offset < size ? data[offset++] : 0; }
    std::uint64_t bytes(int count)
    {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            value |= std::uint64_t{byte()} << (8 * i);
        }
        return value;
    }
};

HANDLE const FAKE_HANDLE = reinterpret_cast<HANDLE>(std::uintptr_t{0x5a17});

// The run as the fake driver sees it, and what must come of it.
struct run_model {
    input_reader* script;
    bool open_succeeds;
    std::string device_path;  // what CreateFileA must be given
    int open_calls;
    int close_calls;

    std::uint32_t next_address;  // of the next request
    std::int64_t remaining;      // bytes the tool has yet to receive
    std::uint32_t buffer_word;   // the data buffer, the same for every request
    std::uint32_t requests;      // requests answered so far
    bool failed;                 // an answer was refused; no further request may come

    std::string adapter_name;
    std::string console;       // what the console must show
    std::vector<std::uint8_t>* file;  // what the output file must hold
};

run_model* model = nullptr;

// The bytes a request delivers: a fill that differs from request to request,
// with the adapter address of every 64th byte written into it, so that bytes
// out of place or out of turn show in the file. (Cheap, as dumps of 8 MB
// must run quickly.)
void fill_pattern(std::uint8_t* data, std::uint32_t count, std::uint32_t address,
                  std::uint32_t request)
{
    std::memset(data, static_cast<int>((request * 151u + 7u) & 0xFFu), count);
    for (std::uint32_t at = 0; at + 4 <= count; at += 64) {
        const std::uint32_t tag = address + at;
        std::memcpy(data + at, &tag, sizeof tag);
    }
}

std::string temp_dir;
int capture_fd = -1;

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                          LPSECURITY_ATTRIBUTES security_attributes, DWORD creation_disposition,
                          DWORD flags_and_attributes, HANDLE template_file)
{
    require(model != nullptr, "CreateFileA outside a run");
    ++model->open_calls;
    require(model->open_calls == 1, "adapter opened twice");
    require(file_name != nullptr && model->device_path == file_name, "wrong device path");
    // The parameters as the driver's side states what it accepts.
    const model_open_request request{file_name,           desired_access,
                                     share_mode,          security_attributes != nullptr,
                                     creation_disposition, flags_and_attributes,
                                     template_file != nullptr};
    require(model_open_accepted(request, model->adapter_name.c_str()), "wrong open parameters");
    return model->open_succeeds ? FAKE_HANDLE : INVALID_HANDLE_VALUE;
}

BOOL WINAPI CloseHandle(HANDLE object)
{
    require(model != nullptr && object == FAKE_HANDLE, "closing a handle never given out");
    ++model->close_calls;
    require(model->close_calls == 1, "handle closed twice");
    return 1;
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD control_code, LPVOID in_buffer, DWORD in_size,
                            LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                            LPOVERLAPPED overlapped)
{
    run_model& run = *model;
    require(device == FAKE_HANDLE && run.close_calls == 0, "request on a handle not open");
    require(!run.failed, "request after a failed read");
    require(run.remaining > 0, "request after the whole size arrived");
    require(control_code == MODEL_READ_MEMORY_CODE, "wrong control code");
    require(in_buffer != nullptr && in_size == MODEL_BLOCK_SIZE && out_buffer != nullptr &&
                out_size == MODEL_BLOCK_SIZE &&
                bytes_returned != nullptr && overlapped == nullptr,
            "wrong call shape");

    adapter_read_request block;
    std::memcpy(&block, in_buffer, sizeof block);
    const std::uint32_t wanted = static_cast<std::uint32_t>(
        run.remaining < DUMP_CHUNK_SIZE ? run.remaining : DUMP_CHUNK_SIZE);
    require(block.address == run.next_address, "request for the wrong address");
    require(block.length == wanted, "request for the wrong length");
    require(block.buffer != 0 && block.reserved1 == 0 && block.transferred == 0 &&
                block.reserved2 == 0,
            "request block not clean");
    if (run.buffer_word == 0) {
        run.buffer_word = block.buffer;
    }
    require(block.buffer == run.buffer_word, "data buffer moved");
    const std::uint32_t length = block.length;

    input_reader& script = *run.script;
    const bool scripted = !script.exhausted();
    const std::uint8_t kind = script.byte();
    const std::uint8_t returned_alt = script.byte();
    const auto small = static_cast<std::uint32_t>(script.bytes(2));
    const auto raw = static_cast<std::uint32_t>(script.bytes(4));

    // Once the script is used up every answer is a full, proper one.
    const bool completes = !scripted || (kind & 1u) == 0;
    const DWORD returned = scripted && (kind & 2u) != 0 ? returned_alt : MODEL_BLOCK_SIZE;
    std::uint32_t transferred = length;
    switch (scripted ? (kind >> 2) & 7u : 0u) {
    case 3: transferred = length - small % length; break;
    case 4: transferred = 0; break;
    case 5: transferred = length + 1 + small; break;
    case 6: transferred = raw; break;
    case 7: transferred = small % (length + 1); break;
    default: break;
    }
    std::uint32_t delivered = transferred < length ? transferred : length;
    switch (scripted ? (kind >> 5) & 3u : 0u) {
    case 1: delivered = length; break;
    case 2: delivered = small % (length + 1); break;
    case 3: delivered = 0; break;
    default: break;
    }

    // The driver's part: bytes into the caller's buffer, never past `length`.
    auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(block.buffer));
    const std::uint32_t request_number = ++run.requests;
    fill_pattern(data, delivered, block.address, request_number);
    adapter_read_request answer = block;
    answer.transferred = transferred;
    if (scripted && (kind & 0x80u) != 0) {
        // Words the tool must not care about on the way back.
        answer.address = raw;
        answer.length = small;
        answer.buffer = ~raw;
        answer.reserved1 = raw ^ small;
        answer.reserved2 = raw + 1;
    }
    std::memcpy(out_buffer, &answer, sizeof answer);
    *bytes_returned = returned;

    const bool accepted =
        completes && returned == MODEL_BLOCK_SIZE && transferred >= 1 && transferred <= length;
    if (accepted) {
        run.file->insert(run.file->end(), data, data + transferred);
        run.console += ".";
        run.remaining -= transferred;
        run.next_address += transferred;
    } else {
        run.failed = true;
        run.console += format("ERROR: Unable to read %d bytes at 0x%08x from adapter %s!\n", 8192,
                              run.next_address, run.adapter_name.c_str());
    }
    return completes ? 1 : 0;
}

namespace {

std::string read_capture()
{
    std::fflush(stdout);
    std::string text;
    char chunk[4096];
    off_t at = 0;
    for (ssize_t got = 0; (got = pread(capture_fd, chunk, sizeof chunk, at)) > 0; at += got) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

void reset_capture()
{
    std::fflush(stdout);
    require(ftruncate(capture_fd, 0) == 0 && lseek(capture_fd, 0, SEEK_SET) == 0,
            "cannot reset the console capture");
}

// Whether the file at `path` holds exactly `expected`.
bool file_holds(std::FILE* file, const std::vector<std::uint8_t>& expected)
{
    static std::uint8_t chunk[65536];
    std::size_t at = 0;
    for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0; at += got) {
        if (got > expected.size() - at || std::memcmp(chunk, expected.data() + at, got) != 0) {
            return false;
        }
    }
    return at == expected.size();
}

bool name_is_openable(const std::string& name)
{
    return name.find_first_of("\\/:") == std::string::npos && name.size() <= ADAPTER_NAME_LIMIT;
}

int count_error_lines(const std::string& console)
{
    int errors = 0;
    for (std::size_t at = console.find("ERROR: "); at != std::string::npos;
         at = console.find("ERROR: ", at + 1)) {
        ++errors;
        const std::size_t end = console.find('\n', at);
        require(end != std::string::npos && end > at && console[end - 1] == '!',
                "error message without its \"!\\n\"");
    }
    return errors;
}

void remove_temp_dir()
{
    unlink((temp_dir + "/out.bin").c_str());
    rmdir(temp_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    // Every run writes a file and its console; in memory where possible.
    struct stat shm {};
    std::string dir_template =
        (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp");
    dir_template += "/zyn-fuzz-dump.XXXXXX";
    require(mkdtemp(&dir_template[0]) != nullptr, "cannot make a temporary folder");
    temp_dir = dir_template;
    std::atexit(remove_temp_dir);
    // The run's console is captured by making a scratch file the standard output.
    const std::string capture_path = temp_dir + "/console";
    capture_fd = open(capture_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(capture_fd >= 0, "cannot make the console capture");
    unlink(capture_path.c_str());
    std::fflush(stdout);
    require(dup2(capture_fd, STDOUT_FILENO) == STDOUT_FILENO, "cannot capture the console");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input_reader script{data, size, 0};
    const std::uint8_t choices = script.byte();

    dump_settings settings = default_dump_settings();
    switch (choices & 3u) {
    case 0: settings.start_address = 0; break;
    case 1: settings.start_address = static_cast<std::uint32_t>(script.bytes(4) % (DUMP_WINDOW_END + 1)); break;
    case 2: settings.start_address = static_cast<std::uint32_t>(script.bytes(4)); break;
    default: settings.start_address = static_cast<std::uint32_t>(script.bytes(3)) & ~0x1FFFu; break;
    }
    switch ((choices >> 2) & 3u) {
    case 0: settings.dump_size = 1 + static_cast<std::int64_t>(script.bytes(2)); break;
    case 1: {
        // The whole window now and then; most runs stay small to keep the pace.
        const std::uint8_t pick = script.byte();
        settings.dump_size = pick == 0xFF ? 8 * MB : pick >= 0xF0 ? MB : 1 + pick * 997;
        break;
    }
    case 2: settings.dump_size = static_cast<std::int64_t>(script.bytes(8)); break;
    default: settings.dump_size = (1 + script.byte() % 16) * std::int64_t{DUMP_CHUNK_SIZE}; break;
    }
    const bool unopenable_file = (choices & 0x10u) != 0;
    const bool full_disk = !unopenable_file && (choices & 0x20u) != 0;
    std::string adapter_name = "OrtuZyn3";
    if ((choices & 0x80u) != 0) {
        adapter_name.clear();
        // Letters, and the characters that would make the device path a file path.
        static const char alphabet[] = "OrtuZyn39._- \\/:";
        for (int length = script.byte() % 40; length > 0; --length) {
            adapter_name.push_back(alphabet[script.byte() % (sizeof alphabet - 1)]);
        }
    }
    const std::string out_path = unopenable_file ? temp_dir + "/missing/out.bin"
                                 : full_disk     ? std::string("/dev/full")
                                                 : temp_dir + "/out.bin";
    unlink((temp_dir + "/out.bin").c_str());
    settings.adapter_name = adapter_name.c_str();
    settings.output_path = out_path.c_str();

    // Kept from run to run: fresh megabytes each time would cost more than the run.
    static std::vector<std::uint8_t> expected_file;
    expected_file.clear();
    run_model run{};
    run.script = &script;
    run.file = &expected_file;
    run.open_succeeds = (choices & 0x40u) == 0;
    run.device_path = MODEL_DEVICE_PREFIX + adapter_name;
    run.next_address = settings.start_address;
    run.remaining = settings.dump_size;
    run.adapter_name = adapter_name;

    // What comes before the first request.
    bool reaches_file = false;
    bool reaches_adapter = false;
    std::string header;
    if (!window_takes_start(settings.start_address)) {
        run.console = "ERROR: Invalid start address specified!\n";
    } else if (!window_takes_size(settings.dump_size, settings.start_address)) {
        run.console = "ERROR: Invalid number of MBs to dump specified!\n";
    } else if (unopenable_file) {
        run.console = format("ERROR: Unable to open file %s for writing!\n", out_path.c_str());
    } else {
        reaches_file = true;
        reaches_adapter = name_is_openable(adapter_name);
        if (!reaches_adapter || !run.open_succeeds) {
            run.console = format("ERROR: Unable to open adapter %s!\n", adapter_name.c_str());
        } else {
            header = format("\nReading %dMB starting at 0x%08x from %s",
                            static_cast<int>(settings.dump_size / MB), settings.start_address,
                            adapter_name.c_str());
            run.console = header;
        }
    }

    reset_capture();
    model = &run;
    const int status = run_dump(&settings);
    model = nullptr;
    const std::string console = read_capture();

    const bool dumping = reaches_adapter && run.open_succeeds;
    const bool complete = dumping && !run.failed;
    if (complete && !full_disk) {
        require(run.remaining == 0, "run ended before the whole size arrived");
        run.console += "done\n";
    }
    require(run.open_calls == (reaches_adapter ? 1 : 0), "adapter opened when it must not be");
    require(run.close_calls == (dumping ? 1 : 0), "open handle not closed exactly once");

    const int errors = count_error_lines(console);
    if (full_disk && dumping) {
        // The full device takes no byte, and each chunk is flushed as part of
        // its write: the first chunk's write fails before its mark, and no
        // second request is made, unless the first read failed already.
        require(status == 1, "a dump to a full disk succeeded");
        require(run.failed || run.console == header + ".", "a request after the failed write");
        require(console == (run.failed ? run.console : header + "ERROR: Writing to file /dev/full!\n"),
                "console differs");
        return 0;
    }

    require(console == run.console, "console differs");
    require(status == (complete ? 0 : 1), "wrong exit status");
    require(errors == (complete ? 0 : 1), "not exactly one error message on a failed run");
    if (!full_disk) {
        std::FILE* file = std::fopen((temp_dir + "/out.bin").c_str(), "rb");
        require((file != nullptr) == reaches_file,
                "output file created when it must not be, or not created");
        if (file != nullptr) {
            const bool same = file_holds(file, expected_file);
            std::fclose(file);
            require(same, "output file differs from the accepted answers");
        }
    }
    return 0;
}
