#include "firmware/Spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel::firmware {
namespace {

// Only async-signal-safe calls from here on: the service has other threads,
// and the child is a copy of just this one.
[[noreturn]] void runChild(int readEnd, int writeEnd, char* const argv[], long openMax) {
    // Ignored signals stay ignored across exec (the service ignores SIGPIPE), and
    // a handler of ours must never run in the child before exec: a SIGTERM would
    // be passed to the service's own signal watcher through a shared descriptor.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
    }

    ::close(readEnd);
    if (::dup2(writeEnd, STDOUT_FILENO) < 0 || ::dup2(writeEnd, STDERR_FILENO) < 0) ::_exit(127);
    if (writeEnd > STDERR_FILENO) ::close(writeEnd);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0) {
        ::close(STDIN_FILENO);
    } else if (input != STDIN_FILENO) {
        ::dup2(input, STDIN_FILENO);
        ::close(input);
    }

    // Not every descriptor of the service is close-on-exec (asio opens some
    // without it); the updater gets none of them, a dock's port least of all.
    if (::close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
        for (long fd = STDERR_FILENO + 1; fd < openMax; ++fd) ::close(static_cast<int>(fd));
    }

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv);
    ::_exit(127);
}

std::string systemText(const char* call, int err) { return std::string(call) + ": " + std::strerror(err); }

}  // namespace

Child spawnWithOutput(const std::vector<std::string>& args, std::string& error) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    long openMax = ::sysconf(_SC_OPEN_MAX);
    if (openMax <= 0) openMax = 1024;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = systemText("pipe", errno);
        return {};
    }

    // Signals stay blocked until the child has put its dispositions back to the
    // defaults; the service's mask is restored right after the fork.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) runChild(ends[0], ends[1], argv.data(), openMax);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        error = systemText("fork", forkError);
        return {};
    }
    return {pid, ends[0]};
}

}  // namespace tavrel::firmware
