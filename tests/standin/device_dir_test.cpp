// Where the stand-in and the simulator look for the device folder.
#include "device_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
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

// What the person who started the simulator is told when the folder cannot
// be used, each time with the way out.
TEST(device_dir_refusal, names_the_folder_its_owner_and_mode_or_why_it_could_not_be_made)
{
    char base_template[] = "/tmp/zyn-dir-test-XXXXXX";
    const std::string base = mkdtemp(base_template);
    const std::string open_folder = base + "/open";
    ASSERT_EQ(mkdir(open_folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_folder.c_str(), 0750), 0);
    const passwd* me = getpwuid(geteuid());
    const std::string uid = "uid " + std::to_string(geteuid());
    const std::string user_text = me != nullptr ? std::string(me->pw_name) + " (" + uid + ")" : uid;
    const std::string way_out =
        ". To use another, set XDG_RUNTIME_DIR to a folder of your own with mode 0700; its zyn-devices folder is "
        "then used.";
    const struct {
        std::string folder;
        std::string refusal;
    } cases[] = {
        {base + "/none/zyn-devices",
         "device folder " + base + "/none/zyn-devices is missing and cannot be made (No such file or directory)" +
             way_out},
        {open_folder, "device folder " + open_folder + " is not private to this user, " + user_text +
                          ": it is a folder of " + user_text + ", mode 0750" + way_out},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(device_dir_prepare(c.folder)) << c.folder;
        EXPECT_EQ(device_dir_refusal(c.folder), c.refusal);
    }
    rmdir(open_folder.c_str());
    rmdir(base.c_str());
}

}  // namespace
