#include "api/MemoryRelease.h"

#include <malloc.h>
#include <utility>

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
        // Everything handed over meanwhile at once: clients that go together
        // cost one pass over the heap, not one each.
        std::deque<std::deque<std::string>> queues = std::exchange(waiting, {});
        lock.unlock();
        queues.clear();
        queues.shrink_to_fit();
        // A client that did not read leaves up to 16 MiB that the allocator would otherwise keep.
        ::malloc_trim(0);
        lock.lock();
    }
}

}  // namespace tavrel::api
