// The Linux stand-in's _fsopen as the tool opens its output file: the mode of
// a new file, a terminal put in the file's place before the probe for other
// writers, and a probe that cannot read the file.
#include "support/open_hook.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string contents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class output_file : public testing::Test {
protected:
    void SetUp() override
    {
        open_hook::reset();
        ASSERT_FALSE(dir_.path().empty()) << "cannot make a folder in " << testing::TempDir();
        path_ = dir_.path() + "/image.bin";
    }
    void TearDown() override { open_hook::reset(); }

    const temp_folder dir_{"zyn-output-file"};
    std::string path_;
};

// A new file is made as std::fopen makes one: 0666 less the umask.
TEST_F(output_file, a_new_file_has_the_mode_fopen_gives_it)
{
    for (const mode_t mask : {mode_t{0}, mode_t{027}}) {
        unlink(path_.c_str());
        const mode_t before = umask(mask);
        std::FILE* const file = _fsopen(path_.c_str(), "wb", _SH_DENYWR);
        umask(before);
        ASSERT_NE(file, nullptr) << std::strerror(errno);
        std::fclose(file);
        struct stat made {};
        ASSERT_EQ(stat(path_.c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0666 & ~mask) << "umask 0" << std::oct << mask;
    }
}

// The probe for other writers opens the file for reading, which for a
// terminal would make it the controlling terminal of a session leader that has
// none, as a process started by a service is (and with it the terminal's
// hang-up and job-control signals). A terminal put in the file's place just
// before the probe is refused, and is not the process's own afterwards. (A
// terminal named as the output file is opened for writing only, which Linux
// never makes a controlling terminal.)
TEST_F(output_file, a_terminal_put_in_the_files_place_does_not_become_the_controlling_one)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
        GTEST_SKIP() << "SKIP (platform): no pseudo-terminal here: " << std::strerror(errno);
    }
    const std::string terminal = ptsname(master);
    const std::string link = dir_.path() + "/out.link";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status: 0 refused without a controlling terminal, 1 it became
        // one, 2 the terminal was taken for the file, 3 no new session or link.
        if (setsid() < 0) {
            _exit(3);
        }
        const std::string turned = link + ".new";
        bool relinked = false;
        open_hook::before_next_read_only([&] {
            relinked = symlink(terminal.c_str(), turned.c_str()) == 0 &&
                       rename(turned.c_str(), link.c_str()) == 0;
        });
        std::FILE* const file = _fsopen(link.c_str(), "wb", _SH_DENYWR);
        if (!relinked) {
            _exit(3);
        }
        const int own = open("/dev/tty", O_RDWR | O_NOCTTY);
        _exit(own >= 0 ? 1 : file != nullptr ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: it became the controlling terminal; 2: taken for the file; 3: no session or link";
}

// The probe for other writers opens the file for reading. When that open is
// refused for the file's permissions alone, the file is one the user may
// write but not read, and is written; any other failure tells nothing of
// other writers, and the open is refused with the file untouched.
TEST_F(output_file, a_probe_that_cannot_read_the_file_refuses_it_unless_for_its_permissions)
{
    const struct {
        int error;
        bool opened;
    } probes[] = {{EACCES, true}, {EPERM, false}, {EIO, false}};
    for (const auto& p : probes) {
        std::ofstream(path_, std::ios::binary) << "an older image";
        open_hook::before_next_read_only(nullptr, p.error);
        std::FILE* const file = _fsopen(path_.c_str(), "wb", _SH_DENYWR);
        open_hook::reset();
        EXPECT_EQ(file != nullptr, p.opened) << "the probe's open failed with " << std::strerror(p.error);
        if (file != nullptr) {
            std::fclose(file);
        }
        EXPECT_EQ(contents(path_), p.opened ? "" : "an older image") << std::strerror(p.error);
    }
}

}  // namespace
