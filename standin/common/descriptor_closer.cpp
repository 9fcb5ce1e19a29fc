#include "descriptor_closer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// One queue, taken one descriptor at a time by threads that only close. A
// thread that takes a descriptor while others are waiting makes sure that one
// more thread is free for them first, so that a close that waits holds up
// none of the rest (up to CLOSING_THREADS_MOST that wait at once).
class closer {
public:
    static closer& instance()
    {
        static auto* const one = new closer;  // lives as long as the process
        return *one;
    }

    void add(int fd)
    {
        const std::lock_guard<std::mutex> guard(lock_);
        waiting_.push_back(fd);
        if (idle_ == 0) {
            start_thread();
        }
        queued_.notify_one();
    }

    std::size_t pending()
    {
        const std::lock_guard<std::mutex> guard(lock_);
        return pending_locked();
    }

    bool fall_to(std::size_t most, std::chrono::milliseconds patience)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return closed_.wait_for(guard, patience, [&] { return pending_locked() <= most; });
    }

private:
    std::size_t pending_locked() const
    {
        return waiting_.size() + closing_;
    }

    void start_thread()
    {
        if (threads_ < CLOSING_THREADS_MOST) {
            ++threads_;
            ++idle_;
            std::thread([this] { run(); }).detach();
        }
    }

    [[noreturn]] void run()
    {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            queued_.wait(guard, [this] { return !waiting_.empty(); });
            const int fd = waiting_.front();
            waiting_.pop_front();
            --idle_;
            ++closing_;
            if (!waiting_.empty() && idle_ == 0) {
                start_thread();
            }
            guard.unlock();
            const linger none{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);  // fails, harmlessly, on what is no socket
            close(fd);
            guard.lock();
            --closing_;
            ++idle_;
            closed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable queued_;
    std::condition_variable closed_;
    std::deque<int> waiting_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;     // threads waiting for a descriptor
    std::size_t closing_ = 0;  // descriptors taken whose close has not returned
};

}  // namespace

void close_aside(int fd)
{
    closer::instance().add(fd);
}

std::size_t closes_pending()
{
    return closer::instance().pending();
}

bool closes_pending_fall_to(std::size_t most, std::chrono::milliseconds patience)
{
    return closer::instance().fall_to(most, patience);
}
