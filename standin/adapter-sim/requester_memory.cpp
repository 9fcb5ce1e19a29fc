/*
 * Finds the socket at the far end of a Unix connection and writes a request's data into the
 * process that holds it. The server looks the peer up once, when it accepts a connection, and
 * passes it to requester_write with that connection's own binding for each answer that carries
 * data. A write binds the process, checks that it lives, checks that it holds the socket and only
 * then writes, stopping at the first step that fails. The binding keeps its handles and the last
 * seen descriptor number between requests, so a steady client needs few system calls; a failure
 * discards them all.
 */
#include "requester_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Opens the folder and the memory of whatever process has `pid` now; what
// the folder names is checked afterwards, on the handles themselves.
bool bind_to(requester_memory* memory, pid_t pid)
{
    // An equal pid reuses the handles even if the number has passed to another process. They still
    // name the old one, so holds_peer then fails, and the release after it makes the next request
    // bind afresh.
    if (memory->pid == pid && memory->memory >= 0) {
        return true;
    }
    requester_release(memory);
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    memory->process_folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (memory->process_folder >= 0) {
        // Opened relative to the folder, not by a second path, so both handles belong to one
        // process even if the pid changes hands in between.
        memory->memory = openat(memory->process_folder, "mem", O_WRONLY | O_CLOEXEC);
    }
    if (memory->memory < 0) {
        requester_release(memory);
        return false;
    }
    memory->pid = pid;
    return true;
}

bool is_peer(int folder, const char* name, const connection_peer& peer)
{
    // Flag 0 follows the link in the fd folder, so `info` describes the open socket and not the
    // link itself.
    struct stat info {};
    return fstatat(folder, name, &info, 0) == 0 && is_peer_socket(info, peer);
}

// Whether the bound process holds the socket `peer` now: where it was last
// seen first, and then among all its descriptors. A process that has ended
// holds nothing, whoever has its number since.
bool holds_peer(requester_memory* memory, const connection_peer& peer)
{
    // Inode 0 is the mark of a failed lookup, so an unknown peer is held by nobody and the write
    // is refused.
    if (peer.inode == 0) {
        return false;
    }
    if (memory->socket_number >= 0) {
        char name[32];
        std::snprintf(name, sizeof name, "fd/%d", memory->socket_number);
        if (is_peer(memory->process_folder, name, peer)) {
            return true;
        }
        // The client may have moved the socket to another number, for instance by dup and close,
        // so a miss here leads to the full search.
        memory->socket_number = -1;
    }
    const int descriptors = openat(memory->process_folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const listing = descriptors < 0 ? nullptr : fdopendir(descriptors);
    if (listing == nullptr) {
        if (descriptors >= 0) {
            // fdopendir takes over the descriptor only when it succeeds; after that closedir
            // closes it, and here it must be closed by hand.
            close(descriptors);
        }
        return false;
    }
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.' && is_peer(descriptors, entry->d_name, peer)) {
            // An entry named "7" is stored as 7, and the next request tries "fd/7" first.
            memory->socket_number = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
            break;
        }
    }
    closedir(listing);
    return memory->socket_number >= 0;
}

}  // namespace

int socket_diagnostics_open()
{
    return socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

// Asks the kernel about the socket by its inode number and takes the peer's inode from the reply's
// attributes. Each failure gives inode 0, which holds_peer refuses.
connection_peer connection_peer_of(int diagnostics, int fd)
{
    struct stat own {};
    if (diagnostics < 0 || fstat(fd, &own) != 0) {
        return connection_peer{0, 0};
    }
    struct {
        nlmsghdr head;
        unix_diag_req request;
    } query{};
    query.head.nlmsg_len = sizeof query;
    query.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.head.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    // This cookie matches any socket, so the inode number alone selects the one asked about.
    query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) unsigned char answer[512];
    ssize_t got = 0;
    if (send(diagnostics, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
        return connection_peer{0, 0};
    }
    do {
        got = recv(diagnostics, answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
    // An error reply has another message type and ends here as well as one too short for the fixed
    // part.
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(unix_diag_msg))) || !NLMSG_OK(head, got) ||
        head->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
        return connection_peer{0, 0};
    }
    const auto* found = static_cast<const unix_diag_msg*>(NLMSG_DATA(head));
    // The request carries only 32 bits of the inode number. Comparing with the full st_ino rejects
    // an answer about another socket whose number merely shares those bits.
    if (found->udiag_ino != own.st_ino) {
        return connection_peer{0, 0};
    }
    // What remains after the two fixed parts is attributes. With a 16-byte header and a 16-byte
    // message, a reply of 40 bytes leaves 8: one attribute header of 4 and an inode of 4.
    int left = static_cast<int>(head->nlmsg_len - NLMSG_LENGTH(sizeof *found));
    for (const auto* item = reinterpret_cast<const rtattr*>(found + 1); RTA_OK(item, left);
         item = RTA_NEXT(item, left)) {
        if (item->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(item) == sizeof(std::uint32_t)) {
            std::uint32_t inode = 0;
            std::memcpy(&inode, RTA_DATA(item), sizeof inode);
            // Both ends live on the kernel's one socket file system, so this end's device number
            // serves for the peer too.
            return connection_peer{own.st_dev, inode};
        }
    }
    return connection_peer{0, 0};
}

bool is_peer_socket(const struct stat& info, const connection_peer& peer)
{
    return S_ISSOCK(info.st_mode) && info.st_ino == peer.inode && info.st_dev == peer.device;
}

// The file offset in the mem file is the virtual address in the target process. An unmapped
// address makes pwrite fail, and a count short of `count` is treated as a failure as well.
bool requester_write(requester_memory* memory, const device_sender& sender, const connection_peer& peer,
                     const std::uint8_t* bytes, std::size_t count, std::uint64_t address)
{
    // The handles are opened first and the process checked through them:
    // what passes is the very process the write goes to.
    const bool written = sender.pid > 0 && bind_to(memory, sender.pid) &&
                         (sender.pidfd < 0 || device_sender_lives(sender)) &&
                         holds_peer(memory, peer) &&
                         pwrite(memory->memory, bytes, count, static_cast<off_t>(address)) ==
                             static_cast<ssize_t>(count);
    if (!written) {
        // The next request binds anew: the process may have ended, or have
        // begun another program, whose memory the old handle does not reach.
        requester_release(memory);
    }
    return written;
}

// Works on a half-opened binding and may be called repeatedly: the fields return to their initial
// values, so a second call closes nothing.
void requester_release(requester_memory* memory)
{
    if (memory->memory >= 0) {
        close(memory->memory);
    }
    if (memory->process_folder >= 0) {
        close(memory->process_folder);
    }
    memory->memory = memory->process_folder = -1;
    memory->pid = 0;
    memory->socket_number = -1;
}
