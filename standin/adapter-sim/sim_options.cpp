/*
 * Turns the command line into a sim_options and builds the matching help text. Parser and help
 * both walk MODEL_FAULT_TABLE, so an entry added there becomes a documented option without a
 * change here. Arguments are read once from left to right, and the first bad one ends the reading
 * with a message that main prints above the usage. What was stored before it stays in `options`,
 * so the result is meant for use only after success.
 */
#include "sim_options.h"

#include "device_dir.h"
#include "server_ready.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string sim_usage()
{
    std::string usage =
        "usage: zyn-adapter-sim [options] [--] NAME...\n"
        "Serves each named simulated adapter instance until stopped; prints \"" ZYN_SERVER_READY "\" once all accept\n"
        "requests. Faults count the requests of one open handle from 1.\n";
    for (const model_fault_entry& fault : MODEL_FAULT_TABLE) {
        std::string option = std::string("  ") + fault.option + " N";
        // Pads to column 23, where the help of the file options below starts too: "  --fail-at N"
        // has 13 characters and gets 10 spaces. A name of 23 or more gets a single space instead.
        option.resize(option.size() < 23 ? 23 : option.size() + 1, ' ');
        usage += option + fault.help + "\n";
    }
    usage +=
        "  --image FILE         adapter memory contents (at most 16 MB; zero past its end)\n"
        "  --log FILE           append a line for each request, and \"vanish\" when --exit-after\n"
        "                       ends it (not when a signal stops it)\n"
        "  --open-log FILE      append a line for each open: path, parameters, accepted/refused\n"
        "  --                   ends the options: every later argument is an instance name\n"
        "  --help               prints this text\n";
    return usage;
}

namespace {

bool read_number(const char* text, std::uint32_t* value)
{
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
    // first character must be a digit. The null case is an option that ends the command line.
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise count as this number's.
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 10);
    // Refuses trailing text such as "12x" and anything above 4294967295, which the cast below
    // would cut.
    if (errno != 0 || *end != '\0' || number > UINT32_MAX) {
        return false;
    }
    *value = static_cast<std::uint32_t>(number);
    return true;
}

bool add_instance(const char* name, sim_options* options, std::string* error)
{
    if (!device_name_is_plain(name)) {
        *error = std::string("not a plain instance name: ") + name;
        return false;
    }
    options->instance_names.emplace_back(name);
    return true;
}

}  // namespace

bool parse_sim_options(int argc, const char* const* argv, sim_options* options, std::string* error)
{
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // A lone "-" counts as an option here and ends as unknown. After "--" even a name with a
        // leading dash goes to add_instance.
        if (options_ended || argument[0] != '-') {
            if (!add_instance(argument, options, error)) {
                return false;
            }
            continue;
        }
        if (std::strcmp(argument, "--") == 0) {
            options_ended = true;
            continue;
        }
        if (std::strcmp(argument, "--help") == 0) {
            options->help = true;
            // Returns before the check for instance names, so "--help" alone is accepted.
            return true;
        }
        // The next argument is taken as it stands, even with a leading dash: "--log --help" names
        // a log file "--help". It is null at the end of the line, which each kind of option
        // reports in its own words.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool known = false;
        for (std::uint32_t id = 0; id < FAULT_ID_COUNT; ++id) {
            if (std::strcmp(argument, MODEL_FAULT_TABLE[id].option) == 0) {
                std::uint32_t number = 0;
                if (!read_number(value, &number)) {
                    *error = std::string(argument) + " needs a number";
                    return false;
                }
                model_fault_set(&options->faults, id, number);
                known = true;
            }
        }
        const struct {
            const char* name;
            std::string* target;
        } files[] = {{"--image", &options->image_path},
                     {"--log", &options->log_path},
                     {"--open-log", &options->open_log_path}};
        for (const auto& option : files) {
            if (std::strcmp(argument, option.name) == 0) {
                if (value == nullptr) {
                    *error = std::string(option.name) + " needs a file";
                    return false;
                }
                *option.target = value;
                known = true;
            }
        }
        if (!known) {
            *error = std::string("unknown option ") + argument;
            return false;
        }
        // Steps over the value, which would otherwise be read as an instance name.
        ++i;
    }
    if (options->instance_names.empty()) {
        *error = "no instance name given";
        return false;
    }
    return true;
}
