// Fuzzes parse_command_line with arbitrary argument vectors.
//
// The input is split at NUL bytes into arguments, the program name first.
// Beside the sanitizers' checks, every outcome is compared with the C
// library's reading of the same argument text (strtoll, which never loses a
// digit below 2^63 and says when a number is beyond it): acceptance, the
// adapter name, the output path, and the start address and size (after a
// refused command line, as the options left of the bad argument made them),
// including that a number too large for 32 bits can never reach the run as a
// start address or size inside the dump window.
#include "app/settings.h"
#include "fuzz_window.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_command_line: %s\n", what);
        std::abort();
    }
}

// A number as the C library reads it. strtoll follows the options' reading
// rules on its own: in the "C" locale (a fuzzer never changes it) it skips the
// same six blanks, takes one sign, accepts "0x" in base 16 only where a hex
// digit follows, and stops at the first other character. Beyond long long it
// reports ERANGE rather than wrap.
struct c_reading {
    bool has_digits;
    bool beyond_long_long;
    long long value;
};

c_reading read_with_strtoll(const char* text, int base)
{
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, base);
    return {end != text, errno == ERANGE, value};
}

// An address is hexadecimal when its text's second character is an x.
int address_base(const char* text)
{
    return text[0] != '\0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
}

constexpr long long TWO_TO_THE_32 = 1LL << 32;
constexpr long long TWO_TO_THE_31 = 1LL << 31;

void check_start_address(const char* text, std::uint32_t start)
{
    const c_reading number = read_with_strtoll(text, address_base(text));
    if (number.beyond_long_long || number.value >= TWO_TO_THE_32 ||
        number.value <= -TWO_TO_THE_32) {
        require(!window_takes_start(start), "an address beyond 32 bits is inside the window");
    } else if (number.value >= 0) {
        require(start == static_cast<std::uint64_t>(number.value),
                "address differs from the C library's reading");
    } else {
        require(!window_takes_start(start), "a negative address is inside the window");
        if (number.value >= -TWO_TO_THE_31) {
            require(start == static_cast<std::uint32_t>(TWO_TO_THE_32 + number.value),
                    "a negative address is not its two's complement");
        }
    }
}

void check_dump_size(const char* text, std::int64_t size, std::uint32_t start)
{
    const c_reading number = read_with_strtoll(text, 10);
    if (!number.beyond_long_long && number.value >= INT32_MIN && number.value <= INT32_MAX) {
        require(size == number.value * MB, "size differs from the C library's reading");
    } else {
        require(!(size > 0 && size <= DUMP_WINDOW_END), "a count beyond 32 bits is a valid size");
        require(!window_takes_size(size, start), "a count beyond 32 bits passes the window check");
    }
}

bool has_known_option_form(const char* argument)
{
    return (argument[0] == '-' || argument[0] == '/') &&
           (argument[1] == 'a' || argument[1] == 'f' || argument[1] == 's') && argument[2] == ':';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    // The usage text is not what is under test here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Every argument is its own allocation, so that reading past one's end
    // is caught by the address sanitizer.
    std::vector<std::vector<char>> storage;
    std::vector<char> current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            current.push_back('\0');
            storage.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) {
        current.push_back('\0');
        storage.push_back(current);
    }
    std::vector<const char*> argv;
    for (const std::vector<char>& argument : storage) {
        argv.push_back(argument.data());
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    dump_settings settings = default_dump_settings();
    const bool accepted = parse_command_line(argc, argv.data(), &settings);

    // The options left of the first bad argument have been applied, accepted
    // or not: the usage text shows the settings they made.
    int first_bad = argc;
    for (int i = 2; i < argc && first_bad == argc; ++i) {
        first_bad = has_known_option_form(argv[i]) ? argc : i;
    }
    require(accepted == (argc >= 2 && first_bad == argc), "acceptance differs from the option forms");

    require(settings.adapter_name == (argc >= 2 ? argv[1] : nullptr),
            "adapter name is not the first argument");
    require(settings.dump_size % MB == 0, "size is not a whole number of MB");

    const char* last_address = nullptr;  // the last -a with a readable number
    const char* last_size = nullptr;
    const char* last_file = nullptr;
    for (int i = 2; i < first_bad; ++i) {
        const char* value = argv[i] + 3;
        if (argv[i][1] == 'a' && read_with_strtoll(value, address_base(value)).has_digits) {
            last_address = value;
        } else if (argv[i][1] == 's') {
            last_size = value;
        } else if (argv[i][1] == 'f') {
            last_file = value;
        }
    }
    if (last_address != nullptr) {
        check_start_address(last_address, settings.start_address);
    } else {
        require(settings.start_address == 0, "start address is not the default");
    }
    if (last_size != nullptr) {
        check_dump_size(last_size, settings.dump_size, settings.start_address);
    } else {
        require(settings.dump_size == 4 * MB, "size is not the default");
    }
    if (last_file != nullptr) {
        require(settings.output_path == last_file, "output path is not the last -f value");
    } else {
        require(std::strcmp(settings.output_path, "ZynMemDump.out") == 0,
                "output path is not the default");
    }
    return 0;
}
