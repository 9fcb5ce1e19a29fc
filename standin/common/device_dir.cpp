#include "device_dir.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

std::string device_dir_path()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR is invalid, and is ignored as if it were unset.
    if (runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/zyn-devices";
    }
    return "/tmp/zyn-devices-" + std::to_string(geteuid());
}

bool device_dir_is_private(const std::string& dir)
{
    struct stat info {};
    return lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 077) == 0;
}

bool device_dir_prepare(const std::string& dir)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    return device_dir_is_private(dir);
}

bool device_name_is_plain(const std::string& name)
{
    const std::size_t sun_path_size = sizeof(sockaddr_un{}.sun_path);
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() < sun_path_size;
}
