#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace tavtest {

using namespace std::chrono_literals;

// A pseudo-terminal standing in for a USB serial adapter. The simulator holds the
// master side; the slave's name is published as a symlink (for example
// <devroot>/ttyUSB0) that the program under test opens like a real port.
//
// The simulator keeps the slave open itself, so the master never sees a hang-up
// while the program closes and reopens the port, and starts it raw so nothing is
// echoed back. unplug() closes both sides and removes the link, which is what the
// program sees when a dock goes away; plug() makes a new terminal behind the same link.
class Pty {
public:
    explicit Pty(std::string linkPath = {});
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void plug();
    void unplug();
    bool plugged() const;

    const std::string& linkPath() const { return linkPath_; }
    std::string slavePath() const;
    int masterFd() const;

    // Writes all bytes (false when unplugged or the write failed).
    bool write(std::string_view bytes);
    // Bytes available within the time; empty on time-out or when unplugged.
    std::string read(std::chrono::milliseconds timeout);

private:
    void openPair();
    void closePair();

    mutable std::mutex mutex_;
    std::string linkPath_;
    std::string slavePath_;
    int master_ = -1;
    int slave_ = -1;
};

}  // namespace tavtest
