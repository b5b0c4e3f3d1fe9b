#include "firmware/Update.h"

#include "firmware/Output.h"
#include "core/ChildProcess.h"
#include "core/Log.h"
#include "core/Text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace tavrel::firmware {
namespace {

using namespace std::chrono_literals;

// The child is reaped by polling, never by a blocking wait on the loop: a child
// that hangs on in its exit, or a grandchild that keeps the pipe open, must not
// freeze the service.
constexpr auto kReapInterval = 100ms;
// Reads taken at the end from a pipe that a grandchild still holds open.
constexpr int kMaxDrainReads = 64;
// The destructor gives a stopped child this long to go, then kills it and waits
// as long again before leaving it to whoever reaps orphans.
constexpr auto kStopWait = 500ms;

// A started updater and the read end of the pipe that carries its standard output
// and standard error together; its standard input is /dev/null.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child startWithOutput(const std::vector<std::string>& args, std::string& error) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return {};
    }
    ChildSetup setup;
    setup.program = args.front();
    setup.args = args;
    setup.output = setup.errors = ends[1];
    const pid_t pid = spawn(setup, error);
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return {};
    }
    return {pid, ends[0]};
}

}  // namespace

class Update::Run : public std::enable_shared_from_this<Run> {
public:
    Run(asio::io_context& io, Timings timings) : output(io), timer(io), reapTimer(io), timings(timings) {}

    bool start(const Request& request, ProgressCallback progress, DoneCallback done, std::string& error);
    void cancel();
    void stop();
    pid_t runningPid() const { return pid; }

private:
    enum class TimerPhase { Limit, Grace };

    void read();
    void onRead(const asio::error_code& ec, size_t size);
    // False when a callback ended or stopped the run on the way.
    bool consume(std::string_view chunk);
    void onLine(const std::string& line);
    // Passes a new percentage on; -1 and a repeat are not.
    void progress(int percent);
    void armLimit();
    void terminate();
    void pollChild();
    bool reap(int flags);
    void drainAndFinish();
    void finishIfDone();
    void finish();

    asio::posix::stream_descriptor output;
    asio::steady_timer timer;  // the run's limit, then the kill grace
    std::array<char, 4096> buffer{};
    std::string pending;
    std::string lastError;
    int lastPercent = -1;
    pid_t pid = 0;
    ProgressCallback onProgress;
    DoneCallback onDone;

    asio::steady_timer reapTimer;
    Timings timings;
    TimerPhase phase = TimerPhase::Limit;
    // Completions of an earlier run (or of one stopped by the destructor) see
    // another generation and do nothing.
    unsigned generation = 0;
    bool outputEnded = false;
    bool draining = false;
    bool reaped = false;
    bool waitFailed = false;
    int status = 0;
};

bool Update::Run::start(const Request& request, ProgressCallback progress, DoneCallback done, std::string& error) {
    if (pid > 0) {
        error = "an update is already running";
        return false;
    }
    if (!isRunnable(request.toolPath)) {
        error = "plovet not found";
        return false;
    }
    if (!request.exitBootloader) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(request.firmwarePath, ec)) {
            error = "no firmware file at " + request.firmwarePath;
            return false;
        }
    }
    if (request.port.empty()) {
        error = "the dock has no control port";
        return false;
    }

    const Child child = startWithOutput(arguments(request), error);
    if (child.pid < 0) return false;
    asio::error_code ec;
    output.assign(child.output, ec);
    if (ec) {
        // The loop cannot watch the pipe: the child must not run unobserved.
        ::close(child.output);
        ::kill(child.pid, SIGKILL);
        while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {}
        error = "pipe: " + ec.message();
        return false;
    }

    ++generation;
    pid = child.pid;
    lastPercent = -1;
    pending.clear();
    lastError.clear();
    onProgress = std::move(progress);
    onDone = std::move(done);
    outputEnded = draining = reaped = waitFailed = false;
    status = 0;

    // A client names the file: its control bytes must not forge log lines.
    std::string line = "Running " + text::printable(request.toolPath) + " on " + text::printable(request.port);
    if (request.exitBootloader) {
        line += " to leave the bootloader";
    } else {
        line += " with " + text::printable(std::filesystem::path(request.firmwarePath).filename().string());
    }
    log::info(line);

    armLimit();
    pollChild();
    read();
    return true;
}

void Update::Run::read() {
    output.async_read_some(asio::buffer(buffer), [self = shared_from_this(), generation = generation](
                                                     const asio::error_code& ec, size_t size) {
        if (generation == self->generation) self->onRead(ec, size);
    });
}

void Update::Run::onRead(const asio::error_code& ec, size_t size) {
    if (size > 0 && !consume(std::string_view(buffer.data(), size))) return;
    if (draining) {
        drainAndFinish();
        return;
    }
    if (ec) {
        // End of file or a read error: the child is done writing; it normally
        // has exited by now, otherwise the reap poll catches it.
        outputEnded = true;
        reap(WNOHANG);
        finishIfDone();
        return;
    }
    read();
}

bool Update::Run::consume(std::string_view chunk) {
    const unsigned current = generation;
    for (const char c : chunk) {
        if (c != '\r' && c != '\n') {
            pending += c;
            continue;
        }
        if (pending.empty()) continue;
        const std::string line = std::move(pending);
        pending.clear();
        onLine(line);
        if (generation != current) return false;
    }
    // The progress text has no line end of its own ("\rUpdating, please wait   45%"):
    // its percentage counts once the "%" is here, not when the next piece begins.
    if (!pending.empty()) {
        progress(readOutputLine(pending).percent);
        if (generation != current) return false;
    }
    return true;
}

void Update::Run::progress(int percent) {
    if (percent < 0 || percent == lastPercent) return;
    lastPercent = percent;
    if (onProgress) onProgress(percent);
}

void Update::Run::onLine(const std::string& line) {
    const OutputLine parsed = readOutputLine(line);
    const unsigned current = generation;
    progress(parsed.percent);
    if (generation != current) return;
    if (!parsed.failure.empty()) {
        lastError = std::string(parsed.failure);
        log::warn("plovet: " + text::printable(lastError));
    } else if (!parsed.progress) {
        log::debug("plovet: " + text::printable(line));
    }
}

void Update::Run::armLimit() {
    phase = TimerPhase::Limit;
    timer.expires_after(timings.limit);
    timer.async_wait([self = shared_from_this(), generation = generation](const asio::error_code& ec) {
        if (ec || generation != self->generation || self->reaped || self->phase != TimerPhase::Limit) return;
        log::warn("Firmware update timed out; stopping plovet");
        self->lastError = "the update took too long";
        self->terminate();
    });
}

void Update::Run::terminate() {
    // Once reaped, the number may already belong to someone else.
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGTERM);
    if (phase == TimerPhase::Grace) return;
    phase = TimerPhase::Grace;
    timer.expires_after(timings.killGrace);
    timer.async_wait([self = shared_from_this(), generation = generation](const asio::error_code& ec) {
        if (ec || generation != self->generation || self->reaped || self->pid <= 0) return;
        log::warn("plovet did not stop; killing it");
        ::kill(self->pid, SIGKILL);
    });
}

void Update::Run::cancel() { terminate(); }

void Update::Run::pollChild() {
    reapTimer.expires_after(kReapInterval);
    reapTimer.async_wait([self = shared_from_this(), generation = generation](const asio::error_code& ec) {
        if (ec || generation != self->generation) return;
        if (!self->reap(WNOHANG)) {
            self->pollChild();
            return;
        }
        if (self->outputEnded) {
            self->finishIfDone();
        } else {
            // The child is gone but its output is still open: a grandchild holds
            // it. Take what is already in the pipe once the pending read is back.
            self->draining = true;
            asio::error_code ignored;
            self->output.cancel(ignored);
        }
    });
}

// True once the child is reaped (or cannot be waited for).
bool Update::Run::reap(int flags) {
    if (reaped) return true;
    if (pid <= 0) return false;
    int childStatus = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &childStatus, flags);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return false;
    reaped = true;
    timer.cancel();
    reapTimer.cancel();
    if (result < 0) {
        waitFailed = true;
    } else {
        status = childStatus;
    }
    return true;
}

void Update::Run::drainAndFinish() {
    asio::error_code ec;
    output.non_blocking(true, ec);
    for (int i = 0; !ec && i < kMaxDrainReads; ++i) {
        const size_t size = output.read_some(asio::buffer(buffer), ec);
        if (size > 0 && !consume(std::string_view(buffer.data(), size))) return;
    }
    outputEnded = true;
    finishIfDone();
}

void Update::Run::finishIfDone() {
    if (outputEnded && reaped) finish();
}

void Update::Run::finish() {
    bool ok = false;
    std::string message = lastError;
    if (!waitFailed) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ok = true;
        } else if (message.empty()) {
            message = WIFEXITED(status) ? "plovet exited with status " + std::to_string(WEXITSTATUS(status))
                                        : "plovet was stopped";
        }
    }

    // Back to idle before the callback, which may start the next run right away.
    ++generation;
    pid = 0;
    timer.cancel();
    reapTimer.cancel();
    asio::error_code ignored;
    output.close(ignored);
    onProgress = nullptr;
    const DoneCallback done = std::move(onDone);
    onDone = nullptr;
    if (done) done(ok, message);
}

void Update::Run::stop() {
    ++generation;
    onProgress = nullptr;
    onDone = nullptr;
    timer.cancel();
    reapTimer.cancel();
    asio::error_code ignored;
    output.close(ignored);
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGTERM);
        const auto waitFor = [this](std::chrono::steady_clock::time_point until) {
            while (!reap(WNOHANG)) {
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::sleep_for(5ms);
            }
            return true;
        };
        if (!waitFor(std::chrono::steady_clock::now() + kStopWait)) {
            ::kill(pid, SIGKILL);
            waitFor(std::chrono::steady_clock::now() + kStopWait);
        }
    }
    pid = 0;
}

Update::Update(asio::io_context& io, Timings timings) : run(std::make_shared<Run>(io, timings)) {}

Update::~Update() { run->stop(); }

bool Update::start(const Request& request, ProgressCallback onProgress, DoneCallback onDone, std::string& error) {
    return run->start(request, std::move(onProgress), std::move(onDone), error);
}

void Update::ForTests::cancel() { update.run->cancel(); }

pid_t Update::pid() const { return run->runningPid(); }

}  // namespace tavrel::firmware
