/*
 * Feeds argument lists to the command-line parser and checks three things together: whether it
 * accepted them, what it printed, and the settings it left behind. Arguments are applied from left
 * to right onto the defaults, and a bad one stops the parse, so a refused line still shows the
 * effect of the options before it, both in the settings and in the usage text. Most of the
 * knowledge sits in the table of cases; a single test body runs them all. A last test prints the
 * usage text directly from given settings.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// The usage text with its three placeholders filled in.
std::string usage(const std::string& output_path, int start_address, int megabytes)
{
    // Written out in full rather than taken from the program, so a change to the printed text must
    // be repeated here. Address and size are signed because the program shows them so.
    return "\nUsage: ZynMemDump adapter [-f:filename] [-a:n] [-s:m] [-?]\n\n"
           "  adapter\tSpecifies Zyn adapter instance (e.g. OrtuZyn3).\n"
           "  -f:filename\tFile to dump memory to (default is " + output_path + ").\n"
           "  -a:n\t\tAddress to start at (default is " + std::to_string(start_address) + ").\n"
           "  -s:m\t\tSize in MB to dump (default is " + std::to_string(megabytes) + ").\n"
           "  -?\t\tPrints this message.\n";
}

// One command line and what must come of it.
struct parse_case {
    const char* name;
    std::vector<const char*> arguments;  // after the program name
    bool accepted;
    // The settings after the parse; when it fails, as the arguments left of
    // the bad one made them, which the usage text shows.
    const char* adapter_name;
    // Compared as text; an empty string means that -f: was given without a name.
    const char* output_path;
    std::uint32_t start_address;
    // In bytes, signed and 64 bits wide, so that a negative or huge number of MB keeps its sign
    // and size instead of wrapping into a plausible one.
    std::int64_t dump_size;
};

// Test logs name the case rather than dump its bytes.
void PrintTo(const parse_case& c, std::ostream* out) { *out << c.name; }

// What a case expects when no -s: option was read before the parse ended.
constexpr std::int64_t DEFAULT_SIZE = 4 * MB;
// The address expected for -4294967296: the number stops at the lowest 32-bit signed value, whose
// bits read as unsigned are 0x80000000. Plain wrapping would give 0, a valid start.
constexpr std::uint32_t FAR_ABOVE_WINDOW = 0x80000000u;

// The first argument is taken as the adapter name whatever it looks like, even -?. Numbers are
// read as far as their digits go, and the two options differ when there are none: -a:zz keeps the
// earlier address, while -s:abc sets the size to 0. Values out of range stop at a limit:
// -a:0x100000000 gives 0xFFFFFFFF, and -s:4294967296 gives INT32_MAX MB. A small negative address
// wraps, so -5 becomes 0xFFFFFFFB. Option letters must be lower case and followed by a colon,
// except -?.
const parse_case CASES[] = {
    {"no arguments", {}, false, nullptr, "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"adapter only", {"OrtuZyn3"}, true, "OrtuZyn3", "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"typical run", {"OrtuZyn3", "-a:0x100000", "-s:1", "-f:img.bin"}, true, "OrtuZyn3", "img.bin",
     0x100000, MB},
    {"question mark", {"OrtuZyn3", "-?"}, false, "OrtuZyn3", "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"question mark with colon", {"OrtuZyn3", "-?:"}, false, "OrtuZyn3", "ZynMemDump.out", 0,
     DEFAULT_SIZE},
    {"switch as adapter name", {"-?"}, true, "-?", "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"upper-case letter", {"OrtuZyn3", "-A:5"}, false, "OrtuZyn3", "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"missing colon", {"OrtuZyn3", "-a5"}, false, "OrtuZyn3", "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"unknown letter", {"OrtuZyn3", "-x:1"}, false, "OrtuZyn3", "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"second plain word", {"OrtuZyn3", "more"}, false, "OrtuZyn3", "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"bare switch", {"OrtuZyn3", "-"}, false, "OrtuZyn3", "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"empty argument", {"OrtuZyn3", ""}, false, "OrtuZyn3", "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"slash switch", {"OrtuZyn3", "/s:2"}, true, "OrtuZyn3", "ZynMemDump.out", 0, 2 * MB},
    {"hex lower x", {"OrtuZyn3", "-a:0x100"}, true, "OrtuZyn3", "ZynMemDump.out", 256, DEFAULT_SIZE},
    {"hex upper X", {"OrtuZyn3", "-a:0X100"}, true, "OrtuZyn3", "ZynMemDump.out", 256, DEFAULT_SIZE},
    {"hex digits of either case", {"OrtuZyn3", "-a:0xaBcDeF"}, true, "OrtuZyn3", "ZynMemDump.out",
     0xABCDEF, DEFAULT_SIZE},
    {"decimal", {"OrtuZyn3", "-a:256"}, true, "OrtuZyn3", "ZynMemDump.out", 256, DEFAULT_SIZE},
    {"hex digits without x read as decimal", {"OrtuZyn3", "-a:ff"}, true, "OrtuZyn3",
     "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"unreadable address keeps the earlier one", {"OrtuZyn3", "-a:4096", "-a:zz"}, true, "OrtuZyn3",
     "ZynMemDump.out", 4096, DEFAULT_SIZE},
    {"address with blanks and plus", {"OrtuZyn3", "-a: \t+12x"}, true, "OrtuZyn3", "ZynMemDump.out",
     12, DEFAULT_SIZE},
    {"address after every white-space character", {"OrtuZyn3", "-a:\v\f\r\n \t31"}, true, "OrtuZyn3",
     "ZynMemDump.out", 31, DEFAULT_SIZE},
    {"bare 0x prefix reads zero", {"OrtuZyn3", "-a:5", "-a:0x"}, true, "OrtuZyn3", "ZynMemDump.out", 0,
     DEFAULT_SIZE},
    {"negative address wraps far above", {"OrtuZyn3", "-a:-1"}, true, "OrtuZyn3", "ZynMemDump.out",
     0xFFFFFFFFu, DEFAULT_SIZE},
    // The second character decides the base: "-0x1000" is decimal, read up to the 'x'.
    {"signed hex is read as decimal", {"OrtuZyn3", "-a:8", "-a:-0x1000"}, true, "OrtuZyn3",
     "ZynMemDump.out", 0, DEFAULT_SIZE},
    {"hex after sign-free x", {"OrtuZyn3", "-a:1x5"}, true, "OrtuZyn3", "ZynMemDump.out", 1,
     DEFAULT_SIZE},
    {"address of 2^32 does not wrap to 0", {"OrtuZyn3", "-a:0x100000000"}, true, "OrtuZyn3",
     "ZynMemDump.out", 0xFFFFFFFFu, DEFAULT_SIZE},
    {"huge decimal address", {"OrtuZyn3", "-a:99999999999999999999999999"}, true, "OrtuZyn3",
     "ZynMemDump.out", 0xFFFFFFFFu, DEFAULT_SIZE},
    {"negative -2^32 does not wrap to 0", {"OrtuZyn3", "-a:-4294967296"}, true, "OrtuZyn3",
     "ZynMemDump.out", FAR_ABOVE_WINDOW, DEFAULT_SIZE},
    {"size with trailing junk", {"OrtuZyn3", "-s:2abc"}, true, "OrtuZyn3", "ZynMemDump.out", 0, 2 * MB},
    {"size after every white-space character", {"OrtuZyn3", "-s:\n\r\f\v\t 3"}, true, "OrtuZyn3",
     "ZynMemDump.out", 0, 3 * MB},
    {"empty size", {"OrtuZyn3", "-s:"}, true, "OrtuZyn3", "ZynMemDump.out", 0, 0},
    {"unreadable size", {"OrtuZyn3", "-s:abc"}, true, "OrtuZyn3", "ZynMemDump.out", 0, 0},
    {"negative size", {"OrtuZyn3", "-s:-1"}, true, "OrtuZyn3", "ZynMemDump.out", 0, -MB},
    {"size of 4097 MB stays large", {"OrtuZyn3", "-s:4097"}, true, "OrtuZyn3", "ZynMemDump.out", 0,
     4097 * MB},
    {"size of 2^32 MB does not wrap", {"OrtuZyn3", "-s:4294967296"}, true, "OrtuZyn3",
     "ZynMemDump.out", 0, std::int64_t{INT32_MAX} * MB},
    {"size far below zero", {"OrtuZyn3", "-s:-99999999999"}, true, "OrtuZyn3", "ZynMemDump.out", 0,
     std::int64_t{INT32_MIN} * MB},
    // The one magnitude whose negation does not fit 32 bits (the sanitized build sees it).
    {"size of exactly -2^31", {"OrtuZyn3", "-s:-2147483648"}, true, "OrtuZyn3", "ZynMemDump.out", 0,
     std::int64_t{INT32_MIN} * MB},
    {"empty file name", {"OrtuZyn3", "-f:"}, true, "OrtuZyn3", "", 0, DEFAULT_SIZE},
    {"last option wins", {"OrtuZyn3", "-f:a.bin", "-f:b.bin"}, true, "OrtuZyn3", "b.bin", 0,
     DEFAULT_SIZE},
    // The usage text shows the settings as the options before the bad argument left them.
    {"bad option after good ones", {"OrtuZyn3", "-s:2", "-q:1", "-s:3"}, false, "OrtuZyn3",
     "ZynMemDump.out", 0, 2 * MB},
    {"usage after every option", {"OrtuZyn3", "-s:2", "-f:x.bin", "-a:-5", "-?"}, false, "OrtuZyn3",
     "x.bin", 0xFFFFFFFBu, 2 * MB},
    {"unknown option after an address", {"OrtuZyn3", "-a:0x10", "-x:1"}, false, "OrtuZyn3",
     "ZynMemDump.out", 16, DEFAULT_SIZE},
    {"plain word after a negative size", {"OrtuZyn3", "-s:-1", "more"}, false, "OrtuZyn3",
     "ZynMemDump.out", 0, -MB},
    {"usage after an empty file name", {"OrtuZyn3", "-f:", "-?"}, false, "OrtuZyn3", "", 0,
     DEFAULT_SIZE},
};

// Needs no set-up of its own: each case builds its arguments and settings afresh in the test body.
class command_line : public testing::TestWithParam<parse_case> {};

TEST_P(command_line, fills_settings_or_prints_usage)
{
    const parse_case& c = GetParam();
    // The program name takes element 0, so the case's own arguments start at 1, as they do in
    // main.
    std::vector<const char*> argv{"ZynMemDump"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());

    // Starts from the real defaults, so the cases that leave out an option check those values too.
    dump_settings settings = default_dump_settings();
    testing::internal::CaptureStdout();
    // No null pointer follows the last argument, so the count alone marks the end of the list.
    const bool accepted = parse_command_line(static_cast<int>(argv.size()), argv.data(), &settings);
    // Ends the capture before the first assertion. A fatal failure with the capture still on would
    // leave the test early, and GoogleTest allows only one capture of stdout at a time.
    const std::string printed = testing::internal::GetCapturedStdout();

    // Fatal, since the text expected next depends on this result.
    ASSERT_EQ(accepted, c.accepted);
    // An accepted line prints nothing. A refused one prints the usage text with the case's
    // settings: address 0xFFFFFFFB is shown as -5, and a size of -MB as -1.
    EXPECT_EQ(printed, accepted ? ""
                                : usage(c.output_path, static_cast<int>(c.start_address),
                                        static_cast<int>(c.dump_size / MB)));
    // The argument itself, not a copy; absent without any argument.
    EXPECT_EQ(settings.adapter_name, argv.size() > 1 ? argv[1] : nullptr);
    // Compares the characters, as the path may point into an argument, just after -f:, and not to
    // the table's own string.
    EXPECT_STREQ(settings.output_path, c.output_path);
    EXPECT_EQ(settings.start_address, c.start_address);
    EXPECT_EQ(settings.dump_size, c.dump_size);
}

// Turns the readable case names into test names.
INSTANTIATE_TEST_SUITE_P(cases, command_line, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<parse_case>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 // GoogleTest takes only letters, digits and underscores here, so
                                 // "size of 2^32 MB does not wrap" becomes
                                 // size_of_2_32_MB_does_not_wrap. Names must stay distinct after
                                 // this: two that differ only in punctuation would clash. The cast
                                 // is needed because isalnum is undefined for a negative char.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// Calls the printing function without a parse, so a fault in the text can be told from one in the
// parser.
TEST(command_line_usage, fills_placeholders_from_the_given_settings)
{
    // The address shows as a signed number, so the top of the range reads -1.
    const dump_settings settings{"X", "out.img", 0xFFFFFFFFu, 3 * MB};
    testing::internal::CaptureStdout();
    print_usage(settings);
    // The adapter name X appears nowhere in the expected text, whose example name is fixed, and
    // the size of 3 * MB bytes is shown as 3.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), usage("out.img", -1, 3));
}

}  // namespace
