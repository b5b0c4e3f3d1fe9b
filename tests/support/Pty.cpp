/*
 * Keeps one pseudo-terminal pair open behind an optional symlink and moves bytes through its
 * master side. plug() and unplug() open and close the pair under mutex_. The same lock guards
 * write() and the actual read in read(), so neither works on a descriptor that unplug() is
 * closing. The constructor plugs at once and the destructor unplugs, so the link is there while
 * the object is plugged.
 */
#include "support/Pty.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace tavtest {

Pty::Pty(std::string linkPath) : linkPath_(std::move(linkPath)) { plug(); }

Pty::~Pty() { unplug(); }

// Runs with mutex_ held. The termios given to openpty starts the slave raw at 115200 baud, so the
// program opening the link gets bytes unchanged and nothing is echoed back to the master.
void Pty::openPair() {
    int master = -1, slave = -1;
    char name[256] = {0};
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
    // Close-on-exec keeps both sides out of programs this test process starts. O_NONBLOCK on the
    // master lets write() give up on a full buffer instead of blocking.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    master_ = master;
    slave_ = slave;
    slavePath_ = name;
    if (!linkPath_.empty()) {
        // Publish under a temporary name and rename it into place, so a watcher
        // never sees a half-made link.
        std::filesystem::path link(linkPath_);
        std::filesystem::path staged = link.parent_path() / (".staged-" + link.filename().string());
        std::error_code ec;
        // A staged link left behind earlier would make create_symlink throw, so it is removed
        // first and its removal error ignored. rename then replaces any link already at linkPath_
        // in one step.
        std::filesystem::remove(staged, ec);
        std::filesystem::create_symlink(slavePath_, staged);
        std::filesystem::rename(staged, link);
    }
}

// Removes the link before closing, so it never points at a terminal already closed. Both
// descriptors become -1, which plugged(), write() and read() take as unplugged.
void Pty::closePair() {
    if (!linkPath_.empty()) {
        std::error_code ec;
        std::filesystem::remove(linkPath_, ec);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
}

void Pty::plug() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Plugging while already plugged keeps the same terminal and link.
    if (master_ < 0) openPair();
}

void Pty::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    closePair();
}

bool Pty::plugged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return master_ >= 0;
}

std::string Pty::slavePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slavePath_;
}

int Pty::masterFd() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return master_;
}

bool Pty::write(std::string_view bytes) {
    // The lock is held for the whole write, up to the deadline, so unplug() waits instead of
    // closing the descriptor mid-write.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t done = 0;
    // A reader that stops reading fills the terminal's buffer; give up after a
    // while instead of blocking the simulator for good.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (master_ >= 0 && done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // On a full buffer, waits up to 20 ms for room and retries until the 2-second deadline has
        // passed.
        if (n < 0 && errno == EAGAIN) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 20);
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return master_ >= 0;
}

std::string Pty::read(std::chrono::milliseconds timeout) {
    int fd = masterFd();
    if (fd < 0) return {};
    pollfd p{fd, POLLIN, 0};
    // Polls without the lock, so writes can go on meanwhile. After the lock is taken, a master_
    // other than fd means the pair was unplugged during the wait, and nothing is read. One call
    // returns at most 4096 bytes.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || !(p.revents & POLLIN)) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    if (master_ != fd) return {};
    char buffer[4096];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace tavtest
