#include "dock/SerialLink.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include <asio/buffer.hpp>
#include <asio/write.hpp>

namespace tavrel {

std::shared_ptr<SerialLink> SerialLink::create(asio::io_context& io, std::string path, DataCallback onData,
                                               ErrorCallback onError) {
    return std::shared_ptr<SerialLink>(new SerialLink(io, std::move(path), std::move(onData), std::move(onError)));
}

SerialLink::SerialLink(asio::io_context& io, std::string path, DataCallback onData, ErrorCallback onError)
    : port(io), devicePath(std::move(path)), onData(std::move(onData)), onError(std::move(onError)) {}

// A link that was never closed closes its port here, on whatever thread drops it last.
SerialLink::~SerialLink() = default;

std::error_code SerialLink::open(unsigned int baud) {
    std::error_code ec;
    // asio opens read-write, non-blocking, without becoming the controlling
    // terminal, and puts the line in raw mode with the receiver on and modem lines ignored.
    port.open(devicePath, ec);
    if (!ec) port.set_option(asio::serial_port::baud_rate(baud), ec);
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
    // The service starts children (the updater, the MTP sweep); none of them may
    // inherit a dock's port and keep it open behind our back.
    ::fcntl(port.native_handle(), F_SETFD, FD_CLOEXEC);
    // Whatever the dock said before we listened, and anything left unsent, is stale.
    ::tcflush(port.native_handle(), TCIOFLUSH);
    closed = false;
    readNext();
    return {};
}

void SerialLink::write(std::string data) {
    if (closed || data.empty()) return;
    const bool idle = writeQueue.empty();
    writeQueue.push_back(std::move(data));
    if (idle) writeNext();
}

void SerialLink::close() {
    closed = true;
    if (!port.is_open()) {
        std::error_code ignored;
        port.close(ignored);
        return;
    }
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
        if (self->onData) self->onData(std::string_view(self->readBuffer.data(), n));
        // onData may have closed the link.
        if (!self->closed) self->readNext();
    });
}

void SerialLink::writeNext() {
    auto self = shared_from_this();
    asio::async_write(port, asio::buffer(writeQueue.front()), [self](const std::error_code& ec, std::size_t) {
        if (ec) {
            self->fail(ec);
            return;
        }
        if (!self->writeQueue.empty()) self->writeQueue.pop_front();
        if (!self->writeQueue.empty() && !self->closed) self->writeNext();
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
