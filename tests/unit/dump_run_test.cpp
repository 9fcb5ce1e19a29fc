#include "app/dump_run.h"
#include "support/failing_close.h"
#include "support/fake_driver.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <share.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string dots(std::size_t count) { return std::string(count, '.'); }

// What the captured standard output holds right now (the capture is a file).
std::string stdout_so_far()
{
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0) {
        return "(stdout cannot be seen)";
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    const ssize_t got = pread(STDOUT_FILENO, text.data(), text.size(), 0);
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return text;
}

// Whether this process still has a descriptor open on `path`.
bool has_open_descriptor(const std::string& path)
{
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return true;  // cannot tell; let the test fail
    }
    bool found = false;
    for (const dirent* entry = readdir(fds); entry != nullptr && !found; entry = readdir(fds)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        found = length > 0 && std::string(target, static_cast<std::size_t>(length)) == path;
    }
    closedir(fds);
    return found;
}

std::string reading_line(int megabytes, const char* address)
{
    return "\nReading " + std::to_string(megabytes) + "MB starting at " + address + " from OrtuZyn3";
}

// The message for a chunk request at `address` that the driver failed.
std::string read_error_line(const char* address)
{
    return std::string("ERROR: Unable to read 8192 bytes at ") + address + " from adapter OrtuZyn3!\n";
}

// The message for an output file that did not take what was read, or whose
// flush or close failed.
std::string write_error_line(const std::string& path)
{
    return "ERROR: Writing to file " + path + "!\n";
}

// What the fake driver delivers for [start, start + size): the low byte of
// each address.
std::string adapter_bytes(std::uint32_t start, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(static_cast<std::uint8_t>(start + i));
    }
    return bytes;
}

// Holds every free page of the window that the page allocator hands the data
// buffer out from (MAP_32BIT on x86-64 Linux: [1 GB, 2 GB)), so that it has
// none left to give; lets them go again at the end of the scope.
class low_pages_taken {
public:
    low_pages_taken() { take(std::uintptr_t{1} << 30, std::size_t{1} << 30); }
    ~low_pages_taken()
    {
        for (const auto& [pages, size] : taken_) {
            munmap(pages, size);
        }
    }
    low_pages_taken(const low_pages_taken&) = delete;
    low_pages_taken& operator=(const low_pages_taken&) = delete;

private:
    // Maps [start, start + size) whole where nothing is mapped there yet, and
    // otherwise each half of it in turn, down to single pages.
    void take(std::uintptr_t start, std::size_t size)
    {
#if defined(MAP_FIXED_NOREPLACE)
        void* const wanted = reinterpret_cast<void*>(start);
        void* const pages = mmap(wanted, size, PROT_NONE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (pages == wanted) {
            taken_.emplace_back(pages, size);
            return;
        }
        if (pages != MAP_FAILED) {  // a kernel that took the address as a mere hint
            munmap(pages, size);
        }
        if (size > PAGE) {
            take(start, size / 2);
            take(start + size / 2, size / 2);
        }
#endif
    }

    static constexpr std::size_t PAGE = 4096;
    std::vector<std::pair<void*, std::size_t>> taken_;
};

class dump_run : public testing::Test {
protected:
    void SetUp() override
    {
        fake_driver::reset();
        failing_close::reset();
        ASSERT_FALSE(dir_.path().empty()) << "cannot make a folder in " << testing::TempDir();
        output_ = dir_.path() + "/image.bin";
    }

    dump_settings settings(std::uint32_t start, std::int64_t size)
    {
        return dump_settings{"OrtuZyn3", output_.c_str(), start, size};
    }

    // Runs the dump and keeps what it printed.
    int run(dump_settings s)
    {
        testing::internal::CaptureStdout();
        const int status = run_dump(&s);
        printed_ = testing::internal::GetCapturedStdout();
        return status;
    }

    bool output_exists() const { return access(output_.c_str(), F_OK) == 0; }

    std::string output_bytes() const
    {
        std::ifstream file(output_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    const temp_folder dir_{"zyn-dump-run"};
    std::string output_;
    std::string printed_;
};

TEST_F(dump_run, a_full_dump_writes_every_chunk_in_order)
{
    long size_at_close = -1;
    bool open_at_close = true;
    fake_driver::set_on_close([&] {
        open_at_close = has_open_descriptor(output_);
        std::ifstream file(output_, std::ios::binary | std::ios::ate);
        size_at_close = static_cast<long>(file.tellg());
    });
    // Each message is out at once: request N finds the Reading line and N - 1 marks.
    std::vector<std::string> shown_at_request;
    fake_driver::set_responder([&](const adapter_read_request& block) {
        shown_at_request.push_back(stdout_so_far());
        return fake_driver::full_delivery(block);
    });

    EXPECT_EQ(run(settings(0x100000, MB)), 0);
    EXPECT_EQ(printed_, reading_line(1, "0x00100000") + dots(128) + "done\n");
    EXPECT_EQ(output_bytes(), adapter_bytes(0x100000, MB));
    ASSERT_EQ(shown_at_request.size(), 128u);
    for (std::size_t i = 0; i < shown_at_request.size(); ++i) {
        ASSERT_EQ(shown_at_request[i], reading_line(1, "0x00100000") + dots(i)) << "request " << i + 1;
    }

    const auto& calls = fake_driver::controls();
    ASSERT_EQ(calls.size(), 128u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].block.address, 0x100000u + i * 0x2000u);
        EXPECT_EQ(calls[i].block.length, 0x2000u);
    }
    EXPECT_EQ(fake_driver::opens().size(), 1u);
    EXPECT_EQ(fake_driver::closes(), 1);
    EXPECT_EQ(size_at_close, MB) << "the file is complete before the adapter is closed";
    EXPECT_FALSE(open_at_close) << "the file is closed before the adapter";
}

// After a short delivery the next request starts where the bytes ended and
// asks for the smaller of what is left and a whole chunk.
class dump_run_short : public dump_run, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(dump_run_short, asks_for_the_rest_after_each_short_delivery)
{
    const std::uint32_t limit = GetParam();
    fake_driver::set_responder([limit](const adapter_read_request& block) {
        fake_driver::answer reply = fake_driver::full_delivery(block);
        reply.transferred = reply.deliver = std::min(limit, block.length);
        return reply;
    });
    const std::int64_t size = 20000;
    EXPECT_EQ(run(settings(0x1000, size)), 0);

    std::uint32_t address = 0x1000;
    std::int64_t left = size;
    std::size_t requests = 0;
    for (const auto& call : fake_driver::controls()) {
        ASSERT_GT(left, 0);
        EXPECT_EQ(call.block.address, address);
        EXPECT_EQ(call.block.length, static_cast<std::uint32_t>(std::min<std::int64_t>(left, 8192)));
        const std::uint32_t got = std::min(limit, call.block.length);
        address += got;
        left -= got;
        ++requests;
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(printed_, reading_line(0, "0x00001000") + dots(requests) + "done\n");
    EXPECT_EQ(output_bytes(), adapter_bytes(0x1000, size));
}

INSTANTIATE_TEST_SUITE_P(limits, dump_run_short, testing::Values(1u, 3000u, 4096u, 8191u));

TEST_F(dump_run, a_failed_third_request_keeps_the_first_two_chunks)
{
    fake_driver::set_responder([](const adapter_read_request& block) {
        fake_driver::answer reply = fake_driver::full_delivery(block);
        reply.completed = block.address != 0x4000;
        return reply;
    });
    bool open_at_close = true;
    fake_driver::set_on_close([&] { open_at_close = has_open_descriptor(output_); });
    EXPECT_EQ(run(settings(0, 4 * MB)), 1);
    EXPECT_EQ(printed_, reading_line(4, "0x00000000") + dots(2) +
                            read_error_line("0x00004000"));
    EXPECT_EQ(output_bytes(), adapter_bytes(0, 16384));
    EXPECT_EQ(fake_driver::controls().size(), 3u);
    EXPECT_EQ(fake_driver::closes(), 1);
    EXPECT_FALSE(open_at_close) << "the file is closed, and before the adapter";
}

// A driver that counts more bytes in `transferred` than it placed: the rest
// of the chunk is zeros, not what the previous request left in the buffer.
TEST_F(dump_run, bytes_a_driver_counted_but_never_wrote_are_zeros)
{
    fake_driver::set_responder([](const adapter_read_request& block) {
        fake_driver::answer reply = fake_driver::full_delivery(block);
        if (block.address == 0x2000) {
            reply.deliver = 100;
        }
        return reply;
    });
    EXPECT_EQ(run(settings(0, 3 * 8192)), 0);
    EXPECT_EQ(output_bytes(), adapter_bytes(0, 8192 + 100) + std::string(8192 - 100, '\0') +
                                  adapter_bytes(0x4000, 8192));
}

TEST_F(dump_run, a_failed_short_request_still_reports_a_whole_chunk)
{
    fake_driver::set_responder([](const adapter_read_request& block) {
        fake_driver::answer reply = fake_driver::full_delivery(block);
        reply.completed = block.length == 8192;
        return reply;
    });
    EXPECT_EQ(run(settings(0, 8192 + 4096)), 1);
    EXPECT_EQ(fake_driver::controls().back().block.length, 4096u);
    EXPECT_EQ(printed_, reading_line(0, "0x00000000") + dots(1) +
                            read_error_line("0x00002000"));
    EXPECT_EQ(output_bytes(), adapter_bytes(0, 8192));
}

TEST_F(dump_run, a_driver_reporting_more_than_asked_is_a_failed_read)
{
    fake_driver::set_responder([](const adapter_read_request& block) {
        fake_driver::answer reply = fake_driver::full_delivery(block);
        if (block.address == 0x2000) {
            reply.transferred = block.length + 16;
        }
        return reply;
    });
    EXPECT_EQ(run(settings(0, MB)), 1);
    EXPECT_EQ(printed_, reading_line(1, "0x00000000") + dots(1) +
                            read_error_line("0x00002000"));
    EXPECT_EQ(output_bytes(), adapter_bytes(0, 8192));
}

struct window_case {
    const char* name;
    std::uint32_t start;
    std::int64_t size;
    const char* message;  // nullptr: the checks pass
};

// Test logs name the case rather than dump its bytes.
void PrintTo(const window_case& c, std::ostream* out) { *out << c.name; }

const char START_MESSAGE[] = "ERROR: Invalid start address specified!\n";
const char SIZE_MESSAGE[] = "ERROR: Invalid number of MBs to dump specified!\n";

class dump_run_window : public dump_run, public testing::WithParamInterface<window_case> {};

TEST_P(dump_run_window, rejects_what_leaves_the_first_8_MB_before_touching_anything)
{
    const window_case& c = GetParam();
    const int status = run(settings(c.start, c.size));
    if (c.message == nullptr) {
        EXPECT_EQ(status, 0) << printed_;
        EXPECT_EQ(static_cast<std::int64_t>(output_bytes().size()), c.size);
        return;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed_, c.message);
    EXPECT_FALSE(output_exists());
    EXPECT_TRUE(fake_driver::opens().empty());
}

INSTANTIATE_TEST_SUITE_P(
    cases, dump_run_window,
    testing::Values(window_case{"last_MB", 0x700000, MB, nullptr},
                    window_case{"last_MB_plus_4096", 0x701000, MB, SIZE_MESSAGE},
                    window_case{"start_at_the_end", 0x800000, 4 * MB, SIZE_MESSAGE},
                    window_case{"start_past_the_end", 0x800001, 4 * MB, START_MESSAGE},
                    window_case{"highest_start", 0xFFFFFFFFu, MB, START_MESSAGE},
                    window_case{"whole_window", 0, 8 * MB, nullptr},
                    window_case{"nine_MB", 0, 9 * MB, SIZE_MESSAGE},
                    window_case{"zero", 0, 0, SIZE_MESSAGE},
                    window_case{"negative", 0, -MB, SIZE_MESSAGE},
                    window_case{"most_negative", 0, std::int64_t{INT32_MIN} * MB, SIZE_MESSAGE},
                    window_case{"4097_MB", 0, 4097 * MB, SIZE_MESSAGE},
                    window_case{"largest", 0, std::int64_t{INT32_MAX} * MB, SIZE_MESSAGE}),
    [](const testing::TestParamInfo<window_case>& info) { return std::string(info.param.name); });

TEST_F(dump_run, an_output_file_that_cannot_be_created_leaves_the_adapter_alone)
{
    const std::string missing = dir_.path() + "/no/such/dir.bin";
    dump_settings s = settings(0, MB);
    s.output_path = missing.c_str();
    EXPECT_EQ(run(s), 1);
    EXPECT_EQ(printed_, "ERROR: Unable to open file " + missing + " for writing!\n");
    EXPECT_TRUE(fake_driver::opens().empty());
}

TEST_F(dump_run, an_adapter_that_cannot_be_opened_leaves_an_empty_file)
{
    std::ofstream(output_) << "older contents";
    fake_driver::set_open_result(false);
    EXPECT_EQ(run(settings(0, MB)), 1);
    EXPECT_EQ(printed_, "ERROR: Unable to open adapter OrtuZyn3!\n");
    EXPECT_TRUE(output_exists());
    EXPECT_EQ(output_bytes(), "");
    EXPECT_EQ(fake_driver::closes(), 0);
    EXPECT_FALSE(has_open_descriptor(output_)) << "the file is closed";
}

TEST_F(dump_run, a_full_disk_is_a_write_error)
{
    dump_settings s = settings(0, MB);
    s.output_path = "/dev/full";
    EXPECT_EQ(run(s), 1);
    EXPECT_EQ(printed_, reading_line(1, "0x00000000") + write_error_line("/dev/full"));
}

// Every chunk reached the file, and then its close fails (as a network file
// system reports a lost write-back): the run is not complete, so no "done".
TEST_F(dump_run, a_close_that_fails_after_the_last_chunk_is_a_write_error)
{
    fake_driver::set_responder([](const adapter_read_request& block) {
        if (block.address + block.length == MB) {
            failing_close::fail_next();  // the run's own close of its file comes next
        }
        return fake_driver::full_delivery(block);
    });
    EXPECT_EQ(run(settings(0, MB)), 1);
    EXPECT_EQ(printed_, reading_line(1, "0x00000000") + dots(128) + write_error_line(output_));
    EXPECT_EQ(output_bytes(), adapter_bytes(0, MB));
    EXPECT_EQ(fake_driver::closes(), 1);
    EXPECT_FALSE(has_open_descriptor(output_)) << "the file is closed";
}

// A chunk small enough to sit in the stream's buffer reaches the disk only
// when flushed: a failed flush is that chunk's write error, before its mark.
TEST_F(dump_run, a_chunk_whose_flush_fails_is_a_write_error_without_its_mark)
{
    dump_settings s = settings(0, 100);
    s.output_path = "/dev/full";
    EXPECT_EQ(run(s), 1);
    EXPECT_EQ(printed_, reading_line(0, "0x00000000") + write_error_line("/dev/full"));
    EXPECT_EQ(fake_driver::controls().size(), 1u);
    EXPECT_EQ(fake_driver::closes(), 1);
}

// Each chunk is in the file before its mark is shown and the next request is
// made, even chunks far smaller than the stream's buffer: a run that dies
// between two requests has lost nothing it announced.
TEST_F(dump_run, every_chunk_is_in_the_file_before_its_mark)
{
    constexpr std::uint32_t piece = 100;
    std::vector<std::pair<long, std::size_t>> at_request;  // file size, marks shown
    fake_driver::set_responder([&](const adapter_read_request& block) {
        struct stat status {};
        const long size = stat(output_.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
        const std::string shown = stdout_so_far();
        at_request.emplace_back(size, shown.size() - std::min(shown.size(), reading_line(0, "0x00000000").size()));
        fake_driver::answer reply = fake_driver::full_delivery(block);
        reply.transferred = reply.deliver = std::min(piece, block.length);
        return reply;
    });
    EXPECT_EQ(run(settings(0, 20 * piece)), 0);
    ASSERT_EQ(at_request.size(), 20u);
    for (std::size_t i = 0; i < at_request.size(); ++i) {
        EXPECT_EQ(at_request[i].first, static_cast<long>(i * piece)) << "at request " << i + 1;
        EXPECT_EQ(at_request[i].second, i) << "marks at request " << i + 1;
    }
    EXPECT_EQ(output_bytes(), adapter_bytes(0, 20 * piece));
}

// Who else has the output file open when the run starts, and whether the run
// may write it: another writer, locking or not, is refused before the file
// is emptied and before the adapter is opened; a reader is not.
struct holder_case {
    const char* name;
    int (*hold)(const char* path);  // a descriptor on path, or -1
    bool refused;
};

void PrintTo(const holder_case& c, std::ostream* out) { *out << c.name; }

int hold_as_another_dump(const char* path)
{
    std::FILE* const held = _fsopen(path, "wb", _SH_DENYWR);
    if (held == nullptr) {
        return -1;
    }
    std::fputs("older contents", held);
    std::fflush(held);
    const int fd = dup(fileno(held));  // the lock belongs to the open, not the stream
    std::fclose(held);
    return fd;
}
// Another dump's lock alone, as it stands when two runs start at the same
// moment and both find no writer yet.
int hold_the_lock(const char* path)
{
    const int fd = open(path, O_RDONLY);
    return fd >= 0 && flock(fd, LOCK_EX) == 0 ? fd : -1;
}
int hold_for_writing(const char* path) { return open(path, O_WRONLY | O_APPEND); }
int hold_for_reading(const char* path) { return open(path, O_RDONLY); }

class dump_run_holder : public dump_run, public testing::WithParamInterface<holder_case> {};

TEST_P(dump_run_holder, only_one_writer_holds_the_output_file)
{
    const holder_case& c = GetParam();
    std::ofstream(output_) << "older contents";
    const int held = c.hold(output_.c_str());
    ASSERT_GE(held, 0);
    const int status = run(settings(0, 8192));
    close(held);
    if (c.refused) {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(printed_, "ERROR: Unable to open file " + output_ + " for writing!\n");
        EXPECT_EQ(output_bytes(), "older contents");
        EXPECT_TRUE(fake_driver::opens().empty());
    } else {
        EXPECT_EQ(status, 0) << printed_;
        EXPECT_EQ(output_bytes(), adapter_bytes(0, 8192));
    }
    // Once the holder has gone, the file is free again.
    EXPECT_EQ(run(settings(0, 8192)), 0) << printed_;
    EXPECT_EQ(output_bytes(), adapter_bytes(0, 8192));
}

INSTANTIATE_TEST_SUITE_P(
    holders, dump_run_holder,
    testing::Values(holder_case{"another_dump", hold_as_another_dump, true},
                    holder_case{"the_lock_of_another_dump", hold_the_lock, true},
                    holder_case{"a_writer_that_takes_no_lock", hold_for_writing, true},
                    holder_case{"a_reader", hold_for_reading, false}),
    [](const testing::TestParamInfo<holder_case>& info) { return std::string(info.param.name); });

// A device has no share rule: a second writer of /dev/null is not refused.
TEST_F(dump_run, a_device_another_dump_writes_to_is_no_obstacle)
{
    std::FILE* const held = _fsopen("/dev/null", "wb", _SH_DENYWR);
    ASSERT_NE(held, nullptr);
    dump_settings s = settings(0, 8192);
    s.output_path = "/dev/null";
    EXPECT_EQ(run(s), 0) << printed_;
    std::fclose(held);
}

TEST_F(dump_run, no_page_for_the_data_buffer_is_a_read_error_before_the_first_request)
{
#if !defined(MAP_32BIT) || !defined(MAP_FIXED_NOREPLACE)
    GTEST_SKIP() << "SKIP (kernel): the low pages cannot be taken on this host";
#endif
    int status = 0;
    {
        const low_pages_taken taken;
        status = run(settings(0, MB));
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed_, reading_line(1, "0x00000000") +
                            read_error_line("0x00000000"));
    EXPECT_TRUE(fake_driver::controls().empty());
    EXPECT_EQ(fake_driver::closes(), 1);
    EXPECT_TRUE(output_exists());
    EXPECT_EQ(output_bytes(), "");
    EXPECT_FALSE(has_open_descriptor(output_)) << "the file is closed";
}

// Whether any page of [address, address + size) is mapped in this process.
bool any_page_mapped(std::uint32_t address, std::size_t size)
{
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident((size + static_cast<std::size_t>(page) - 1) /
                                        static_cast<std::size_t>(page));
    for (std::size_t i = 0; i < resident.size(); ++i) {
        void* const at = reinterpret_cast<void*>(std::uintptr_t{address} + i * static_cast<std::size_t>(page));
        if (mincore(at, static_cast<std::size_t>(page), resident.data()) == 0 || errno != ENOMEM) {
            return true;
        }
    }
    return false;
}

// The data buffer's pages go back to the system at the run's one exit, however it ends: the
// buffer the requests named is unmapped afterwards.
TEST_F(dump_run, the_data_buffer_is_given_back_however_the_run_ends)
{
    const struct {
        const char* ending;
        std::uint32_t failing_request;  // 0: none fails
        int status;
    } endings[] = {{"a complete dump", 0, 0}, {"a failed read", 2, 1}};
    for (const auto& e : endings) {
        fake_driver::reset();
        fake_driver::set_responder([&](const adapter_read_request& block) {
            fake_driver::answer answer = fake_driver::full_delivery(block);
            answer.completed = fake_driver::controls().size() != e.failing_request;
            return answer;
        });
        EXPECT_EQ(run(settings(0, 4 * DUMP_CHUNK_SIZE)), e.status) << e.ending << ": " << printed_;
        ASSERT_FALSE(fake_driver::controls().empty()) << e.ending;
        EXPECT_FALSE(any_page_mapped(fake_driver::controls()[0].block.buffer, DUMP_CHUNK_SIZE))
            << e.ending << ": the buffer at 0x" << std::hex << fake_driver::controls()[0].block.buffer
            << " is still mapped";
    }
}

}  // namespace
