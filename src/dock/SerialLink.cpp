#include "dock/SerialLink.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <thread>

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include "core/Log.h"
#include "core/Text.h"

namespace tavrel {

namespace {

class SerialCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "serial"; }
    std::string message(int value) const override {
        return value == static_cast<int>(SerialError::inUse) ? "in use by another program" : "serial error";
    }
};

int realIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

const std::error_category& serialCategory() {
    static const SerialCategory category;
    return category;
}

std::error_code make_error_code(SerialError error) { return {static_cast<int>(error), serialCategory()}; }

SerialIoctl serialIoctl = realIoctl;

std::error_code setLowLatency(int fd) {
    serial_struct serial{};
    if (serialIoctl(fd, TIOCGSERIAL, &serial) != 0) return lastError();
    if (serial.flags & ASYNC_LOW_LATENCY) return {};
    serial.flags |= ASYNC_LOW_LATENCY;
    if (serialIoctl(fd, TIOCSSERIAL, &serial) != 0) return lastError();
    return {};
}

std::shared_ptr<SerialLink> SerialLink::create(asio::io_context& io, std::string path, DataCallback onData,
                                               ErrorCallback onError, std::string label) {
    if (label.empty()) label = "Serial port " + text::printable(path);
    return std::shared_ptr<SerialLink>(
        new SerialLink(io, std::move(path), std::move(onData), std::move(onError), std::move(label)));
}

SerialLink::SerialLink(asio::io_context& io, std::string path, DataCallback onData, ErrorCallback onError,
                       std::string label)
    : port(io), devicePath(std::move(path)), label(std::move(label)), onData(std::move(onData)),
      onError(std::move(onError)) {}

// A link that was never closed closes its port here, on whatever thread drops it last.
SerialLink::~SerialLink() = default;

std::error_code SerialLink::open(unsigned int baud) {
    // Opened by hand rather than by asio so that the port is locked before anything
    // about its line changes: a port another program holds is left exactly as it is.
    // Close-on-exec: the service starts children (the updater, the iOS probe, the
    // MTP sweep); none of them may inherit a dock's port and keep it open behind our back.
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return lastError();
    // Two programs on one dock take each other's bytes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::error_code ec = errno == EWOULDBLOCK ? make_error_code(SerialError::inUse) : lastError();
        ::close(fd);
        return ec;
    }
    // Raw mode, receiver on, modem-control lines ignored.
    termios ios{};
    bool raw = ::tcgetattr(fd, &ios) == 0;
    if (raw) {
        ::cfmakeraw(&ios);
        ios.c_iflag |= IGNPAR;
        ios.c_cflag |= CREAD | CLOCAL;
        raw = ::tcsetattr(fd, TCSANOW, &ios) == 0;
    }
    if (!raw) {
        const std::error_code ec = lastError();
        ::close(fd);
        return ec;
    }
    std::error_code ec;
    port.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    port.set_option(asio::serial_port::baud_rate(baud), ec);
    if (!ec) port.set_option(asio::serial_port::character_size(8), ec);
    if (!ec) port.set_option(asio::serial_port::parity(asio::serial_port::parity::none), ec);
    if (!ec) port.set_option(asio::serial_port::stop_bits(asio::serial_port::stop_bits::one), ec);
    if (!ec) {
        port.set_option(asio::serial_port::flow_control(asio::serial_port::flow_control::none), ec);
    }
    if (ec) {
        std::error_code ignored;
        port.close(ignored);
        return ec;
    }
    // Console replies would otherwise wait out the adapter's latency timer.
    if (const std::error_code refused = setLowLatency(fd); refused && log::verbose())
        log::debug("Serial port " + text::printable(devicePath) + ": no low-latency mode: " + refused.message());
    // Whatever the dock said before we listened, and anything left unsent, is stale.
    ::tcflush(fd, TCIOFLUSH);
    closed = false;
    readNext();
    return {};
}

void SerialLink::write(std::string data) {
    if (closed || data.empty()) return;
    if (log::verbose()) log::debug(label + " tx: " + text::printable(data));
    const bool idle = writeQueue.empty();
    waiting += data.size();
    writeQueue.push_back(Pending{std::move(data), {}});
    if (idle) writeNext();
}

void SerialLink::whenWritten(std::function<void()> step) {
    if (closed) return;
    if (writeQueue.empty()) {
        step();
        return;
    }
    writeQueue.back().written.push_back(std::move(step));
}

void SerialLink::close() {
    closed = true;
    if (!port.is_open()) {
        std::error_code ignored;
        port.close(ignored);
        return;
    }
    // The closer thread below keeps the descriptor alive a while; the port is free for
    // the next program (the updater, at a hand-over) from now on.
    ::flock(port.native_handle(), LOCK_UN);
    const int duplicate = ::fcntl(port.native_handle(), F_DUPFD_CLOEXEC, 0);
    ::tcflush(port.native_handle(), TCIOFLUSH);
    std::error_code ignored;
    port.close(ignored);
    if (duplicate >= 0) {
        // The last close of a tty can wait for the line to drain; never on the loop thread.
        std::thread([duplicate] {
            const int flags = ::fcntl(duplicate, F_GETFL);
            if (flags >= 0) ::fcntl(duplicate, F_SETFL, flags | O_NONBLOCK);
            ::close(duplicate);
        }).detach();
    }
}

void SerialLink::readNext() {
    auto self = shared_from_this();
    port.async_read_some(asio::buffer(readBuffer), [self](const std::error_code& ec, std::size_t n) {
        if (ec) {
            self->fail(ec);
            return;
        }
        if (self->closed) return;
        const std::string_view bytes(self->readBuffer.data(), n);
        if (log::verbose()) log::debug(self->label + " rx: " + text::printable(bytes));
        if (self->onData) self->onData(bytes);
        // onData may have closed the link.
        if (!self->closed) self->readNext();
    });
}

void SerialLink::writeNext() {
    auto self = shared_from_this();
    asio::async_write(port, asio::buffer(writeQueue.front().data), [self](const std::error_code& ec, std::size_t) {
        if (ec) {
            self->fail(ec);
            return;
        }
        if (self->writeQueue.empty()) return;
        Pending done = std::move(self->writeQueue.front());
        self->writeQueue.pop_front();
        self->waiting -= done.data.size();
        // The next text is on its way before the steps run, so one of them that writes
        // only queues behind it.
        if (!self->writeQueue.empty() && !self->closed) self->writeNext();
        for (auto& step : done.written) {
            if (self->closed) return;
            step();
        }
    });
}

void SerialLink::fail(const std::error_code& error) {
    // Also swallows the aborted completions that follow a close.
    if (closed) return;
    closed = true;
    std::error_code ignored;
    port.close(ignored);
    if (onError) onError(error);
}

}  // namespace tavrel
