#include "sim_options.h"

#include "device_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char SIM_USAGE[] =
    "usage: zyn-adapter-sim [options] NAME...\n"
    "Serves each named simulated adapter instance until stopped; prints \"ready\" once all accept\n"
    "requests. Faults count the requests of one open handle from 1.\n"
    "  --fail-at N          request N fails\n"
    "  --deliver N          every request delivers at most N bytes\n"
    "  --reply-size N       answers report N returned bytes instead of 24\n"
    "  --zero-at N          request N completes with transferred = 0\n"
    "  --over-report-at N   request N reports transferred = length + 16\n"
    "  --exit-after N       exit right after answering request N\n"
    "  --image FILE         adapter memory contents (at most 16 MB; zero past its end)\n"
    "  --log FILE           append each request block, six hex words a line\n"
    "  --open-log FILE      append each open: path, access, share, security attributes,\n"
    "                       disposition, flags, template (hex) and accepted/refused\n";

namespace {

bool read_number(const char* text, std::uint32_t* value)
{
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || number > UINT32_MAX) {
        return false;
    }
    *value = static_cast<std::uint32_t>(number);
    return true;
}

}  // namespace

bool parse_sim_options(int argc, const char* const* argv, sim_options* options, std::string* error)
{
    struct numeric_option {
        const char* name;
        std::uint32_t* target;
    };
    model_faults& faults = options->faults;
    const numeric_option numeric[] = {
        {"--fail-at", &faults.fail_at},       {"--deliver", &faults.deliver_limit},
        {"--reply-size", &faults.reply_size}, {"--zero-at", &faults.zero_at},
        {"--over-report-at", &faults.over_report_at}, {"--exit-after", &faults.exit_after},
    };

    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] != '-') {
            if (!device_name_is_plain(argument)) {
                *error = std::string("not a plain instance name: ") + argument;
                return false;
            }
            options->instance_names.emplace_back(argument);
            continue;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool known = false;
        for (const numeric_option& option : numeric) {
            if (std::strcmp(argument, option.name) == 0) {
                if (!read_number(value, option.target)) {
                    *error = std::string(option.name) + " needs a number";
                    return false;
                }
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
        faults.has_reply_size = faults.has_reply_size || std::strcmp(argument, "--reply-size") == 0;
        ++i;
    }
    if (options->instance_names.empty()) {
        *error = "no instance name given";
        return false;
    }
    return true;
}
