/*
 * Works out which folder holds the device sockets, makes it if needed, and accepts it only after
 * checking its type, owner and mode. The path comes from the environment or the effective user id,
 * and preparing ends in the same privacy check that callers can run alone. The refusal text reads
 * errno on entry, so nothing may run between a failed prepare and it.
 */
#include "device_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string device_dir_path()
{
    const char* runtime = std::getenv(ZYN_DEVICE_DIR_VARIABLE);
    // A relative XDG_RUNTIME_DIR is invalid, and is ignored as if it were unset.
    if (runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/" ZYN_DEVICE_DIR_NAME;
    }
    return device_dir_fallback(geteuid());
}

std::string device_dir_fallback(unsigned uid) { return ZYN_DEVICE_DIR_FALLBACK_PREFIX + std::to_string(uid); }

bool device_dir_is_private(const std::string& dir)
{
    struct stat info {};
    // lstat does not follow a link, so a link to a private folder fails S_ISDIR. Mode 0750 fails
    // too, as 0750 & 077 leaves 050.
    return lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 077) == 0;
}

bool device_dir_prepare(const std::string& dir)
{
    // EEXIST is no failure here, but whatever already has the name must still pass the check
    // below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    return device_dir_is_private(dir);
}

namespace {

std::string user_text(uid_t uid)
{
    std::string number = "uid " + std::to_string(uid);
    passwd entry{};
    passwd* found = nullptr;
    char names[1024];
    // An unknown user gives 0 with a null `found`, and an entry too big for `names` gives an
    // error; both fall back to the number.
    if (getpwuid_r(uid, &entry, names, sizeof names, &found) == 0 && found != nullptr) {
        return std::string(found->pw_name) + " (" + number + ")";
    }
    return number;
}

}  // namespace

std::string device_dir_refusal(const std::string& dir)
{
    // Saved first, since the string building and lstat below may change errno.
    const int made_error = errno;
    std::string refusal = "device folder " + dir;
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) {
        refusal += std::string(" is missing and cannot be made (") + std::strerror(made_error) + ")";
    } else {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        const char* kind = S_ISDIR(info.st_mode) ? "a folder" : S_ISLNK(info.st_mode) ? "a link" : "not a folder";
        refusal += " is not private to this user, " + user_text(geteuid()) + ": it is " + kind + " of " +
                   user_text(info.st_uid) + ", mode " + mode;
    }
    return refusal + ZYN_DEVICE_DIR_WAY_OUT;
}

bool device_name_is_plain(const std::string& name)
{
    const std::size_t sun_path_size = sizeof(sockaddr_un{}.sun_path);
    // Strictly less, which leaves a byte for the terminating null.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() < sun_path_size;
}
