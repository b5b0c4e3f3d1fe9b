#include "support/flashdock/FlashableDock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace tavtest {

namespace {

using Clock = std::chrono::steady_clock;

// The updater's first line on a port; the service never sends it.
const std::string kUpdaterHello = "Dverify";

// How the dock's console prints a firmware version: 301 is "3.01".
std::string versionText(unsigned version) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", version / 100u, version % 100u);
    return text;
}

int openSide(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Writes everything or gives up after a while, like a line nobody reads.
void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    auto deadline = Clock::now() + 2s;
    while (fd >= 0 && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
            continue;
        }
        return;
    }
}

}  // namespace

FlashableDock::FlashableDock(UsbTree& usb, Options options)
    : usb_(usb), options_(std::move(options)), linkPath_((usb.devRoot() / options_.ttyName).string()),
      busPath_(std::to_string(options_.bus) + "-" + options_.usbPath), port_(linkPath_) {
    options_.boot.mode = BootSim::Mode::Console;
    console_ = std::make_unique<DockSim>((inner_ / "console").string(), options_.ports);
    boot_ = std::make_unique<BootSim>((inner_ / "boot").string(), options_.boot);
    // The console reports the version its boards run.
    auto identity = console_->identity();
    identity.firmware = versionText(options_.boot.consoleVersion);
    console_->setIdentity(identity);
    consoleFd_ = openSide(console_->linkPath());
    watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (consoleFd_ < 0 || watchFd_ < 0) throw std::runtime_error("flashable dock: cannot open its sides");
    watchPort();
    usb_.addDock(options_.bus, options_.usbPath, options_.adapterSerial, options_.ttyName);
    thread_ = std::thread([this] { run(); });
}

FlashableDock::~FlashableDock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    thread_.join();
    closeFd(consoleFd_);
    closeFd(bootFd_);
    closeFd(watchFd_);
}

FlashableDock::Phase FlashableDock::phase() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_;
}

bool FlashableDock::waitForPhase(Phase phase, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return phase_ == phase; });
}

std::vector<FlashableDock::Phase> FlashableDock::phases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return phases_;
}

int FlashableDock::restarts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return restarts_;
}

bool FlashableDock::waitUntilHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return portHolders_ > 0; });
}

void FlashableDock::enter(Phase phase) {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = phase;
    phases_.push_back(phase);
    if (phase == Phase::Console && phases_.size() > 1 && phases_[phases_.size() - 2] == Phase::Restarting) ++restarts_;
    changed_.notify_all();
}

// --- the published port ---------------------------------------------------------

void FlashableDock::watchPort() {
    if (watch_ >= 0) ::inotify_rm_watch(watchFd_, watch_);
    drainWatch();
    watch_ = ::inotify_add_watch(watchFd_, port_.slavePath().c_str(), IN_OPEN | IN_CLOSE);
    holders_ = 0;
    held_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    portHolders_ = 0;
}

void FlashableDock::drainWatch() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = ::read(watchFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->wd != watch_ || watch_ < 0) continue;
            if (event->mask & IN_OPEN) {
                ++holders_;
                held_ = true;
            }
            if (event->mask & IN_CLOSE) {
                holders_ = std::max(0, holders_ - 1);
                if (holders_ == 0 && held_) {
                    held_ = false;
                    onPortReleased();
                }
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    portHolders_ = holders_;
    changed_.notify_all();
}

void FlashableDock::unplugPort() {
    if (watch_ >= 0) ::inotify_rm_watch(watchFd_, watch_);
    watch_ = -1;
    port_.unplug();
    usb_.remove(busPath_);
}

void FlashableDock::plugPort(bool bootloaderMode) {
    // The terminal first: the service looks for the node once the scan shows the dock.
    port_.plug();
    watchPort();
    if (bootloaderMode) {
        usb_.addBootloaderDock(options_.bus, options_.usbPath, options_.adapterSerial, options_.ttyName);
    } else {
        usb_.addDock(options_.bus, options_.usbPath, options_.adapterSerial, options_.ttyName);
    }
}

bool FlashableDock::restartAsked() const {
    auto commands = boot_->commands();
    for (size_t i = bootMark_; i < commands.size(); ++i) {
        const auto& text = commands[i].text;
        if (text.rfind("!FINISH", 0) == 0 || text.rfind("!REBOOT_NORMAL", 0) == 0) return true;
    }
    return false;
}

std::optional<unsigned> FlashableDock::finishedVersion() const {
    auto commands = boot_->commands();
    std::optional<unsigned> version;
    for (size_t i = bootMark_; i < commands.size(); ++i) {
        const auto& text = commands[i].text;
        if (text.rfind("!FINISH ", 0) != 0) continue;
        char* end = nullptr;
        unsigned long value = std::strtoul(text.c_str() + 8, &end, 10);
        if (end != text.c_str() + 8) version = static_cast<unsigned>(value);
    }
    return version;
}

void FlashableDock::onPortReleased() {
    switch (phase()) {
    case Phase::Updater:
        // Told to switch, the dock is on its way into the bootloader whoever holds
        // the port; otherwise the console simulator answers again.
        if (boot_->switches() > switchMark_) break;
        enter(Phase::Console);
        break;
    case Phase::Bootloader:
        // Boards that were told to restart do so once the updater let go. After a
        // failed upload the dock stays in its bootloader, its boards announcing
        // themselves again for the next updater.
        if (!restartAsked()) {
            boot_->restart(BootSim::Mode::Bootloader);
            break;
        }
        // An upload that finished leaves the boards on the file's version, and the
        // console reports it from now on.
        if (auto version = finishedVersion()) {
            auto identity = console_->identity();
            identity.firmware = versionText(*version);
            console_->setIdentity(identity);
        }
        closeFd(bootFd_);
        unplugPort();
        boot_->restart(BootSim::Mode::Console);
        restartAt_ = Clock::now() + options_.restartDelay;
        enter(Phase::Restarting);
        break;
    default: break;
    }
}

// --- the dock's thread -----------------------------------------------------------

void FlashableDock::forwardFromPort(const char* data, size_t n) {
    Phase now = phase();
    if (now == Phase::Updater || now == Phase::Bootloader) {
        writeAll(bootFd_, std::string(data, n));
        return;
    }
    if (now != Phase::Console) return;
    // Lines go to the console simulator until the updater's first line: hold back a
    // line start that may still become it.
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        bool end = c == '\r' || c == '\n';
        if (!pendingLine_.empty() && end && pendingLine_ == kUpdaterHello) {
            writeAll(consoleFd_, out);
            std::string rest = pendingLine_ + std::string(data + i, n - i);
            pendingLine_.clear();
            lineStart_ = true;
            switchMark_ = boot_->switches();
            enter(Phase::Updater);
            writeAll(bootFd_, rest);
            return;
        }
        if ((lineStart_ || !pendingLine_.empty()) && !end && pendingLine_.size() < kUpdaterHello.size() &&
            kUpdaterHello[pendingLine_.size()] == c) {
            pendingLine_ += c;
            lineStart_ = false;
            continue;
        }
        out += pendingLine_;
        pendingLine_.clear();
        out += c;
        lineStart_ = end;
    }
    writeAll(consoleFd_, out);
}

void FlashableDock::run() {
    char buffer[4096];
    bootFd_ = openSide(boot_->linkPath());
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        Phase now = phase();
        if (now == Phase::Switching && bootFd_ < 0) {
            // The BootSim's link comes back once it restarted in its bootloader.
            bootFd_ = openSide(boot_->linkPath());
            if (bootFd_ >= 0) {
                bool bootloaderMode = boot_->mode() == BootSim::Mode::Bootloader;
                bootMark_ = boot_->commands().size();
                plugPort(bootloaderMode);
                enter(bootloaderMode ? Phase::Bootloader : Phase::Updater);
            }
        }
        if (now == Phase::Restarting && Clock::now() >= restartAt_) {
            bootFd_ = openSide(boot_->linkPath());
            plugPort(false);
            enter(Phase::Console);
        }
        if (consoleFd_ < 0) consoleFd_ = openSide(console_->linkPath());

        int portFd = port_.masterFd();
        pollfd fds[4] = {{watchFd_, POLLIN, 0}, {portFd, POLLIN, 0}, {consoleFd_, POLLIN, 0}, {bootFd_, POLLIN, 0}};
        if (::poll(fds, 4, 10) <= 0) continue;

        // The port's bytes first, then who opened or closed it: a close that came before
        // the bytes is then always known before they are passed on.
        std::string fromPort;
        if (portFd >= 0 && (fds[1].revents & POLLIN)) {
            ssize_t n = ::read(portFd, buffer, sizeof buffer);
            if (n > 0) fromPort.assign(buffer, static_cast<size_t>(n));
        }
        drainWatch();
        if (!fromPort.empty()) forwardFromPort(fromPort.data(), fromPort.size());

        now = phase();
        if (consoleFd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(consoleFd_, buffer, sizeof buffer);
            if (n > 0 && now == Phase::Console) port_.write(std::string_view(buffer, static_cast<size_t>(n)));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closeFd(consoleFd_);
        }
        if (bootFd_ >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(bootFd_, buffer, sizeof buffer);
            if (n > 0 && (now == Phase::Updater || now == Phase::Bootloader))
                port_.write(std::string_view(buffer, static_cast<size_t>(n)));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                // The BootSim left its link (re-enumerating, or a dropped link): the dock
                // leaves the bus with it.
                closeFd(bootFd_);
                if (now == Phase::Updater || now == Phase::Bootloader) {
                    unplugPort();
                    enter(Phase::Switching);
                }
            }
        }
    }
}

}  // namespace tavtest
