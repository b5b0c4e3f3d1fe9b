/*
 * Keeps one serial port open for line-based talk: serial_init opens it raw with an exclusive lock
 * and starts a reader thread, which polls the port, an inotify watch on its folder and a stop
 * eventfd. Received bytes pass through the LineAssembler into the LineQueue, which serial_rx_pop
 * and serial_rx_wait drain, while serial_tx writes under the shared state lock. When the node
 * disappears or a read fails, the reader closes the descriptor and marks the port unavailable. It
 * reopens the port when the node returns, waking anyone blocked on the availability condition.
 * serial_free must stop and join the reader before the descriptors close.
 */
#include "Serial.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <linux/serial.h>
#include <termios.h>
#include <unistd.h>

#include "Clock.h"

namespace plovet {

// ---- received lines ----

void LineQueue::push(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Waiters are notified after the lock is released, so a woken consumer need not block on it
    // again at once.
    ready_.notify_all();
}

bool LineQueue::pop(std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.empty()) return false;
    line = std::move(lines_.front());
    lines_.pop_front();
    return true;
}

bool LineQueue::wait_for_line(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A zero or negative wait only reports whether a line is queued, without sleeping.
    if (ms <= 0) return !lines_.empty();
    return ready_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !lines_.empty(); });
}

size_t LineQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

void LineQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::string LineAssembler::finish() {
    std::string line = line_;
    // Trailing control bytes such as a carriage return are removed, but a line never shrinks below
    // one byte: "OK\r" becomes "OK", while a lone "\r" stays as it is.
    while (line.size() > 1) {
        const unsigned char last = static_cast<unsigned char>(line.back());
        if (last >= 0x20 && last <= 0x7F) break;
        line.pop_back();
    }
    // An empty line here is a bare line feed; its terminator is the byte kept.
    if (line.empty()) line.push_back('\n');
    return line;
}

// ---- the port ----

namespace {

int real_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

}  // namespace

serial_ioctl_t serial_ioctl = real_ioctl;

std::error_code serial_set_low_latency(int fd) {
    serial_struct serial{};
    if (serial_ioctl(fd, TIOCGSERIAL, &serial) != 0) return {errno, std::system_category()};
    // Already in low-latency mode: success is returned without writing the flags back.
    if (serial.flags & ASYNC_LOW_LATENCY) return {};
    serial.flags |= ASYNC_LOW_LATENCY;
    if (serial_ioctl(fd, TIOCSSERIAL, &serial) != 0) return {errno, std::system_category()};
    return {};
}

int serial_connect(const std::string& path, int* reason) {
    auto fail = [&](int fd, int why) {
        if (fd >= 0) ::close(fd);
        if (reason) *reason = why;
        return -1;
    };
    // Non-blocking, so reads return EAGAIN instead of waiting and the open does not wait on modem
    // lines; no controlling terminal is taken.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(-1, errno);
    // Two programs on one dock take each other's bytes; whoever holds the port keeps it.
    // The lock goes with the last close of this descriptor. Nothing about the line is
    // touched before we hold it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(fd, errno == EWOULDBLOCK ? kPortInUse : errno);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return fail(fd, errno);
    // Raw 8N1 with no flow control, no character translation, no echo and no signals, so every
    // byte, including CR and the XON/XOFF characters, reaches the assembler unchanged.
    tio.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHONL | ICANON | ISIG);
    // With VMIN and VTIME at zero, a read returns whatever has arrived, possibly nothing, and the
    // reader only reads after poll reports data.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return fail(fd, errno);
    // Every acknowledgement would otherwise wait out the adapter's latency timer.
    serial_set_low_latency(fd);
    return fd;
}

namespace {

void mark_gone(serial_t& port) {
    // Runs on the reader thread. Closing under the lock means a serial_tx in progress finishes its
    // write before the descriptor goes, and the notify wakes serial_tx and serial_wait_available
    // so they check the flag again. The assembler reset drops any half line from the lost
    // connection.
    serial_state_t& st = *port.state;
    {
        std::lock_guard<std::mutex> lock(st.lock);
        st.available = false;
        if (st.fd >= 0) ::close(st.fd);
        st.fd = -1;
    }
    st.wake.notify_all();
    port.assembler.reset();
}

void try_reconnect(serial_t& port) {
    serial_state_t& st = *port.state;
    // A failed open leaves the port unavailable, and the next folder event or one-second poll
    // timeout tries again; without a reason pointer, a port held by another program is just
    // another failure here.
    int fd = serial_connect(port.path);
    if (fd < 0) return;
    {
        std::lock_guard<std::mutex> lock(st.lock);
        if (st.fd >= 0) ::close(st.fd);
        st.fd = fd;
        st.available = true;
    }
    st.wake.notify_all();
    port.assembler.reset();
}

void serial_thread(serial_t* portp) {
    serial_t& port = *portp;
    serial_state_t& st = *port.state;
    const std::filesystem::path path(port.path);
    const std::string name = path.filename().string();
    const int watch = st.watch;

    char buffer[LineAssembler::kBufferSize];
    // Each pass takes a snapshot of fd and available, builds the poll set from it, and handles at
    // most one kind of event before looking again.
    while (!st.stop.load()) {
        // Only the reader thread swaps the descriptor, so it may read it unlocked.
        int fd;
        bool available;
        {
            std::lock_guard<std::mutex> lock(st.lock);
            fd = st.fd;
            available = st.available;
        }
        pollfd fds[3];
        nfds_t count = 0;
        // The stop eventfd is always index 0; the watch and port entries are optional, so their
        // indexes are recorded.
        fds[count++] = {st.stop_event, POLLIN, 0};
        int watch_index = -1, fd_index = -1;
        if (watch >= 0) {
            watch_index = static_cast<int>(count);
            fds[count++] = {watch, POLLIN, 0};
        }
        if (available && fd >= 0) {
            fd_index = static_cast<int>(count);
            fds[count++] = {fd, POLLIN, 0};
        }
        // While the port is gone, look again every second in case no notice comes.
        int rc = ::poll(fds, count, available ? -1 : 1000);
        if (st.stop.load()) break;
        if (rc < 0) {
            if (errno == EINTR) continue;
            // Any other poll error is retried after 10 ms so the loop does not spin.
            wait_ms(10);
            continue;
        }
        if (rc == 0) {
            // A timeout only happens while the port is unavailable; a node that exists again is
            // reopened even when no folder notice came.
            if (!available && std::filesystem::exists(path)) try_reconnect(port);
            continue;
        }
        if (watch_index >= 0 && (fds[watch_index].revents & POLLIN)) {
            // Aligned so each record can be read through an inotify_event pointer; records vary in
            // length, a header plus len bytes of name.
            alignas(inotify_event) char events[4096];
            ssize_t n;
            bool gone = false, arrived = false;
            // The watch is non-blocking, so this drains every pending batch and stops at EAGAIN.
            while ((n = ::read(watch, events, sizeof events)) > 0) {
                for (char* p = events; p < events + n;) {
                    auto* ev = reinterpret_cast<inotify_event*>(p);
                    // Only events for the port's own file name count. A removal clears an earlier
                    // arrival and a later creation sets it again, so a node deleted and then
                    // recreated in one batch is both closed and reopened.
                    if (ev->len > 0 && name == ev->name) {
                        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
                            gone = true;
                            arrived = false;
                        }
                        if (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) arrived = true;
                    }
                    p += sizeof(inotify_event) + ev->len;
                }
            }
            if (gone) mark_gone(port);
            bool now_available;
            {
                std::lock_guard<std::mutex> lock(st.lock);
                now_available = st.available;
            }
            // The port is reopened only when it is not already available. After any change the
            // loop starts over, because the fd taken above may now be closed or replaced.
            if (arrived && !now_available) try_reconnect(port);
            if (gone || arrived) continue;
        }
        if (fd_index >= 0 && fds[fd_index].revents) {
            const short revents = fds[fd_index].revents;
            // A read of zero with no hang-up flag, or an EAGAIN or EINTR, leaves the port as it
            // is.
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                port.assembler.feed(buffer, static_cast<size_t>(n),
                                    [&](std::string line) { port.received.push(std::move(line)); });
            } else if ((n < 0 && errno != EAGAIN && errno != EINTR) || (revents & (POLLHUP | POLLERR | POLLNVAL))) {
                // The device went away under us (a hang-up or EIO).
                mark_gone(port);
            }
        }
    }
}

// The port's folder tells us when the device node goes away and comes back. It is
// watched before the port is opened, so no removal slips between the two.
int watch_folder(const std::string& port_path) {
    const std::filesystem::path path(port_path);
    // A bare name such as "ttyUSB0" is watched in the current folder.
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // When the watch cannot be set up, the reader runs with -1: removals are then found only by
    // read errors, and returns only by the one-second retry.
    if (watch >= 0 &&
        inotify_add_watch(watch, parent.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB) < 0) {
        ::close(watch);
        watch = -1;
    }
    return watch;
}

}  // namespace

// Destroying the port stops and joins the reader thread, which holds a pointer to this object.
serial_t::~serial_t() { serial_free(*this); }

bool serial_init(serial_t& port, const std::string& path) {
    // From here on every message reaches a pipe as soon as it is printed.
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    // Any previous session on this object is torn down first, joining its reader, so init can be
    // called again.
    serial_free(port);
    port.open = false;
    port.path = path;
    port.assembler.reset();
    port.received.clear();
    port.state = std::make_unique<serial_state_t>();
    serial_state_t& st = *port.state;
    st.available = true;
    // The reader's poll wakes when serial_stop writes to this eventfd.
    st.stop_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (st.stop_event < 0) {
        std::fprintf(stderr, "ERROR: Unable to allocate memory\n");
        port.state.reset();
        return false;
    }

    st.watch = watch_folder(path);
    int fd = -1;
    int reason = 0;
    // The last failure is also followed by a wait, so 20 failed tries spend 20 × 3000 ms before
    // scaling.
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        fd = serial_connect(path, &reason);
        if (fd >= 0) break;
        // The other program keeps its port for as long as it runs; waiting gains nothing.
        if (reason == kPortInUse) {
            std::fprintf(stderr, "ERROR: %s is in use by another program\n", path.c_str());
            return false;
        }
        wait_ms(scaled_ms(kOpenRetryMs));
    }
    if (fd < 0) {
        std::fprintf(stderr, "ERROR: Unable to open serial port: %s\n", std::strerror(reason));
        return false;
    }
    // The descriptor is stored before the thread starts, so its first poll includes the port. The
    // thread gets the port's address, and serial_t can be neither copied nor moved, so that
    // address holds until serial_free.
    st.fd = fd;
    st.reader = std::thread(serial_thread, &port);
    port.open = true;
    return true;
}

bool serial_tx(serial_t& port, const std::string& text) {
    if (!port.state) return false;
    serial_state_t& st = *port.state;
    // The whole write happens under the state lock, so the reader cannot close or swap the
    // descriptor mid-write; it waits at its next lock instead.
    std::unique_lock<std::mutex> lock(st.lock);
    if (!st.available) {
        std::printf("Serial port is unavailable, waiting for it to become available again.");
        std::fflush(stdout);
        // Waits up to the scaled kPortReturnMs for the reader to reopen the port; a stop also ends
        // the wait, and then false is returned.
        st.wake.wait_for(lock, std::chrono::milliseconds(scaled_ms(kPortReturnMs)),
                         [&] { return st.available || st.stop.load(); });
        if (!st.available) return false;
    }
    if (st.fd < 0) return false;
    // The descriptor cannot be swapped while we write: we hold the lock.
    size_t done = 0;
    // The drain limit runs from the first write, so it bounds the whole text, not each stall.
    const int64_t start = get_absolute_time();
    while (done < text.size()) {
        ssize_t n = ::write(st.fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // A full output queue: finish the line when it drains; a partial write still counts.
        if (time_reached(start, kWriteDrainMs)) return done > 0;
        // A full queue gives EAGAIN on this non-blocking port; poll waits up to 50 ms for room
        // before the next write.
        pollfd pfd{st.fd, POLLOUT, 0};
        ::poll(&pfd, 1, 50);
    }
    return true;
}

bool serial_rx_pop(serial_t& port, std::string& line) {
    if (!port.received.pop(line)) return false;
    // For example, ">>OK" is returned as "OK", while a lone ">" is left alone.
    if (line.size() >= 2 && line[0] == '>' && line[1] == '>') line = line.substr(2);
    return true;
}

bool serial_rx_wait(serial_t& port, int64_t ms) { return port.received.wait_for_line(ms); }

bool serial_available(serial_t& port) {
    if (!port.state) return false;
    std::lock_guard<std::mutex> lock(port.state->lock);
    return port.state->available;
}

bool serial_wait_available(serial_t& port, int64_t ms) {
    if (!port.state) return false;
    serial_state_t& st = *port.state;
    std::unique_lock<std::mutex> lock(st.lock);
    // Returns at once when the port is already available; a stop ends the wait early with whatever
    // the flag holds.
    st.wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return st.available || st.stop.load(); });
    return st.available;
}

void serial_stop(serial_t& port) {
    if (!port.state) return;
    // The flag is set before the eventfd write, so the reader, woken in poll, sees it and leaves;
    // the notify releases threads waiting in serial_tx or serial_wait_available.
    port.state->stop.store(true);
    if (port.state->stop_event >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(port.state->stop_event, &one, sizeof one);
    }
    port.state->wake.notify_all();
}

void serial_free(serial_t& port) {
    if (!port.state) {
        port.open = false;
        return;
    }
    // The reader is joined before any descriptor closes, so it never polls or reads a closed or
    // reused number.
    serial_stop(port);
    if (port.state->reader.joinable()) port.state->reader.join();
    if (port.state->fd >= 0) ::close(port.state->fd);
    if (port.state->stop_event >= 0) ::close(port.state->stop_event);
    if (port.state->watch >= 0) ::close(port.state->watch);
    port.received.clear();
    port.assembler.reset();
    port.state.reset();
    port.open = false;
}

std::vector<std::string> serial_find_ports() {
    const char* env = std::getenv("PLOVET_SERIAL_DIR");
    // An empty variable counts as unset.
    std::string dir = (env && *env) ? env : "/dev";
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            // Matches any entry whose name starts with ttyUSB.
            if (std::strncmp(e->d_name, "ttyUSB", 6) == 0) names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    // ttyUSB2 before ttyUSB10.
    auto key = [](const std::string& n) {
        // The sort key is the numeric suffix. Names whose tail is empty, holds a non-digit or has
        // ten or more digits get 2^40 instead, so they sort after every numbered port and among
        // themselves by name; ttyUSBx gets 2^40.
        const std::string tail = n.substr(6);
        const bool numeric = !tail.empty() && tail.size() < 10 &&
                             std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
        return std::make_pair(numeric ? std::stol(tail) : 1L << 40, n);
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    std::vector<std::string> ports;
    for (auto& n : names) ports.push_back(dir + "/" + n);
    return ports;
}

}  // namespace plovet
