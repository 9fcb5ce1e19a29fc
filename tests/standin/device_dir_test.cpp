// Where the stand-in and the simulator look for the device folder.
#include "device_dir.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Checks which folder device_dir_path() picks from the environment, and what device_dir_refusal()
// says of a folder that device_dir_prepare() turned down. The first test rewrites a variable of
// the whole process, so it runs in a fixture that saves the old value before and puts it back
// after. The refusal test hands its folders over directly and needs no fixture.
class device_dir : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv(ZYN_DEVICE_DIR_VARIABLE);
        had_runtime_ = old != nullptr;
        // Copied, since a later setenv or unsetenv may invalidate the pointer getenv gave.
        old_runtime_ = old != nullptr ? old : "";
    }
    void TearDown() override
    {
        if (had_runtime_) {
            setenv(ZYN_DEVICE_DIR_VARIABLE, old_runtime_.c_str(), 1);
        } else {
            unsetenv(ZYN_DEVICE_DIR_VARIABLE);
        }
    }

private:
    // Kept apart from the text: unset and set to "" both leave old_runtime_ empty, yet TearDown
    // must restore them differently.
    bool had_runtime_ = false;
    std::string old_runtime_;
};

TEST_F(device_dir, an_absolute_runtime_folder_is_used_and_any_other_is_ignored)
{
    const std::string fallback = device_dir_fallback(geteuid());
    const struct {
        const char* runtime;  // nullptr: unset
        std::string folder;
    } cases[] = {
        {"/run/user/7", "/run/user/7/" ZYN_DEVICE_DIR_NAME},
        {nullptr, fallback},
        {"", fallback},
        {"run/user/7", fallback},
        {"./run", fallback},
        {"~/run", fallback},
    };
    // All cases share one process, so they hold only if the variable is read afresh at each call.
    for (const auto& c : cases) {
        if (c.runtime == nullptr) {
            unsetenv(ZYN_DEVICE_DIR_VARIABLE);
        } else {
            setenv(ZYN_DEVICE_DIR_VARIABLE, c.runtime, 1);
        }
        EXPECT_EQ(device_dir_path(), c.folder) << (c.runtime == nullptr ? "(unset)" : c.runtime);
    }
}

// What the person who started the simulator is told when the folder cannot
// be used, each time with the way out.
TEST(device_dir_refusal, names_the_folder_its_owner_and_mode_or_why_it_could_not_be_made)
{
    const temp_folder scratch("zyn-dir-test");
    ASSERT_FALSE(scratch.path().empty()) << "cannot make a folder in " << testing::TempDir();
    const std::string& base = scratch.path();
    const std::string open_folder = base + "/open";
    ASSERT_EQ(mkdir(open_folder.c_str(), 0700), 0);
    // The umask can take bits from mkdir's mode but not from chmod's, so the refusal can be
    // expected to quote exactly 0750.
    ASSERT_EQ(chmod(open_folder.c_str(), 0750), 0);
    const passwd* me = getpwuid(geteuid());
    const std::string uid = "uid " + std::to_string(geteuid());
    // A uid without a passwd entry gives null, and the bare "uid N" is then expected.
    const std::string user_text = me != nullptr ? std::string(me->pw_name) + " (" + uid + ")" : uid;
    const std::string way_out = ZYN_DEVICE_DIR_WAY_OUT;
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
}

}  // namespace
