#include "app/settings.h"

#include "app/console.h"
#include "app/number_text.h"

#include <cstring>

namespace {

// "-x:value" or "/x:value": a switch character, the option letter, a colon.
bool has_option_form(const char* argument)
{
    return (argument[0] == '-' || argument[0] == '/') && argument[1] != '\0' && argument[2] == ':';
}

// Applies one option; false for a letter that is not an option (or '?').
bool apply_option(char letter, const char* value, dump_settings* settings)
{
    switch (letter) {
    case 'a':
        // An unreadable address leaves the earlier one in place.
        read_address_text(value, &settings->start_address);
        return true;
    case 'f':
        settings->output_path = value;
        return true;
    case 's':
        settings->dump_size = static_cast<std::int64_t>(read_count_text(value)) * MB;
        return true;
    default:
        return false;
    }
}

}  // namespace

dump_settings default_dump_settings()
{
    return dump_settings{nullptr, "ZynMemDump.out", 0, 4 * MB};
}

void print_usage(const dump_settings& settings)
{
    console_print("\nUsage: ZynMemDump adapter [-f:filename] [-a:n] [-s:m] [-?]\n\n");
    console_print("  adapter\tSpecifies Zyn adapter instance (e.g. OrtuZyn3).\n");
    console_print("  -f:filename\tFile to dump memory to (default is %s).\n", settings.output_path);
    console_print("  -a:n\t\tAddress to start at (default is %d).\n",
                  static_cast<int>(settings.start_address));
    console_print("  -s:m\t\tSize in MB to dump (default is %d).\n",
                  static_cast<int>(settings.dump_size / MB));
    console_print("  -?\t\tPrints this message.\n");
}

bool parse_command_line(int argc, const char* const* argv, dump_settings* settings)
{
    // The usage text shows the settings as the parse has left them: options
    // to the left of a bad argument (or of -?) have already been applied.
    if (argc < 2) {
        print_usage(*settings);
        return false;
    }
    settings->adapter_name = argv[1];
    for (int i = 2; i < argc; ++i) {
        const char* argument = argv[i];
        if (!has_option_form(argument) || !apply_option(argument[1], argument + 3, settings)) {
            print_usage(*settings);
            return false;
        }
    }
    return true;
}
