// The run settings and the command line that fills them.
#ifndef ZYN_APP_SETTINGS_H
#define ZYN_APP_SETTINGS_H

#include <cstdint>

constexpr std::int64_t MB = std::int64_t{1} << 20;

struct dump_settings {
    const char* adapter_name;     // the first argument's own text; absent until parsed
    const char* output_path;      // refers to the argument's own text, never copied
    std::uint32_t start_address;  // adapter address of the next byte to dump
    std::int64_t dump_size;       // bytes still to dump; wide enough for any MB count times MB
};

// The built-in defaults: "ZynMemDump.out", address 0, 4 MB.
dump_settings default_dump_settings();

// Reads the arguments (program name first) into `settings`, which holds the
// defaults on entry. On failure the usage text has already been printed, its
// placeholders showing the settings as the options left of the bad argument
// (or of -?) made them, and the process ends with status 1.
bool parse_command_line(int argc, const char* const* argv, dump_settings* settings);

// Prints the usage text, its placeholders filled from `settings`.
void print_usage(const dump_settings& settings);

#endif
