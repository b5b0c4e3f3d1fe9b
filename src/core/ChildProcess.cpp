#include "core/ChildProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel {
namespace {

// Everything the child needs, made before the fork: after it, only exec.
struct Prepared {
    const char* program;
    char* const* argv;
    char* const* envp;
    int descriptors[3];
    long openMax;
};

// Puts what the setup asks for in place of one standard descriptor.
bool place(int source, int target) {
    if (source == kKeepDescriptor) return true;
    if (source == kNullDevice) {
        const int null = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null < 0) {
            ::close(target);
            return true;
        }
        if (null == target) return true;
        const bool moved = ::dup2(null, target) >= 0;
        ::close(null);
        return moved;
    }
    return ::dup2(source, target) >= 0;
}

// Only async-signal-safe calls from here on: the service has other threads,
// and the child is a copy of just this one.
[[noreturn]] void becomeChild(const Prepared& setup) {
    // Ignored signals stay ignored across exec (the service ignores SIGPIPE), and
    // a handler of ours must never run in the child before exec: a SIGTERM would
    // be passed to the service's own signal watcher through a shared descriptor.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
    }

    // Lift every end we hand over clear of 0 to 2 first, so that no dup2 below
    // overwrites another when the service runs with a standard descriptor closed;
    // a dup2 onto a different number also drops close-on-exec.
    int sources[3];
    for (int i = 0; i < 3; ++i) {
        sources[i] = setup.descriptors[i];
        if (sources[i] >= 0 && sources[i] <= STDERR_FILENO) sources[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
        if (sources[i] == -1 && setup.descriptors[i] >= 0) ::_exit(kExecFailed);
    }
    for (int i = 0; i < 3; ++i) {
        if (!place(sources[i], i)) ::_exit(kExecFailed);
    }

    // Not every descriptor of the service is close-on-exec (asio opens some
    // without it); the child gets none of them, a dock's port least of all.
    if (::close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
        for (long fd = STDERR_FILENO + 1; fd < setup.openMax; ++fd) ::close(static_cast<int>(fd));
    }

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.program, setup.argv, setup.envp);
    ::_exit(kExecFailed);
}

std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

pid_t spawn(const ChildSetup& setup, std::string& error) {
    const std::vector<char*> argv = pointersTo(setup.args);
    const std::vector<char*> envp = setup.environment ? pointersTo(*setup.environment) : std::vector<char*>{};
    long openMax = ::sysconf(_SC_OPEN_MAX);
    if (openMax <= 0) openMax = 1024;
    const Prepared prepared{setup.program.c_str(),
                            argv.data(),
                            setup.environment ? envp.data() : environ,
                            {setup.input, setup.output, setup.errors},
                            openMax};

    // Signals stay blocked until the child has put its dispositions back to the
    // defaults; the caller's mask is restored right after the fork.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) becomeChild(prepared);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(forkError);
        return -1;
    }
    return pid;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace tavrel
