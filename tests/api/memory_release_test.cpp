#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "api/MemoryRelease.h"

namespace {

using namespace std::chrono_literals;
using tavrel::api::MemoryRelease;

// What a client that stopped reading leaves behind: many lines the allocator keeps.
std::deque<std::string> queuedLines(std::size_t count) {
    std::deque<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) lines.emplace_back(4000, static_cast<char>('a' + i % 26));
    return lines;
}

std::size_t threadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Most runs never drop a client: no thread until there is something to free.
TEST(MemoryRelease, StartsItsThreadAtTheFirstQueueAndOnlyOnce) {
    const std::size_t before = threadCount();
    MemoryRelease release;
    release.release({});
    EXPECT_EQ(threadCount(), before);
    release.release(queuedLines(4));
    // More than one under the thread sanitizer, which starts its own with the first.
    const std::size_t started = threadCount();
    EXPECT_GT(started, before);
    release.release(queuedLines(4));
    EXPECT_EQ(threadCount(), started);
}

// Stopping with queues still waiting frees them and ends the thread (a leak or a
// hang here is the fault).
TEST(MemoryRelease, StopsWithQueuesStillWaiting) {
    MemoryRelease release;
    for (int i = 0; i < 20; ++i) release.release(queuedLines(256));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The memory goes back to the system while the service runs on, not only when it
// stops. (The sanitizers' allocators keep freed memory, so only the plain build can tell.)
TEST(MemoryRelease, GivesTheMemoryBackWhileItRuns) {
    MemoryRelease release;
    std::deque<std::string> lines = queuedLines(4096);  // 16 MB
    const std::size_t full = residentBytes();
    release.release(std::move(lines));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (residentBytes() + 8'000'000 > full && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_LT(residentBytes() + 8'000'000, full);
}
#endif

}  // namespace
