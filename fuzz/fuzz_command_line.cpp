// Fuzzes parse_command_line with arbitrary argument vectors.
//
// The input is split at NUL bytes into arguments, the program name first.
// Beside the sanitizers' checks, every outcome is compared with a reference
// reading of the same argument text that never loses a digit: acceptance, the
// adapter name, the output path, and the start address and size (after a
// refused command line, as the options left of the bad argument made them),
// including that a number too large for 32 bits can never reach the run as a
// start address or size inside the dump window.
#include "app/settings.h"
#include "fuzz_window.h"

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
        std::fprintf(stderr, "fuzz_command_line: %s\n", what);
        std::abort();
    }
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_of(char c, unsigned base)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (base == 16 && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (base == 16 && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A number read exactly: its sign and its significant digits.
struct exact_number {
    bool has_digits = false;
    bool negative = false;
    unsigned base = 10;
    std::string digits;  // leading zeros dropped; empty for zero
};

exact_number read_exact(const char* text, bool address_rules)
{
    exact_number number;
    if (address_rules && text[0] != '\0' && (text[1] == 'x' || text[1] == 'X')) {
        number.base = 16;
    }
    const char* p = text;
    while (is_blank(*p)) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        number.negative = *p == '-';
        ++p;
    }
    if (number.base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        digit_of(p[2], 16) >= 0) {
        p += 2;
    }
    for (; digit_of(*p, number.base) >= 0; ++p) {
        number.has_digits = true;
        if (!number.digits.empty() || *p != '0') {
            number.digits.push_back(*p);
        }
    }
    return number;
}

// The magnitude when it is below 2^32; false when it is not.
bool magnitude_below_2_32(const exact_number& number, std::uint64_t* magnitude)
{
    const std::size_t most_digits = number.base == 16 ? 8 : 10;
    if (number.digits.size() > most_digits) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : number.digits) {
        value = value * number.base + static_cast<unsigned>(digit_of(c, number.base));
    }
    *magnitude = value;
    return value < (std::uint64_t{1} << 32);
}

void check_start_address(const char* text, std::uint32_t start)
{
    const exact_number number = read_exact(text, true);
    std::uint64_t magnitude = 0;
    const bool small = magnitude_below_2_32(number, &magnitude);
    if (!small) {
        require(!window_takes_start(start), "an address beyond 32 bits is inside the window");
    } else if (!number.negative || magnitude == 0) {
        require(start == magnitude, "address differs from its exact reading");
    } else {
        require(!window_takes_start(start), "a negative address is inside the window");
        if (magnitude <= (std::uint64_t{1} << 31)) {
            require(start == static_cast<std::uint32_t>((std::uint64_t{1} << 32) - magnitude),
                    "a negative address is not its two's complement");
        }
    }
}

void check_dump_size(const char* text, std::int64_t size, std::uint32_t start)
{
    const exact_number number = read_exact(text, false);
    std::uint64_t magnitude = 0;
    const bool small = magnitude_below_2_32(number, &magnitude);
    const std::uint64_t limit = number.negative ? (std::uint64_t{1} << 31) : INT32_MAX;
    if (small && magnitude <= limit) {
        const auto count = static_cast<std::int64_t>(magnitude);
        require(size == (number.negative ? -count : count) * MB,
                "size differs from its exact reading");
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
        if (argv[i][1] == 'a' && read_exact(value, true).has_digits) {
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
