// zyn-adapter-sim's command line: a fault's value is the number given, or
// the option is refused; never another number than the one a case names.
#include "sim_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The fault `option` given `value`, and an instance: whether it was taken,
// and the value then set.
struct parsed {
    bool taken;
    std::uint32_t value;
};

parsed parse_fault(const std::string& option, const char* value, std::uint32_t id)
{
    const std::vector<const char*> argv{"zyn-adapter-sim", option.c_str(), value, "OrtuZyn3"};
    sim_options options;
    std::string error;
    const bool taken = parse_sim_options(static_cast<int>(argv.size()), argv.data(), &options, &error);
    EXPECT_EQ(error, taken ? "" : option + " needs a number") << option << " " << value;
    return {taken, options.faults.*MODEL_FAULT_TABLE[id].field};
}

TEST(sim_options, a_fault_value_is_the_number_given_or_refused)
{
    const struct {
        const char* value;
        bool taken;
        std::uint32_t set;
    } values[] = {
        {"0", true, 0},
        {"4294967295", true, UINT32_MAX},
        // Past 32 bits: refused, not cut to the low bits (4294967297 is not 1).
        {"4294967297", false, 0},
        {"18446744073709551617", false, 0},
        {"-1", false, 0},
        {"5x", false, 0},
        {"", false, 0},
    };
    for (std::uint32_t id = 0; id < FAULT_ID_COUNT; ++id) {
        const std::string option = MODEL_FAULT_TABLE[id].option;
        for (const auto& v : values) {
            const parsed got = parse_fault(option, v.value, id);
            EXPECT_EQ(got.taken, v.taken) << option << " " << v.value;
            if (got.taken) {
                EXPECT_EQ(got.value, v.set) << option << " " << v.value;
            }
        }
    }
}

}  // namespace
