#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>

namespace tavrel {

// One open control port of a dock: raw 8N1 bytes in and out on the event loop.
// It knows nothing of the console protocol. Held only by shared_ptr; every
// pending read or write holds one more, so a dropped link lives until its
// completions have run.
class SerialLink : public std::enable_shared_from_this<SerialLink> {
public:
    using DataCallback = std::function<void(std::string_view)>;
    using ErrorCallback = std::function<void(const std::error_code&)>;

    // A closed link; nothing is opened yet.
    static std::shared_ptr<SerialLink> create(asio::io_context& io, std::string path, DataCallback onData,
                                              ErrorCallback onError);
    ~SerialLink();

    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Opens and configures the tty, drops whatever was queued in the terminal,
    // starts reading. Returns the first error met (the port is then closed again).
    std::error_code open(unsigned int baud);

    // Queues a text; empty texts and writes to a closed link are dropped.
    void write(std::string data);

    // Closes for good; no callback runs after this.
    void close();

    const std::string& path() const { return devicePath; }
    bool isOpen() const { return !closed; }

private:
    SerialLink(asio::io_context& io, std::string path, DataCallback onData, ErrorCallback onError);

    void readNext();
    void writeNext();
    void fail(const std::error_code& error);

    asio::serial_port port;
    std::string devicePath;
    DataCallback onData;
    ErrorCallback onError;
    std::array<char, 4096> readBuffer{};
    std::deque<std::string> writeQueue;
    bool closed = true;
};

}  // namespace tavrel
