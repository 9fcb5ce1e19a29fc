// Where the stand-in and the simulator look for the device folder.
#include "device_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class device_dir : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        had_runtime_ = old != nullptr;
        old_runtime_ = old != nullptr ? old : "";
    }
    void TearDown() override
    {
        if (had_runtime_) {
            setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }

private:
    bool had_runtime_ = false;
    std::string old_runtime_;
};

TEST_F(device_dir, an_absolute_runtime_folder_is_used_and_any_other_is_ignored)
{
    const std::string fallback = "/tmp/zyn-devices-" + std::to_string(geteuid());
    const struct {
        const char* runtime;  // nullptr: unset
        std::string folder;
    } cases[] = {
        {"/run/user/7", "/run/user/7/zyn-devices"},
        {nullptr, fallback},
        {"", fallback},
        {"run/user/7", fallback},
        {"./run", fallback},
        {"~/run", fallback},
    };
    for (const auto& c : cases) {
        if (c.runtime == nullptr) {
            unsetenv("XDG_RUNTIME_DIR");
        } else {
            setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        }
        EXPECT_EQ(device_dir_path(), c.folder) << (c.runtime == nullptr ? "(unset)" : c.runtime);
    }
}

}  // namespace
