// zyn-adapter-sim: stands in for the Zyn adapter's driver on hosts without one.
#include "sim_options.h"
#include "server_ready.h"
#include "sim_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

int stop_pipe[2] = {-1, -1};

// Runs as a signal handler, so it calls nothing but write, which is async-signal-safe. The byte
// stays in the pipe until someone looks, so a signal that arrives between two polls of the serving
// loop is not lost.
void request_stop(int /*signal*/)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(stop_pipe[1], &byte, 1);
}

bool load_image(const std::string& path, std::vector<std::uint8_t>* image)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    image->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // Exactly 16 MB (16777216 bytes) still passes; one byte more is refused.
    return !file.bad() && image->size() <= MODEL_MEMORY_SIZE;
}

// An empty path means no log; otherwise the file is appended to.
bool open_log(const std::string& path, std::FILE** log)
{
    if (path.empty()) {
        return true;
    }
    *log = std::fopen(path.c_str(), "a");
    if (*log == nullptr) {
        std::fprintf(stderr, "zyn-adapter-sim: cannot open log %s\n", path.c_str());
    }
    return *log != nullptr;
}

}  // namespace

// Exits with 0 after the help text or once serving has ended, and with 2 when something kept it
// from serving.
int main(int argc, char** argv)
{
    sim_options options;
    std::string error;
    if (!parse_sim_options(argc, argv, &options, &error)) {
        std::fprintf(stderr, "zyn-adapter-sim: %s\n%s", error.c_str(), sim_usage().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(sim_usage().c_str(), stdout);
        return 0;
    }
    // Declared before the server because `memory` only points into this buffer, which must outlive
    // the server and not be resized meanwhile.
    std::vector<std::uint8_t> image;
    model_memory memory{nullptr, 0};
    if (!options.image_path.empty()) {
        if (!load_image(options.image_path, &image)) {
            std::fprintf(stderr, "zyn-adapter-sim: cannot load an image of at most 16 MB from %s\n",
                         options.image_path.c_str());
            return 2;
        }
        memory = model_memory{image.data(), static_cast<std::uint32_t>(image.size())};
    }
    sim_logs logs{nullptr, nullptr};
    if (!open_log(options.log_path, &logs.requests) || !open_log(options.open_log_path, &logs.opens)) {
        return 2;
    }

    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        return 2;
    }
    // Installed once the pipe exists, since the handler writes to it, and before listening: a
    // signal during the set-up waits in the pipe and ends serve at its first poll.
    struct sigaction on_stop {};
    on_stop.sa_handler = request_stop;
    sigaction(SIGTERM, &on_stop, nullptr);
    sigaction(SIGINT, &on_stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int status = 0;
    {
        // The inner block destroys the server, which removes its sockets and holds the log
        // pointers, before the logs are closed.
        sim_server server(options, memory, logs);
        if (server.listen_all(&error)) {
            std::printf("%s\n", ZYN_SERVER_READY);
            // Standard output into a pipe is fully buffered, so without the flush a waiting parent
            // would not see the ready line.
            std::fflush(stdout);
            server.serve(stop_pipe[0]);
        } else {
            std::fprintf(stderr, "zyn-adapter-sim: %s\n", error.c_str());
            status = 2;
        }
    }
    for (std::FILE* log : {logs.requests, logs.opens}) {
        if (log != nullptr) {
            std::fclose(log);
        }
    }
    return status;
}
