#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>

namespace tavrel {

// Errors of opening a control port that are not the system's own.
enum class SerialError { inUse = 1 };
const std::error_category& serialCategory();
std::error_code make_error_code(SerialError error);

// The ioctl the low-latency request goes through; tests put a stand-in here.
using SerialIoctl = int (*)(int fd, unsigned long request, void* arg);
extern SerialIoctl serialIoctl;
// Asks the serial driver to hand over received bytes at once instead of holding them for
// its latency timer (16 ms on common USB adapters). Returns the driver's refusal (a
// pseudo-terminal, an adapter without the mode), after which the port works as before.
std::error_code setLowLatency(int fd);

// One open control port of a dock: raw 8N1 bytes in and out on the event loop.
// It knows nothing of the console protocol. Every byte crosses here, so with
// --verbose each read and each write is logged here once, "<label> rx: ..." and
// "<label> tx: ...", in printable form. Held only by shared_ptr; every
// pending read or write holds one more, so a dropped link lives until its
// completions have run.
class SerialLink : public std::enable_shared_from_this<SerialLink> {
public:
    using DataCallback = std::function<void(std::string_view)>;
    using ErrorCallback = std::function<void(const std::error_code&)>;

    // A closed link; nothing is opened yet. label names the port in log lines
    // ("Dock <id>"); without one it is "Serial port <path>".
    static std::shared_ptr<SerialLink> create(asio::io_context& io, std::string path, DataCallback onData,
                                              ErrorCallback onError, std::string label = {});
    ~SerialLink();

    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Opens and configures the tty, drops whatever was queued in the terminal,
    // starts reading. Returns the first error met (the port is then closed again);
    // SerialError::inUse when another program holds the port. While open, the port
    // is held with an exclusive lock that close() drops at once.
    std::error_code open(unsigned int baud);

    // Queues a text; empty texts and writes to a closed link are dropped.
    void write(std::string data);
    // Runs step once every text queued so far has been handed to the port: at once when
    // none waits. A step still waiting when the link closes or fails never runs.
    void whenWritten(std::function<void()> step);
    // Bytes queued and not yet handed to the port (0 once the link is closed): a dock
    // reading at its line rate can leave a long backlog here.
    std::size_t waitingBytes() const { return closed ? 0 : waiting; }

    // Closes for good; no callback runs after this.
    void close();

    const std::string& path() const { return devicePath; }
    bool isOpen() const { return !closed; }

private:
    SerialLink(asio::io_context& io, std::string path, DataCallback onData, ErrorCallback onError, std::string label);

    void readNext();
    void writeNext();
    void fail(const std::error_code& error);

    asio::serial_port port;
    std::string devicePath;
    std::string label;
    DataCallback onData;
    ErrorCallback onError;
    std::array<char, 4096> readBuffer{};
    struct Pending {
        std::string data;
        std::vector<std::function<void()>> written;  // steps of whenWritten
    };
    std::deque<Pending> writeQueue;
    std::size_t waiting = 0;
    bool closed = true;
};

}  // namespace tavrel

template <>
struct std::is_error_code_enum<tavrel::SerialError> : std::true_type {};
