// zyn-test-peer: the other end of the device socket, for tests of the Win32
// stand-in and of zyn-adapter-sim. It speaks the same wire (device_protocol.h)
// and can get it wrong on purpose.
//
// The modes that try something print what they found as facts, a line
// "NAME VALUE" each (VALUE a number or one word), and leave the verdict to
// the check that runs them. A mode that its starter must wait for prints the
// stand-ins' ready line (server_ready.h) first, once it is there.
//
//   zyn-test-peer serve MODE SOCKET   serves SOCKET to any client, one at a
//                                     time, ready once it listens
//     honest         answers as the model does and writes the data into the caller
//                    (so do all the modes below but claim)
//     claim          answers as the model does but writes nothing: all that a
//                    process of another user could do
//     too-long       every control reply 700 bytes longer than it should be
//     too-short      every control reply 4 bytes shorter
//     wrong-kind     every control reply of the open reply's kind
//     other-request  every control reply names the next request
//     twice          the first control request is answered twice
//     open-too-long  the open reply 92 bytes longer
//   zyn-test-peer flood SOCKET        opens the device, then sends control
//                                     calls until the socket takes no more
//                                     or is closed, is ready then, reads
//                                     no reply until SIGUSR1 comes, then
//                                     reads them all and says whether the
//                                     driver cut it off ("cut-off yes|no"),
//                                     after how many replies of how many
//                                     requests ("replies N", "requests N"),
//                                     and the most it may leave unread
//                                     ("limit N")
//   zyn-test-peer fork-read SOCKET [UID]
//                                     opens the device and forks; the child
//                                     (as user UID, if given) asks for 16
//                                     bytes into a buffer at the address the
//                                     parent has too. Prints how the call
//                                     ended ("requester-call": see
//                                     held-buffer) and what each buffer got
//                                     ("requester-buffer", "opener-buffer":
//                                     nothing, adapter for the bytes asked
//                                     for, other)
//   zyn-test-peer reuse SOCKET PROGRAM ARGS...
//                                     a process opens the device, forks a
//                                     keeper of the connection and ends; then
//                                     PROGRAM runs with that process's pid
//                                     (root only) while the keeper asks for
//                                     other bytes into PROGRAM's 8 KB buffer.
//                                     Status: PROGRAM's; 3 if it could not be
//                                     set up
//   zyn-test-peer stale SOCKET SIM_PID
//                                     a sender opens the device, and while
//                                     the simulator SIM_PID is stopped sends
//                                     STALE_REQUESTS reads into a fixed
//                                     address and ends; a new process is
//                                     given its pid (root only) and maps that
//                                     address. Once the simulator has gone
//                                     on and answered them all (a keeper of
//                                     the connection takes the replies),
//                                     prints how many completed of how many
//                                     sent ("completed N", "requests N") and
//                                     whether the new process's memory was
//                                     written ("memory untouched|written").
//                                     Status 3 if it could not be set up
//   zyn-test-peer stale SOCKET SIM_PID at-write
//                                     the same with one read, sent while the
//                                     simulator runs; the sender ends once
//                                     the simulator has stopped itself at its
//                                     write (the pause library's
//                                     driver-write), after its checks
//   zyn-test-peer stale SOCKET SIM_PID race
//                                     the same with one read, sent while the
//                                     simulator runs, and the sender ends at
//                                     once: a try at the moment between the
//                                     simulator's check and its write, which
//                                     nothing forces
//   zyn-test-peer forge SOCKET        in user and pid namespaces of its own
//                                     (unshare -Ur -p -f): a victim process
//                                     maps a buffer; the sender asks for
//                                     bytes into its own buffer, then into
//                                     the victim's with the victim's pid in
//                                     its credentials. Prints how each call
//                                     ended ("own-call", "forged-call": see
//                                     held-buffer), what its own buffer got
//                                     ("own-buffer": see fork-read) and
//                                     "victim-memory untouched|written".
//                                     Status 3 if it could not be set up
//   zyn-test-peer open-until-refused SOCKET
//                                     opens the device again and again,
//                                     keeping every connection, until an
//                                     open is refused; prints how many it
//                                     holds ("held N"), then holds them
//                                     until SIGUSR1
//   zyn-test-peer storm SOCKET        opens the device again and again, each
//                                     connection kept and making one good
//                                     read, until an open is refused; prints
//                                     how many it holds ("held N"), then
//                                     connects and opens again and again
//                                     until SIGUSR1 comes, and prints how
//                                     many opens were refused meanwhile
//                                     ("refused N")
//   zyn-test-peer held-buffer SOCKET  opens the device and asks for bytes into
//                                     a buffer whose faults a userfaultfd
//                                     holds (needs root) and nobody answers;
//                                     is ready once it asks, then prints how
//                                     the call ended, "call
//                                     completed|failed|no-answer" (no answer
//                                     within 20 s ends the wait)
//   zyn-test-peer open SOCKET         opens the device: status 0 when accepted,
//                                     1 when refused or not answered
//   zyn-test-peer read SOCKET BUFFER  opens the device and asks for 16 bytes at
//                                     adapter address 0 into address BUFFER
//                                     (hex) of this process: status 0 when the
//                                     call completed, 1 when it failed
#include "adapter_model.h"
#include "device_protocol.h"
#include "device_socket.h"
#include "server_ready.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <linux/userfaultfd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

template <typename Message>
void append(bytes* out, const Message& message)
{
    const std::size_t end = out->size();
    out->resize(end + sizeof message);
    std::memcpy(out->data() + end, &message, sizeof message);
}

// One fact a mode found, on a line of its own.
void fact(const char* name, const char* value)
{
    std::printf("%s %s\n", name, value);
}

void fact(const char* name, unsigned long value)
{
    std::printf("%s %lu\n", name, value);
}

// This mode is where its starter wants it: the one line the starter waits for.
void say_ready()
{
    std::printf("%s\n", ZYN_SERVER_READY);
    std::fflush(stdout);
}

int connect_to(const std::string& path)
{
    sockaddr_un address{};
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || !device_socket_address(path, &address) ||
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("zyn-test-peer: connect");
        return -1;
    }
    return fd;
}

devproto::open_message open_message(std::uint32_t sequence)
{
    devproto::open_message message{};
    message.head = devproto::header{devproto::KIND_OPEN, sequence};
    message.desired_access = MODEL_DESIRED_ACCESS;
    message.share_mode = MODEL_SHARE_MODE;
    message.creation_disposition = MODEL_DISPOSITION;
    message.flags_and_attributes = MODEL_FLAGS;
    return message;
}

// Opens instance `name` at `path`; true when the driver accepted.
bool open_device(int fd, const std::string& path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    devproto::open_message message = open_message(1);
    std::snprintf(message.path, sizeof message.path, "%s%s", MODEL_DEVICE_PREFIX, name.c_str());
    devproto::open_reply reply{};
    return device_socket_send(fd, message) &&
           device_socket_receive(fd, &reply, sizeof reply) == static_cast<ssize_t>(sizeof reply) &&
           reply.accepted == 1;
}

int open_only(const std::string& path)
{
    const int fd = connect_to(path);
    return fd >= 0 && open_device(fd, path) ? 0 : 1;
}

// A read request as the tool sends it, for `length` bytes from adapter
// address `address` into `buffer`.
bytes read_call(std::uint32_t sequence, std::uint32_t length, std::uint32_t buffer, std::uint32_t address = 0)
{
    devproto::control_message head{};
    head.head = devproto::header{devproto::KIND_CONTROL, sequence};
    head.code = MODEL_READ_MEMORY_CODE;
    head.in_size = head.out_size = MODEL_BLOCK_SIZE;
    head.has_returned_count = 1;
    const std::uint32_t block[BLOCK_WORDS] = {address, length, buffer, 0, 0, 0};
    bytes message;
    append(&message, head);
    append(&message, block);
    return message;
}

// Sends one read request and takes its reply: 1 when the call completed, 0
// when it failed, -1 when the connection did not answer.
int ask(int fd, std::uint32_t sequence, std::uint32_t length, std::uint32_t buffer, std::uint32_t address = 0)
{
    const bytes call = read_call(sequence, length, buffer, address);
    devproto::control_reply reply{};
    std::vector<std::uint8_t> got(devproto::MESSAGE_CAPACITY);
    if (!device_socket_send(fd, call.data(), call.size()) ||
        device_socket_receive(fd, got.data(), got.size()) < static_cast<ssize_t>(sizeof reply)) {
        return -1;
    }
    std::memcpy(&reply, got.data(), sizeof reply);
    return reply.completed == 1 ? 1 : 0;
}

int read_into(const std::string& path, const std::string& buffer)
{
    const int fd = connect_to(path);
    if (fd < 0 || !open_device(fd, path)) {
        return 2;
    }
    const int completed = ask(fd, 2, 16, static_cast<std::uint32_t>(std::stoul(buffer, nullptr, 16)));
    return completed < 0 ? 2 : completed == 1 ? 0 : 1;
}

int flood(const std::string& path)
{
    sigset_t wake{};
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR1);
    sigprocmask(SIG_BLOCK, &wake, nullptr);
    const int fd = connect_to(path);
    if (fd < 0 || !open_device(fd, path)) {
        return 1;
    }
    std::uint32_t sent = 0;
    for (std::uint32_t sequence = 2;; ++sequence, ++sent) {
        const bytes message = read_call(sequence, MODEL_CHUNK_LIMIT, 0x1000);
        if (send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            break;
        }
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EPIPE && errno != ECONNRESET) {
        return 1;
    }
    say_ready();
    int signal_number = 0;
    sigwait(&wake, &signal_number);

    // Nothing more comes once every request sent has had its reply.
    const timeval patience{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::vector<std::uint8_t> reply(devproto::MESSAGE_CAPACITY);
    std::size_t replies = 0;
    bool reset = false;
    ssize_t got = 0;
    // A connection ended with requests unread is reset; the error comes once,
    // before the replies still waiting.
    while ((got = device_socket_receive(fd, reply.data(), reply.size())) > 0 || (got < 0 && errno == ECONNRESET)) {
        reset = reset || got < 0;
        replies += got > 0 ? 1 : 0;
    }
    fact("cut-off", got == 0 || reset ? "yes" : "no");
    fact("replies", replies);
    fact("requests", sent);
    fact("limit", devproto::UNREAD_REPLY_LIMIT);
    return 0;
}

// What fork-read and reuse ask for: bytes that differ from zero and from the
// start of the adapter's memory, which is what a dump reads first.
constexpr std::uint32_t OTHER_BYTES = 0x7FE000;

bool has_model_bytes(const std::uint8_t* buffer, std::uint32_t length)
{
    std::vector<std::uint8_t> expected(length);
    model_memory_copy(model_memory{nullptr, 0}, OTHER_BYTES, length, expected.data());
    return std::memcmp(buffer, expected.data(), length) == 0;
}

bool all_zero(const std::uint8_t* buffer, std::uint32_t length)
{
    for (std::uint32_t i = 0; i < length; ++i) {
        if (buffer[i] != 0) {
            return false;
        }
    }
    return true;
}

// What a buffer holds after a call: "nothing", "adapter" (the bytes asked
// for) or "other".
const char* landed(const std::uint8_t* buffer, std::uint32_t length)
{
    return all_zero(buffer, length) ? "nothing" : has_model_bytes(buffer, length) ? "adapter" : "other";
}

// How a call ended, as ask() tells it.
const char* call_outcome(int completed)
{
    return completed < 0 ? "no-answer" : completed == 1 ? "completed" : "failed";
}

int fork_read(const std::string& path, const std::string& uid)
{
    constexpr std::uint32_t LENGTH = 16;
    const int fd = connect_to(path);
    void* pages = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (fd < 0 || !open_device(fd, path) || pages == MAP_FAILED) {
        return 2;
    }
    auto* buffer = static_cast<std::uint8_t*>(pages);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        if (!uid.empty()) {
            const auto id = static_cast<uid_t>(std::stoul(uid));
            if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
                _exit(2);
            }
        }
        const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
        const int completed = ask(fd, 2, LENGTH, address, OTHER_BYTES);
        fact("requester-call", call_outcome(completed));
        fact("requester-buffer", landed(buffer, LENGTH));
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return 2;
    }
    fact("opener-buffer", landed(buffer, LENGTH));
    return 0;
}

// The address of the tool's one data buffer: its only region below 4 GB,
// private, anonymous and writable. 0 while there is none.
std::uint32_t find_low_buffer(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, path;
        unsigned long inode = 1;
        fields >> range >> perms >> offset >> device >> inode >> path;
        const unsigned long long start = std::stoull(range, nullptr, 16);
        if (start < (1ull << 32) && perms == "rw-p" && inode == 0 && path.empty()) {
            return static_cast<std::uint32_t>(start);
        }
    }
    return 0;
}

// Asks again and again, taking every reply, for other adapter bytes into the
// buffer of whatever process now has `pid`. Ends with the connection.
[[noreturn]] void keep_asking(int fd, pid_t pid)
{
    for (std::uint32_t sequence = 2;; ++sequence) {
        const std::uint32_t buffer = find_low_buffer(pid);
        if (buffer != 0 && ask(fd, sequence, MODEL_CHUNK_LIMIT, buffer, OTHER_BYTES) < 0) {
            _exit(0);
        }
    }
}

// Starts a copy of this process as `pid`, which must be free; 0 in the copy.
pid_t fork_as(pid_t pid)
{
    pid_t wanted[1] = {pid};
    clone_args clone{};
    clone.exit_signal = SIGCHLD;
    clone.set_tid = reinterpret_cast<std::uintptr_t>(wanted);
    clone.set_tid_size = 1;
    return static_cast<pid_t>(syscall(SYS_clone3, &clone, sizeof clone));
}

// Starts `argv` as a process with the id `pid`, which must be free.
pid_t spawn_as(pid_t pid, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t started = fork_as(pid);
    if (started == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    return started;
}

int reuse(const std::string& path, const std::vector<std::string>& program)
{
    // The keeper outlives its parent and is then this process's to end.
    int link[2] = {-1, -1};
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || pipe2(link, O_CLOEXEC) != 0) {
        return 3;
    }
    std::fflush(stdout);
    const pid_t opener = fork();
    if (opener == 0) {
        const int fd = connect_to(path);
        if (fd < 0 || !open_device(fd, path)) {
            _exit(1);
        }
        const pid_t own = getpid();
        const pid_t keeper = fork();
        if (keeper == 0) {
            keep_asking(fd, own);
        }
        _exit(write(link[1], &keeper, sizeof keeper) == static_cast<ssize_t>(sizeof keeper) && keeper > 0 ? 0 : 1);
    }
    pid_t keeper = -1;
    int status = 0;
    const bool opened = opener > 0 && read(link[0], &keeper, sizeof keeper) == static_cast<ssize_t>(sizeof keeper) &&
                        waitpid(opener, &status, 0) == opener && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const pid_t victim = opened ? spawn_as(opener, program) : -1;
    if (victim < 0) {
        std::perror("zyn-test-peer: reuse");
    }
    const bool ran = victim > 0 && waitpid(victim, &status, 0) == victim && WIFEXITED(status);
    if (keeper > 0) {
        kill(keeper, SIGKILL);
        waitpid(keeper, nullptr, 0);
    }
    return ran ? WEXITSTATUS(status) : 3;
}

constexpr std::uint32_t STALE_REQUESTS = 4;
constexpr std::uintptr_t STALE_BUFFER = 0x30000000;  // below 4 GB, where nothing else of ours is

bool write_byte(int fd)
{
    const char byte = 1;
    return write(fd, &byte, 1) == 1;
}

bool read_byte(int fd)
{
    char byte = 0;
    return read(fd, &byte, 1) == 1;
}

// Waits until `pid` is stopped by a signal.
bool wait_stopped(pid_t pid)
{
    for (int tries = 0; tries < 10000; ++tries) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t end = text.rfind(')');
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T') {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// The process that has the sender's pid now: maps the fixed buffer (zeros),
// says so, and when told, ends with 0 if it holds zeros still, 1 if not.
[[noreturn]] void stand_as_new_process(int ready, int check)
{
    void* const pages = mmap(reinterpret_cast<void*>(STALE_BUFFER), MODEL_CHUNK_LIMIT, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (pages != reinterpret_cast<void*>(STALE_BUFFER) || !write_byte(ready) || !read_byte(check)) {
        _exit(3);
    }
    _exit(all_zero(static_cast<std::uint8_t*>(pages), MODEL_CHUNK_LIMIT) ? 0 : 1);
}

enum class stale_kind { queued, at_write, race };

int stale(const std::string& path, pid_t simulator, stale_kind kind)
{
    const bool at_write = kind == stale_kind::at_write;
    const bool stopping = kind == stale_kind::queued;
    // Stale: every request waits in the stopped simulator's queue while its sender ends.
    // At the write: the one request has passed the simulator's checks when its sender ends.
    const std::uint32_t requests = stopping ? STALE_REQUESTS : 1;
    int opened[2] = {-1, -1};
    int go[2] = {-1, -1};
    int end[2] = {-1, -1};
    int ready[2] = {-1, -1};
    int check[2] = {-1, -1};
    int counted[2] = {-1, -1};
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || pipe2(opened, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0 ||
        pipe2(end, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0 || pipe2(check, O_CLOEXEC) != 0 ||
        pipe2(counted, O_CLOEXEC) != 0) {
        return 3;
    }
    std::fflush(stdout);
    const pid_t sender = fork();
    if (sender == 0) {
        const int fd = connect_to(path);
        if (fd < 0 || !open_device(fd, path)) {
            _exit(1);
        }
        // The keeper holds the connection, so that the replies have somewhere to go.
        if (fork() == 0) {
            std::uint32_t completed = 0;
            std::vector<std::uint8_t> got(devproto::MESSAGE_CAPACITY);
            for (std::uint32_t i = 0; i < requests; ++i) {
                devproto::control_reply reply{};
                if (device_socket_receive(fd, got.data(), got.size()) < static_cast<ssize_t>(sizeof reply)) {
                    _exit(1);
                }
                std::memcpy(&reply, got.data(), sizeof reply);
                completed += reply.completed == 1 ? 1 : 0;
            }
            _exit(write(counted[1], &completed, sizeof completed) == static_cast<ssize_t>(sizeof completed) ? 0 : 1);
        }
        if (!write_byte(opened[1]) || !read_byte(go[0])) {
            _exit(1);
        }
        for (std::uint32_t sequence = 2; sequence < 2 + requests; ++sequence) {
            const bytes call = read_call(sequence, MODEL_CHUNK_LIMIT, static_cast<std::uint32_t>(STALE_BUFFER));
            if (!device_socket_send(fd, call.data(), call.size())) {
                _exit(1);
            }
        }
        _exit(at_write && !read_byte(end[0]) ? 1 : 0);
    }
    int status = 0;
    const bool queued = sender > 0 && read_byte(opened[0]) &&
                        (!stopping || (kill(simulator, SIGSTOP) == 0 && wait_stopped(simulator))) &&
                        write_byte(go[1]) && (!at_write || (wait_stopped(simulator) && write_byte(end[1])));
    const bool sent = queued && waitpid(sender, &status, 0) == sender && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const pid_t reborn = sent ? fork_as(sender) : -1;
    if (reborn == 0) {
        stand_as_new_process(ready[1], check[0]);
    }
    std::uint32_t completed = 0;
    const bool answered = reborn > 0 && read_byte(ready[0]) && kill(simulator, SIGCONT) == 0 &&
                          read(counted[0], &completed, sizeof completed) == static_cast<ssize_t>(sizeof completed);
    kill(simulator, SIGCONT);  // whatever failed above, the simulator goes on
    const bool checked = answered && write_byte(check[1]) && waitpid(reborn, &status, 0) == reborn && WIFEXITED(status) &&
                         WEXITSTATUS(status) < 2;
    if (!checked) {
        std::perror("zyn-test-peer: stale");
        return 3;
    }
    fact("completed", completed);
    fact("requests", requests);
    fact("memory", WEXITSTATUS(status) == 0 ? "untouched" : "written");
    return 0;
}

// Sends a read into `buffer` whose credentials name `pid` (and this process's
// user and group) and takes its reply: as ask().
int ask_as(int fd, std::uint32_t sequence, pid_t pid, std::uint32_t buffer)
{
    bytes call = read_call(sequence, MODEL_CHUNK_LIMIT, buffer, OTHER_BYTES);
    iovec data{call.data(), call.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_CREDENTIALS;
    item->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred credentials{pid, getuid(), getgid()};
    std::memcpy(CMSG_DATA(item), &credentials, sizeof credentials);
    std::vector<std::uint8_t> got(devproto::MESSAGE_CAPACITY);
    devproto::control_reply reply{};
    if (sendmsg(fd, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(call.size()) ||
        device_socket_receive(fd, got.data(), got.size()) < static_cast<ssize_t>(sizeof reply)) {
        return -1;
    }
    std::memcpy(&reply, got.data(), sizeof reply);
    return reply.completed == 1 ? 1 : 0;
}

int forge(const std::string& path)
{
    int ready[2] = {-1, -1};
    int check[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(check, O_CLOEXEC) != 0) {
        return 3;
    }
    std::fflush(stdout);
    const pid_t victim = fork();
    if (victim == 0) {
        stand_as_new_process(ready[1], check[0]);
    }
    void* const own = mmap(nullptr, MODEL_CHUNK_LIMIT, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                           -1, 0);
    const int fd = victim > 0 && own != MAP_FAILED && read_byte(ready[0]) ? connect_to(path) : -1;
    if (fd < 0 || !open_device(fd, path)) {
        kill(victim, SIGKILL);
        return 3;
    }
    const int honest = ask_as(fd, 2, getpid(), static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(own)));
    const int forged = ask_as(fd, 3, victim, static_cast<std::uint32_t>(STALE_BUFFER));
    int status = 0;
    if (!write_byte(check[1]) || waitpid(victim, &status, 0) != victim || !WIFEXITED(status) ||
        WEXITSTATUS(status) > 1) {
        return 3;
    }
    fact("own-call", call_outcome(honest));
    fact("own-buffer", landed(static_cast<std::uint8_t*>(own), MODEL_CHUNK_LIMIT));
    fact("forged-call", call_outcome(forged));
    fact("victim-memory", WEXITSTATUS(status) == 0 ? "untouched" : "written");
    return 0;
}

int held_buffer(const std::string& path)
{
    const int faults = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
    void* const pages = mmap(nullptr, MODEL_CHUNK_LIMIT, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    uffdio_api api{};
    api.api = UFFD_API;
    uffdio_register range{};
    range.range.start = reinterpret_cast<std::uintptr_t>(pages);
    range.range.len = MODEL_CHUNK_LIMIT;
    range.mode = UFFDIO_REGISTER_MODE_MISSING;
    const int fd = connect_to(path);
    if (faults < 0 || pages == MAP_FAILED || ioctl(faults, UFFDIO_API, &api) != 0 ||
        ioctl(faults, UFFDIO_REGISTER, &range) != 0 || fd < 0 || !open_device(fd, path)) {
        std::perror("zyn-test-peer: held-buffer");
        return 3;
    }
    const timeval patience{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    say_ready();
    const int completed = ask(fd, 2, MODEL_CHUNK_LIMIT, static_cast<std::uint32_t>(range.range.start));
    fact("call", call_outcome(completed));
    return 0;
}

// Opens the device again and again, keeping every connection in `held`, and
// each making one good read into `buffer` unless that is 0, until an open is
// refused. False if a connect or a read failed.
bool hold_until_refused(const std::string& path, std::vector<int>* held, std::uint32_t buffer)
{
    for (;;) {
        const int fd = connect_to(path);
        if (fd < 0) {
            return false;
        }
        if (!open_device(fd, path)) {
            close(fd);
            return true;
        }
        held->push_back(fd);
        if (buffer != 0 && ask(fd, 2, 16, buffer) != 1) {
            std::fprintf(stderr, "zyn-test-peer: a read of a connection within the budget failed\n");
            return false;
        }
    }
}

int open_until_refused(const std::string& path)
{
    sigset_t wake{};
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR1);
    sigprocmask(SIG_BLOCK, &wake, nullptr);
    std::vector<int> held;
    if (!hold_until_refused(path, &held, 0)) {
        return 1;
    }
    fact("held", held.size());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&wake, &signal_number);
    return 0;
}

volatile sig_atomic_t storm_ends = 0;

void end_storm(int /*signal*/)
{
    storm_ends = 1;
}

int storm(const std::string& path)
{
    struct sigaction on_end {};
    on_end.sa_handler = end_storm;
    on_end.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &on_end, nullptr);
    void* const buffer = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (buffer == MAP_FAILED) {
        return 3;
    }
    const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
    std::vector<int> held;
    if (!hold_until_refused(path, &held, address)) {
        return 1;
    }
    fact("held", held.size());
    std::fflush(stdout);
    // Once the dump beside has ended, its place may be taken for a moment.
    unsigned long refused = 0;
    while (storm_ends == 0) {
        const int fd = connect_to(path);
        if (fd < 0) {
            return 1;
        }
        refused += open_device(fd, path) ? 0 : 1;
        close(fd);
    }
    fact("refused", refused);
    return 0;
}

struct server {
    std::string mode;
    model_faults faults{};
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(MODEL_CHUNK_LIMIT);
};

void send_bytes(int fd, const bytes& message)
{
    device_socket_send(fd, message.data(), message.size());
}

// Answers one client's calls until it goes.
void serve_client(server& self, int fd)
{
    uid_t uid = 0;
    pid_t pid = 0;
    device_socket_peer(fd, &uid, &pid);
    model_handle_state state{0};
    bool answered_twice = false;
    std::vector<std::uint8_t> message(devproto::MESSAGE_CAPACITY);
    for (;;) {
        const ssize_t got = device_socket_receive(fd, message.data(), message.size());
        if (got < static_cast<ssize_t>(sizeof(devproto::header)) ||
            got > static_cast<ssize_t>(message.size())) {
            return;
        }
        devproto::header head{};
        std::memcpy(&head, message.data(), sizeof head);
        bytes reply;
        if (head.kind == devproto::KIND_OPEN) {
            append(&reply, devproto::open_reply{
                               devproto::header{devproto::KIND_OPEN | devproto::KIND_REPLY, head.sequence}, 1});
            if (self.mode == "open-too-long") {
                reply.resize(reply.size() + 92);
            }
            send_bytes(fd, reply);
            continue;
        }
        devproto::control_message call{};
        if (head.kind != devproto::KIND_CONTROL || static_cast<std::size_t>(got) < sizeof call) {
            return;
        }
        std::memcpy(&call, message.data(), sizeof call);
        const std::uint8_t* input = message.data() + sizeof call;
        const model_answer answer = model_answer_request(
            self.faults, &state,
            model_control_request_from(call.code, call.in_size, call.out_size, input,
                                       call.has_returned_count != 0, call.has_overlapped != 0));
        bool completed = answer.completed && answer.returned_count == MODEL_BLOCK_SIZE;
        if (completed && self.mode != "claim" && answer.deliver_count > 0) {
            model_memory_copy(model_memory{nullptr, 0}, answer.deliver_address, answer.deliver_count,
                              self.data.data());
            iovec local{self.data.data(), answer.deliver_count};
            iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(answer.out_words[BLOCK_BUFFER])),
                         answer.deliver_count};
            completed = process_vm_writev(pid, &local, 1, &remote, 1, 0) ==
                        static_cast<ssize_t>(answer.deliver_count);
        }
        std::uint32_t kind = devproto::KIND_CONTROL | devproto::KIND_REPLY;
        std::uint32_t sequence = head.sequence;
        if (self.mode == "wrong-kind") {
            kind = devproto::KIND_OPEN | devproto::KIND_REPLY;
        } else if (self.mode == "other-request") {
            ++sequence;
        }
        append(&reply, devproto::control_reply{devproto::header{kind, sequence}, completed ? 1u : 0u,
                                               completed ? MODEL_BLOCK_SIZE : 0u});
        if (completed) {
            std::uint8_t block[MODEL_BLOCK_SIZE];
            model_answer_block(answer, block);
            append(&reply, block);
        }
        if (self.mode == "too-long") {
            reply.resize(reply.size() + 700);
        } else if (self.mode == "too-short") {
            reply.resize(reply.size() - 4);
        }
        send_bytes(fd, reply);
        if (self.mode == "twice" && !answered_twice) {
            answered_twice = true;
            send_bytes(fd, reply);
        }
    }
}

int serve(const std::string& mode, const std::string& path)
{
    const char* const modes[] = {"honest",        "claim", "too-long",     "too-short",
                                 "wrong-kind",    "twice", "other-request", "open-too-long"};
    bool known = false;
    for (const char* m : modes) {
        known = known || mode == m;
    }
    sockaddr_un address{};
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (!known || listener < 0 || !device_socket_address(path, &address) ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0) {
        std::fprintf(stderr, "zyn-test-peer: cannot serve %s in mode %s\n", path.c_str(), mode.c_str());
        return 1;
    }
    say_ready();
    server self{mode};
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            serve_client(self, fd);
            close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "serve") {
        return serve(args[1], args[2]);
    }
    if (args.size() == 2 && args[0] == "flood") {
        return flood(args[1]);
    }
    if (args.size() == 2 && args[0] == "open") {
        return open_only(args[1]);
    }
    if (args.size() == 3 && args[0] == "read") {
        return read_into(args[1], args[2]);
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "fork-read") {
        return fork_read(args[1], args.size() == 3 ? args[2] : "");
    }
    if (args.size() == 3 && args[0] == "stale") {
        return stale(args[1], static_cast<pid_t>(std::stol(args[2])), stale_kind::queued);
    }
    if (args.size() == 4 && args[0] == "stale" && (args[3] == "at-write" || args[3] == "race")) {
        return stale(args[1], static_cast<pid_t>(std::stol(args[2])),
                     args[3] == "race" ? stale_kind::race : stale_kind::at_write);
    }
    if (args.size() == 2 && args[0] == "forge") {
        return forge(args[1]);
    }
    if (args.size() == 2 && args[0] == "held-buffer") {
        return held_buffer(args[1]);
    }
    if (args.size() == 2 && args[0] == "open-until-refused") {
        return open_until_refused(args[1]);
    }
    if (args.size() == 2 && args[0] == "storm") {
        return storm(args[1]);
    }
    if (args.size() >= 3 && args[0] == "reuse") {
        return reuse(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    }
    std::fprintf(stderr,
                 "usage: zyn-test-peer serve MODE SOCKET | flood SOCKET | open SOCKET | read SOCKET BUFFER\n"
                 "       | fork-read SOCKET [UID] | reuse SOCKET PROGRAM ARGS... | stale SOCKET SIM_PID [at-write|race]\n"
                 "       | forge SOCKET | open-until-refused SOCKET | storm SOCKET | held-buffer SOCKET\n");
    return 2;
}
