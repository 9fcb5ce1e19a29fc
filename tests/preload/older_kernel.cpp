// libzyn-older-kernel: preloaded into zyn-adapter-sim (LD_PRELOAD) to play a
// kernel older than this one, which lacks the socket options that
// ZYN_LACKING_SOCKET_OPTIONS names (their SOL_SOCKET numbers, separated by
// commas): setsockopt fails for them as such a kernel makes it, with
// ENOPROTOOPT. So the paths for older kernels run here too.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool lacking(int level, int name)
{
    const char* const listed = std::getenv("ZYN_LACKING_SOCKET_OPTIONS");
    if (level != SOL_SOCKET || listed == nullptr) {
        return false;
    }
    const std::string options = std::string(",") + listed + ",";
    return options.find("," + std::to_string(name) + ",") != std::string::npos;
}

}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t size)
{
    if (lacking(level, name)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    using setsockopt_call = int (*)(int, int, int, const void*, socklen_t);
    static setsockopt_call const real = reinterpret_cast<setsockopt_call>(dlsym(RTLD_NEXT, "setsockopt"));
    return real(fd, level, name, value, size);
}
