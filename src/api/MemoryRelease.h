#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tavrel::api {

// Frees, on a thread of its own, the output a client left queued when it went
// (up to 16 MiB in thousands of lines) and then hands the freed memory back to
// the system. Done on the loop, that would hold every other client, the docks'
// tick and the history's writes for as long as it takes.
class MemoryRelease {
public:
    MemoryRelease() = default;
    // Frees whatever is still handed over, then ends the thread.
    ~MemoryRelease();
    MemoryRelease(const MemoryRelease&) = delete;
    MemoryRelease& operator=(const MemoryRelease&) = delete;

    // Takes the lines over; the loop only moves the queue. Falls back to
    // freeing them here when no thread can be started.
    void release(std::deque<std::string> lines) noexcept;

private:
    void run();

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::deque<std::string>> waiting;
    bool stopping = false;
    std::thread thread;
};

}  // namespace tavrel::api
