#include "support/Process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavtest {

Process::Process(const std::string& program, Options options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (options.env.count(name) == 0) envStrings.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        if (value) envStrings.push_back(name + "=" + *value);

    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Dies with the test program: a service left running by a test that crashed or
        // was killed would keep following its dangling pseudo-terminal links, and so
        // take the terminals later tests are given under the same names.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        if (options.stdinPipe) {
            dup2(in[0], 0);
        } else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        setpgid(0, 0);
        // Only the three standard streams: whatever the test runner left open is none
        // of the program's business.
        closefrom(3);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (options.stdinPipe) {
        stdinFd_ = in[1];
    } else {
        close(in[1]);
    }
    outFd_ = out[0];
    errFd_ = err[0];
    // Non-blocking, so that wait() can take what is left in a pipe without waiting for its end.
    fcntl(outFd_, F_SETFL, fcntl(outFd_, F_GETFL) | O_NONBLOCK);
    fcntl(errFd_, F_SETFL, fcntl(errFd_, F_GETFL) | O_NONBLOCK);
    outThread_ = std::thread([this] { readLoop(outFd_, &out_); });
    errThread_ = std::thread([this] { readLoop(errFd_, &err_); });
}

Process::~Process() {
    closeStdin();
    if (running()) {
        kill(pid_, SIGKILL);
        wait(5s);
    }
    // The reader threads end when the last writer of each pipe is gone; a
    // grandchild could keep one open, so they also give up when told to stop.
    stopping_ = true;
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    close(outFd_);
    close(errFd_);
}

bool Process::readAvailable(int fd, std::string* sink) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        sink->append(buffer, static_cast<size_t>(n));
    }
}

void Process::readLoop(int fd, std::string* sink) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) {
            if (stopping_) break;
            continue;
        }
        // Read under the lock: once wait() has taken what is left, nothing of the
        // child's is on its way to the buffers any more.
        char buffer[4096];
        std::lock_guard<std::mutex> lock(mutex_);
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        sink->append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
    }
}

void Process::signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

namespace {

// True when every thread of the process is in the stopped state.
bool allThreadsStopped(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) return false;
        const char state = text[close + 2];
        if (state != 'T' && state != 't') return false;
        any = true;
    }
    return any && !error;
}

}  // namespace

bool Process::pause(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || status_) return false;
    kill(pid_, SIGSTOP);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!allThreadsStopped(pid_)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void Process::resume() {
    if (pid_ > 0 && !status_) kill(pid_, SIGCONT);
}

void Process::writeStdin(const std::string& data) {
    size_t done = 0;
    while (stdinFd_ >= 0 && done < data.size()) {
        ssize_t n = ::write(stdinFd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

void Process::closeStdin() {
    if (stdinFd_ >= 0) close(stdinFd_);
    stdinFd_ = -1;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            // Everything the child wrote is in the pipes by now, but the reader threads
            // may not have had their turn yet: take the rest here, so that out() and
            // err() are whole from the moment the exit status is known.
            std::lock_guard<std::mutex> lock(mutex_);
            readAvailable(outFd_, &out_);
            readAvailable(errFd_, &err_);
            changed_.notify_all();
            break;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

bool Process::running() { return !wait(0ms).has_value(); }

std::string Process::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool Process::waitFor(const std::string& which, const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string& buffer = which == "out" ? out_ : err_;
    return changed_.wait_for(lock, timeout, [&] { return buffer.find(text) != std::string::npos; });
}

bool Process::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitFor("out", text, timeout);
}

bool Process::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitFor("err", text, timeout);
}

int Process::countErr(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (size_t at = err_.find(text); at != std::string::npos; at = err_.find(text, at + 1)) ++count;
    return count;
}

void Process::drain() {
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
}

RunResult runProgram(const std::string& program, Process::Options options, std::chrono::milliseconds timeout) {
    Process process(program, std::move(options));
    RunResult result;
    auto status = process.wait(timeout);
    if (!status) {
        process.signal(SIGKILL);
        process.wait(5s);
    }
    process.drain();
    result.status = status ? *status : -1;
    result.out = process.out();
    result.err = process.err();
    return result;
}

int childOf(int parent, const std::function<bool(const std::filesystem::path& procDir)>& matches,
            std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The command name in parentheses may hold blanks: the fields follow its end.
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            int ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent && matches(entry.path())) return std::stoi(name);
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

std::string procText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tavtest
