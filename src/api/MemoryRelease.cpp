#include "api/MemoryRelease.h"

#include <malloc.h>

namespace tavrel::api {

MemoryRelease::~MemoryRelease() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
}

void MemoryRelease::release(std::deque<std::string> lines) noexcept {
    if (lines.empty()) return;
    try {
        std::lock_guard<std::mutex> lock(mutex);
        // Started at the first drop: most runs never drop a client.
        if (!thread.joinable()) thread = std::thread([this] { run(); });
        waiting.push_back(std::move(lines));
    } catch (...) {
        // The lines are freed here, on the caller's thread, as they go out of scope.
        return;
    }
    wake.notify_one();
}

void MemoryRelease::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !waiting.empty(); });
        if (waiting.empty()) return;
        std::deque<std::string> lines = std::move(waiting.front());
        waiting.pop_front();
        lock.unlock();
        lines.clear();
        lines.shrink_to_fit();
        // A client that did not read leaves up to 16 MiB that the allocator would otherwise keep.
        ::malloc_trim(0);
        lock.lock();
    }
}

}  // namespace tavrel::api
