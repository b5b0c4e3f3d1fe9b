#include "usb/UsbMonitor.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <algorithm>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/Text.h"
#include "usb/Registry.h"

namespace tavrel::usb {

namespace {

constexpr std::chrono::milliseconds kDebounce{300};
// However long a burst of notices goes on, its rescan waits no longer than this.
constexpr std::chrono::milliseconds kLongestWait{2000};
// start() waits at most 100 x 10 ms for the thread to report that it watches.
constexpr int kStartPolls = 100;
constexpr std::chrono::milliseconds kStartPollInterval{10};

// Events of a folder that mean an entry came or went. Never IN_MODIFY or IN_ACCESS: our
// own traffic on a control port would raise those.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

bool isHotplugUevent(std::string_view message) {
    std::string_view action, subsystem, devtype;
    std::size_t pos = message.find('\0');  // skips the "action@devpath" header
    while (pos != std::string_view::npos && pos + 1 < message.size()) {
        const std::size_t start = pos + 1;
        pos = message.find('\0', start);
        const std::string_view field =
            message.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (field.rfind("ACTION=", 0) == 0)
            action = field.substr(7);
        else if (field.rfind("SUBSYSTEM=", 0) == 0)
            subsystem = field.substr(10);
        else if (field.rfind("DEVTYPE=", 0) == 0)
            devtype = field.substr(8);
    }
    if (action != "add" && action != "remove") return false;
    return (subsystem == "usb" && devtype == "usb_device") || subsystem == "tty";
}

namespace {

int openUeventSocket() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own messages, not udev's
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;  // kept for the caller's report
        closeFd(fd);
        errno = err;
    }
    return fd;
}

}  // namespace

struct UsbMonitor::Impl : std::enable_shared_from_this<UsbMonitor::Impl> {
    Impl(asio::io_context& context, Roots roots, std::function<void()> callback)
        : io(context), onChange(std::move(callback)), timer(context), sysRoot(std::move(roots.sys)),
          devRoot(std::move(roots.dev)), useNetlink(!roots.fixture) {}

    asio::io_context& io;
    std::function<void()> onChange;
    asio::steady_timer timer;
    // When the first notice of the burst now waiting came; loop thread only.
    std::optional<std::chrono::steady_clock::time_point> burstStart;
    // Counts arms of the timer, so that a wait that completed before a re-arm could
    // cancel it still calls nothing.
    uint64_t generation = 0;
    std::thread thread;
    std::atomic<bool> running{false};
    // stop() writes this eventfd, so the thread ends whether or not it has begun to wait.
    int wakeFd = -1;
    std::filesystem::path sysRoot;
    std::filesystem::path devRoot;
    // Under test roots the host's own USB must not disturb the fixture.
    bool useNetlink = true;
    // The sources start() set up for the thread; -1 where one could not be had.
    int uevents = -1;
    int inotify = -1;
    int devWatch = -1;
    int sysWatch = -1;

    // Sets up every source it can; returns why none could be, or "" when one is watched.
    std::string openSources();
    void closeSources();
    void run();
    void changed();
    bool drainUevents(int fd);
    bool drainInotify(int fd, int devWatch, int sysWatch);
};

void UsbMonitor::Impl::changed() {
    asio::post(io, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->running) return;
        // Re-arming cancels a wait still pending: the rescan comes once the tree has been
        // quiet for a while, but a tree that never quietens is rescanned all the same.
        const auto now = std::chrono::steady_clock::now();
        if (!self->burstStart) self->burstStart = now;
        self->timer.expires_at(std::min(now + kDebounce, *self->burstStart + kLongestWait));
        const uint64_t armed = ++self->generation;
        self->timer.async_wait([weak, armed](const std::error_code& ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->generation != armed) return;
            self->burstStart.reset();
            if (self->running && self->onChange) self->onChange();
        });
    });
}

bool UsbMonitor::Impl::drainUevents(int fd) {
    bool relevant = false;
    char buffer[8192];
    for (;;) {
        sockaddr_nl sender{};
        socklen_t senderSize = sizeof sender;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {  // the kernel dropped messages: something changed
                relevant = true;
                continue;
            }
            return relevant;
        }
        // Only the kernel speaks on this group; anything else is ignored.
        if (sender.nl_pid != 0) continue;
        if (isHotplugUevent(std::string_view(buffer, static_cast<std::size_t>(n)))) relevant = true;
    }
}

bool UsbMonitor::Impl::drainInotify(int fd, int devWatch, int sysWatch) {
    bool relevant = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return relevant;
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
            if (event->mask & IN_Q_OVERFLOW) {
                relevant = true;
            } else if (event->wd == devWatch && name.rfind("tty", 0) == 0) {
                relevant = true;
            } else if (event->wd == sysWatch && !name.empty() && name.front() != '.') {
                relevant = true;
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

std::string UsbMonitor::Impl::openSources() {
    std::string why;
    const auto failed = [&why](const std::string& what, int err) {
        if (!why.empty()) why += "; ";
        why += what + ": " + std::strerror(err);
    };
    // Every source is optional: one that cannot be set up just never reports.
    if (useNetlink) {
        uevents = openUeventSocket();
        if (uevents < 0) failed("no kernel uevent socket", errno);
    }
    inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) {
        failed("no inotify", errno);
    } else {
        devWatch = ::inotify_add_watch(inotify, devRoot.c_str(), kFolderEvents);
        if (devWatch < 0) {
            const int err = errno;
            failed("cannot watch " + text::printable(devRoot.string()), err);
        }
        const auto devices = sysRoot / "bus" / "usb" / "devices";
        sysWatch = ::inotify_add_watch(inotify, devices.c_str(), kFolderEvents & ~IN_ATTRIB);
        if (sysWatch < 0) {
            const int err = errno;
            failed("cannot watch " + text::printable(devices.string()), err);
        }
        if (devWatch < 0 && sysWatch < 0) closeFd(inotify);
    }
    if (uevents >= 0 || inotify >= 0) return "";
    return why;
}

void UsbMonitor::Impl::closeSources() {
    closeFd(uevents);
    closeFd(inotify);
    devWatch = sysWatch = -1;
}

void UsbMonitor::Impl::run() {
    running = true;
    // USB devices arrived and left, serial nodes arrived and left: what was there before we
    // watched counts as one notice of each kind.
    for (int i = 0; i < 4; ++i) changed();

    pollfd fds[3] = {{wakeFd, POLLIN, 0}, {uevents, POLLIN, 0}, {inotify, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        bool notice = false;
        if (fds[1].revents && drainUevents(uevents)) notice = true;
        if (fds[2].revents && drainInotify(inotify, devWatch, sysWatch)) notice = true;
        if (notice) changed();
    }

    closeSources();
}

UsbMonitor::UsbMonitor(asio::io_context& io, Roots roots, std::function<void()> onChange)
    : impl(std::make_shared<Impl>(io, std::move(roots), std::move(onChange))) {}

UsbMonitor::~UsbMonitor() { stop(); }

void UsbMonitor::start() {
    if (impl->thread.joinable()) return;
    const std::string why = impl->openSources();
    if (!why.empty()) throw std::runtime_error(why);
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0) {
        const int err = errno;
        impl->closeSources();
        throw std::system_error(err, std::generic_category(), "eventfd");
    }
    try {
        impl->thread = std::thread([self = impl.get()] { self->run(); });
    } catch (...) {
        impl->closeSources();
        closeFd(impl->wakeFd);
        throw;
    }

    for (int i = 0; i < kStartPolls; ++i) {
        if (impl->running) return;
        std::this_thread::sleep_for(kStartPollInterval);
    }
    if (impl->running) return;
    throw std::runtime_error("the USB notification run loop did not start");
}

void UsbMonitor::stop() {
    impl->timer.cancel();
    impl->burstStart.reset();
    if (impl->wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(impl->wakeFd, &one, sizeof one);
    }
    if (impl->thread.joinable()) impl->thread.join();
    closeFd(impl->wakeFd);
    impl->running = false;
}

}  // namespace tavrel::usb
