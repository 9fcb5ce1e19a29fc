// zyn-bench [-r REPETITIONS]: measures the dump tool against the simulated
// adapter and prints `name: value` lines (medians over the repetitions).
//
//   * an 8 MB dump by ZynMemDump, as a time ratio to zyn-bare-loop sending the
//     same 1024 requests to the same simulator and writing the same bytes,
//     and to zyn-bare-loop --marks, which also prints the same marks;
//   * the tool's peak resident memory for an 8 MB dump as a ratio to a 1 MB one;
//   * the simulator's CPU time per request, and the bare loop's wall time per
//     request, so that the tool's own share is visible.
//
// The programs are found next to this one in the build tree (build/host).
// Everything runs against a private simulator in a temporary folder.
#include "adapter/adapter_device.h"
#include "app/settings.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

const char INSTANCE[] = "ZynBench0";
// The per-request figures divide by the requests an 8 MB dump takes, which
// the chunk size decides.
constexpr std::int64_t BYTES_8MB = 8 * MB;
constexpr int REQUESTS_8MB = static_cast<int>(BYTES_8MB / DUMP_CHUNK_SIZE);

struct child_result {
    double seconds;
    long max_rss_kb;
    int status;
};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "zyn-bench: %s\n", what.c_str());
    std::exit(1);
}

double now_seconds()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Runs `args` with its standard output on /dev/null and waits for it. The
// output file `creates` is removed first, so that every run writes a new
// file rather than some of them paying for emptying an old one.
child_result run_child(const std::vector<std::string>& args, const std::string& creates)
{
    unlink(creates.c_str());
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const double start = now_seconds();
    const pid_t pid = fork();
    if (pid < 0) {
        fail("cannot fork");
    }
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        fail("lost a child");
    }
    const double seconds = now_seconds() - start;
    return child_result{seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// CPU time of a (single-threaded) process so far, in seconds, at nanosecond
// resolution.
double cpu_seconds_of(pid_t pid)
{
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long on_cpu_ns = 0;
    if (!(schedstat >> on_cpu_ns)) {
        fail("cannot read the simulator's CPU time");
    }
    return static_cast<double>(on_cpu_ns) * 1e-9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string folder_of_this_program()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        fail("cannot find where this program lives");
    }
    path[length] = '\0';
    std::string folder(path);
    return folder.substr(0, folder.rfind('/'));
}

bool same_contents(const std::string& a, const std::string& b)
{
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    const std::string x((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
    const std::string y((std::istreambuf_iterator<char>(second)), std::istreambuf_iterator<char>());
    return first.good() || first.eof() ? x == y && !x.empty() : false;
}

struct simulator {
    pid_t pid;
};

simulator start_simulator(const std::string& program)
{
    int ready_pipe[2];
    if (pipe(ready_pipe) != 0) {
        fail("cannot make a pipe");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        fail("cannot fork");
    }
    if (pid == 0) {
        dup2(ready_pipe[1], STDOUT_FILENO);
        close(ready_pipe[0]);
        close(ready_pipe[1]);
        execl(program.c_str(), program.c_str(), INSTANCE, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready_pipe[1]);
    char line[16] = {};
    std::size_t got = 0;
    while (got < sizeof line - 1) {
        const ssize_t n = read(ready_pipe[0], line + got, 1);
        if (n <= 0 || line[got] == '\n') {
            break;
        }
        ++got;
    }
    close(ready_pipe[0]);
    if (std::strncmp(line, "ready", 5) != 0) {
        fail("the simulator did not get ready");
    }
    return simulator{pid};
}

void print(const char* name, double value, const char* unit = "")
{
    std::printf("%s: %.3f%s\n", name, value, unit);
}

}  // namespace

int main(int argc, char** argv)
{
    int repetitions = 21;
    if (argc == 3 && std::strcmp(argv[1], "-r") == 0) {
        repetitions = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: zyn-bench [-r REPETITIONS]\n");
        return 2;
    }
    if (repetitions < 1) {
        fail("at least one repetition");
    }

    const std::string build = folder_of_this_program() + "/..";
    const std::string tool = build + "/app/ZynMemDump";
    const std::string bare = build + "/bench/zyn-bare-loop";
    const std::string sim_program = build + "/standin/zyn-adapter-sim";

    const char* tmp = std::getenv("TMPDIR");
    std::string scratch = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/zyn-bench.XXXXXX";
    if (mkdtemp(&scratch[0]) == nullptr) {
        fail("cannot make a temporary folder");
    }
    const std::string runtime = scratch + "/run";
    if (mkdir(runtime.c_str(), 0700) != 0) {
        fail("cannot make the device folder");
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string tool_out = scratch + "/tool.out";
    const std::string bare_out = scratch + "/bare.out";

    const simulator sim = start_simulator(sim_program);
    const std::vector<std::string> tool_8mb{tool, INSTANCE, "-s:" + std::to_string(BYTES_8MB / MB),
                                            "-f:" + tool_out};
    const std::vector<std::string> tool_1mb{tool, INSTANCE, "-s:1", "-f:" + tool_out};
    const std::vector<std::string> bare_8mb{bare, INSTANCE, bare_out, std::to_string(BYTES_8MB)};
    const std::vector<std::string> marked_8mb{bare, "--marks", INSTANCE, bare_out,
                                              std::to_string(BYTES_8MB)};

    // One of each first, to warm the caches and to check the two agree.
    if (run_child(tool_8mb, tool_out).status != 0 || run_child(bare_8mb, bare_out).status != 0) {
        fail("a warm-up dump failed");
    }
    if (!same_contents(tool_out, bare_out)) {
        fail("the tool and the bare loop wrote different bytes");
    }

    std::vector<double> tool_seconds, bare_seconds, marked_seconds, ratios, marked_ratios;
    std::vector<double> rss_8mb, rss_1mb, rss_ratios;
    std::vector<double> sim_us_bare, sim_us_tool;
    for (int i = 0; i < repetitions; ++i) {
        double sim_before = cpu_seconds_of(sim.pid);
        const child_result dumped = run_child(tool_8mb, tool_out);
        double sim_after = cpu_seconds_of(sim.pid);
        sim_us_tool.push_back((sim_after - sim_before) * 1e6 / REQUESTS_8MB);

        sim_before = sim_after;
        const child_result looped = run_child(bare_8mb, bare_out);
        sim_after = cpu_seconds_of(sim.pid);
        sim_us_bare.push_back((sim_after - sim_before) * 1e6 / REQUESTS_8MB);

        const child_result marked = run_child(marked_8mb, bare_out);
        const child_result small = run_child(tool_1mb, tool_out);
        if (dumped.status != 0 || looped.status != 0 || marked.status != 0 || small.status != 0) {
            fail("a dump failed");
        }
        tool_seconds.push_back(dumped.seconds);
        bare_seconds.push_back(looped.seconds);
        marked_seconds.push_back(marked.seconds);
        ratios.push_back(dumped.seconds / looped.seconds);
        marked_ratios.push_back(dumped.seconds / marked.seconds);
        rss_8mb.push_back(static_cast<double>(dumped.max_rss_kb));
        rss_1mb.push_back(static_cast<double>(small.max_rss_kb));
        rss_ratios.push_back(static_cast<double>(dumped.max_rss_kb) /
                             static_cast<double>(small.max_rss_kb));
    }

    kill(sim.pid, SIGTERM);
    waitpid(sim.pid, nullptr, 0);
    // The images, and the device folder the simulator made in it.
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);

    std::printf("repetitions: %d\n", repetitions);
    print("dump_8mb_tool_ms", median(tool_seconds) * 1e3);
    print("dump_8mb_bare_loop_ms", median(bare_seconds) * 1e3);
    print("dump_8mb_tool_mb_per_s", 8.0 / median(tool_seconds));
    print("dump_8mb_bare_loop_with_marks_ms", median(marked_seconds) * 1e3);
    print("dump_8mb_time_ratio_tool_to_bare_loop", median(ratios));
    print("dump_8mb_time_ratio_tool_to_bare_loop_with_marks", median(marked_ratios));
    print("peak_rss_8mb_kb", median(rss_8mb));
    print("peak_rss_1mb_kb", median(rss_1mb));
    print("peak_rss_ratio_8mb_to_1mb", median(rss_ratios));
    print("bare_loop_us_per_request", median(bare_seconds) * 1e6 / REQUESTS_8MB);
    print("sim_cpu_us_per_request", median(sim_us_bare));
    print("sim_cpu_us_per_request_during_tool", median(sim_us_tool));
    print("tool_extra_us_per_request",
          (median(tool_seconds) - median(marked_seconds)) * 1e6 / REQUESTS_8MB);
    return 0;
}
