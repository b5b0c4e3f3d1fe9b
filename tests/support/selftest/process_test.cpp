// The process harness checked on its own: a program it started does not outlive
// the test program, even one that ends without running a destructor.
#include "support/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Running, and not a zombie waiting for its parent.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    if (!(stat >> pidText >> name >> state)) return false;
    return state != "Z" && state != "X";
}

TEST(ProcessHarness, AProgramStartedDiesWithTheTestProgram) {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        // A test program that crashes: no destructor stops what it started.
        tavtest::Process sleeper("/bin/sleep", {"60"});
        const pid_t started = sleeper.pid();
        if (::write(pipe[1], &started, sizeof started) != sizeof started) _exit(1);
        _exit(0);
    }
    ::close(pipe[1]);
    pid_t started = 0;
    ASSERT_EQ(::read(pipe[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    ASSERT_GT(started, 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (alive(started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(started));
    if (alive(started)) ::kill(started, SIGKILL);
}

}  // namespace
