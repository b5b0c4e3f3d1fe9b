/*
 * Runs the MTP sweep as a program of its own: forks, execs the given program with "--mtp-sweep",
 * feeds the request to its standard input and collects its standard output until end of file or
 * the time limit. Once fork succeeds the child is always reaped, after a SIGKILL when time ran
 * out, and its exit decides the outcome: status 127 reads as NotStarted, status 0 within the limit
 * as Answered, anything else as Failed.
 */
#include "devices/MtpChild.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service/core/Log.h"

namespace tavrel::devices {
namespace {

// The child's exit status when it could not set itself up or exec; a sweep program that exits with
// it also reads as NotStarted.
constexpr int kNotExecuted = 127;

void closeBoth(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeSweep(const char* program, int requestRead, int replyWrite) {
    // Lift both ends clear of 0 and 1 first, so neither dup2 below can overwrite
    // the other when the service runs with a standard descriptor closed.
    if (requestRead < 3) requestRead = fcntl(requestRead, F_DUPFD, 3);
    if (replyWrite < 3) replyWrite = fcntl(replyWrite, F_DUPFD, 3);
    // dup2 clears close-on-exec on the copies at 0 and 1, so only those survive execv while the
    // O_CLOEXEC originals close.
    if (requestRead < 0 || replyWrite < 0 || dup2(requestRead, 0) < 0 || dup2(replyWrite, 1) < 0) _exit(kNotExecuted);
    // Nothing of the service (sockets, the docks' ttys, other children's pipes)
    // goes along into the sweep.
    if (close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 4096; ++fd) close(fd);
    char* const argv[] = {const_cast<char*>(program), const_cast<char*>("--mtp-sweep"), nullptr};
    execv(program, argv);
    // Reached only when execv failed.
    _exit(kNotExecuted);
}

// Stops at the first write that returns zero or fails, leaving the rest unsent; the caller closes
// the pipe either way, so the child still sees end of file.
void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

// Collects the output until end of file or a read error; false when the time ran out.
bool readUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string& output) {
    using namespace std::chrono;
    char buffer[4096];
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        // Under one millisecond counts as expired, because poll takes whole milliseconds: 0.6 ms
        // left would truncate to 0 and make poll return at once.
        if (left < milliseconds(1)) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready == 0) return false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            // A poll failure other than EINTR ends reading as at end of file, keeping what was
            // read.
            return true;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return true;
        }
    }
}

}  // namespace

SweepRun runMtpSweepChild(const std::string& program, const std::string& request, std::chrono::milliseconds limit) {
    SweepRun run;
    int requestPipe[2];
    int replyPipe[2];
    // With O_CLOEXEC no copy of these pipes outlives an exec, in this sweep or in any other child
    // the process starts.
    if (pipe2(requestPipe, O_CLOEXEC) != 0) {
        run.outcome = SweepRun::Outcome::NotStarted;
        return run;
    }
    if (pipe2(replyPipe, O_CLOEXEC) != 0) {
        closeBoth(requestPipe);
        run.outcome = SweepRun::Outcome::NotStarted;
        return run;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        closeBoth(requestPipe);
        closeBoth(replyPipe);
        run.outcome = SweepRun::Outcome::NotStarted;
        return run;
    }
    if (pid == 0) becomeSweep(program.c_str(), requestPipe[0], replyPipe[1]);

    // Without closing our copies of the child's ends, our own write end would keep the reply pipe
    // open and readUntil would never see end of file.
    close(requestPipe[0]);
    close(replyPipe[1]);
    writeAll(requestPipe[1], request);
    close(requestPipe[1]);

    const bool inTime = readUntil(replyPipe[0], std::chrono::steady_clock::now() + limit, run.output);
    close(replyPipe[0]);
    if (!inTime) {
        log::warn("MTP sweep took too long; stopping it");
        kill(pid, SIGKILL);
    }
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);

    // A killed child is not WIFEXITED, and one that exited 0 just before the kill still fails on
    // inTime.
    const bool exited = reaped == pid && WIFEXITED(status);
    if (exited && WEXITSTATUS(status) == kNotExecuted) {
        run.outcome = SweepRun::Outcome::NotStarted;
    } else if (inTime && exited && WEXITSTATUS(status) == 0) {
        run.outcome = SweepRun::Outcome::Answered;
    } else {
        run.outcome = SweepRun::Outcome::Failed;
    }
    return run;
}

}  // namespace tavrel::devices
