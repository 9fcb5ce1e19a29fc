// A fresh folder of a test's own in the test temp folder (TEST_TMPDIR or TMPDIR, as GoogleTest's
// TempDir() finds it, else /tmp), removed with everything in it however the test ends: a failed
// assertion leaves the test early, past any clean-up written after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class temp_folder {
public:
    explicit temp_folder(const std::string& prefix)
    {
        std::string pattern = testing::TempDir() + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~temp_folder()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
