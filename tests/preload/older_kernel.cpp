// libzyn-older-kernel: preloaded into zyn-adapter-sim (LD_PRELOAD) to play a
// kernel older than this one, which lacks the socket options that
// ZYN_LACKING_SOCKET_OPTIONS names (their SOL_SOCKET numbers, separated by
// commas): setsockopt fails for them as such a kernel makes it, with
// ENOPROTOOPT. So the paths for older kernels run here too.
//
// With ZYN_LACKING_UNIX_DIAG set, it plays a kernel that has the socket
// diagnostics but not their handler for Unix sockets (unix_diag, a module
// that a container may not load): every query for that family asks for one
// that no kernel answers, and the kernel's reply is ENOENT, as there.
#include <dlfcn.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

namespace {

// A family with no handler of the socket diagnostics in any kernel, and no
// module that could give it one.
constexpr std::uint8_t UNANSWERED_FAMILY = AF_UNSPEC;

bool is_diagnostics_socket(int fd)
{
    int domain = 0;
    int protocol = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_NETLINK) {
        return false;
    }
    size = sizeof protocol;
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == NETLINK_SOCK_DIAG;
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buffer, std::size_t size, int flags)
{
    using send_call = ssize_t (*)(int, const void*, std::size_t, int);
    static send_call const real = reinterpret_cast<send_call>(dlsym(RTLD_NEXT, "send"));
    constexpr std::size_t FAMILY_AT = sizeof(nlmsghdr) + offsetof(sock_diag_req, sdiag_family);
    if (std::getenv("ZYN_LACKING_UNIX_DIAG") == nullptr || size <= FAMILY_AT || !is_diagnostics_socket(fd)) {
        return real(fd, buffer, size, flags);
    }
    std::vector<unsigned char> query(static_cast<const unsigned char*>(buffer),
                                     static_cast<const unsigned char*>(buffer) + size);
    if (query[FAMILY_AT] == AF_UNIX) {
        query[FAMILY_AT] = UNANSWERED_FAMILY;
    }
    return real(fd, query.data(), query.size(), flags);
}
