#include "devices/child/Runner.h"

#include "core/ChildProcess.h"
#include "core/ExecutablePath.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel::devices::child {
namespace {

using Clock = std::chrono::steady_clock;

// What ps shows for a child started through the kernel's link to our own file:
// this program's name rather than the link's.
std::string childName() {
    const std::string name = executableName();
    return name.empty() ? std::string(kThisProgram) : name;
}

void closeBoth(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

// Waits for fd to become readable until the deadline. The wait is rounded up to
// whole milliseconds, and the time is up only once the deadline has passed, so a
// child is never given less than its limit.
enum class Ready { Yes, TimeUp, Failed };
Ready waitReadable(int fd, Clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Ready::TimeUp;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(ceil<milliseconds>(left).count()));
        if (ready > 0) return Ready::Yes;
        if (ready < 0 && errno != EINTR) return Ready::Failed;
    }
}

// Collects the output until end of file or a read error; false when the time ran out.
bool readUntil(int fd, Clock::time_point deadline, std::string& output) {
    char buffer[4096];
    for (;;) {
        const Ready ready = waitReadable(fd, deadline);
        if (ready == Ready::TimeUp) return false;
        if (ready == Ready::Failed) return true;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return true;
        }
    }
}

enum class Reaped { Yes, Lost, TimeUp };

// Reaps the child if it ends before the deadline.
Reaped reapUntil(pid_t pid, int pidFd, Clock::time_point deadline, int& status) {
    for (;;) {
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) return Reaped::Yes;
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped < 0) return Reaped::Lost;  // no longer ours to wait for
        // A process descriptor is readable once the child has ended.
        const Ready ended = pidFd >= 0 ? waitReadable(pidFd, deadline) : Ready::Failed;
        if (ended == Ready::TimeUp) return Reaped::TimeUp;
        if (ended == Ready::Yes) continue;
        // No process descriptor on this kernel: look again shortly.
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Reaped::TimeUp;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
    }
}

std::vector<std::string> childEnvironment() {
    const std::string prefix = std::string(kParentVariable) + "=";
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::string_view(*entry).rfind(prefix, 0) != 0) env.emplace_back(*entry);
    }
    env.push_back(prefix + std::to_string(getpid()));
    return env;
}

}  // namespace

Run run(const std::string& program, const char* mode, const std::string& request, std::chrono::milliseconds limit) {
    Run run;
    ChildSetup setup;
    setup.program = program;
    setup.args = {program == kThisProgram ? childName() : program, mode};
    setup.environment = childEnvironment();

    int requestPipe[2];
    int replyPipe[2];
    if (pipe2(requestPipe, O_CLOEXEC) != 0) {
        run.outcome = Run::Outcome::NotStarted;
        return run;
    }
    if (pipe2(replyPipe, O_CLOEXEC) != 0) {
        closeBoth(requestPipe);
        run.outcome = Run::Outcome::NotStarted;
        return run;
    }
    // Standard error stays the service's, so a child's own messages reach its log.
    setup.input = requestPipe[0];
    setup.output = replyPipe[1];
    std::string error;
    const pid_t pid = spawn(setup, error);
    if (pid < 0) {
        closeBoth(requestPipe);
        closeBoth(replyPipe);
        run.outcome = Run::Outcome::NotStarted;
        return run;
    }
    // The limit covers the child's whole life, its exit included.
    const auto deadline = Clock::now() + limit;
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

    close(requestPipe[0]);
    close(replyPipe[1]);
    writeAll(requestPipe[1], request);
    close(requestPipe[1]);

    int status = 0;
    bool inTime = readUntil(replyPipe[0], deadline, run.output);
    close(replyPipe[0]);
    Reaped reaped = inTime ? reapUntil(pid, pidFd, deadline, status) : Reaped::TimeUp;
    if (reaped == Reaped::TimeUp) {
        inTime = false;
        run.timedOut = true;
        kill(pid, SIGKILL);
        pid_t gone;
        do {
            gone = waitpid(pid, &status, 0);
        } while (gone < 0 && errno == EINTR);
        reaped = gone == pid ? Reaped::Yes : Reaped::Lost;
    }
    if (pidFd >= 0) close(pidFd);
    if (reaped == Reaped::Yes) run.status = status;

    const bool exited = reaped == Reaped::Yes && WIFEXITED(status);
    if (exited && WEXITSTATUS(status) == kExecFailed) {
        run.outcome = Run::Outcome::NotStarted;
    } else if (inTime && exited && WEXITSTATUS(status) == 0) {
        run.outcome = Run::Outcome::Answered;
    } else {
        run.outcome = Run::Outcome::Failed;
    }
    return run;
}

std::string endingOf(const Run& run) {
    if (run.timedOut) return "the time limit";
    if (WIFSIGNALED(run.status)) return "signal " + std::to_string(WTERMSIG(run.status));
    if (WIFEXITED(run.status)) return "exit status " + std::to_string(WEXITSTATUS(run.status));
    return "an unknown ending";
}

}  // namespace tavrel::devices::child
