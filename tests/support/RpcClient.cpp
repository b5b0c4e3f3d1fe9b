/*
 * Talks newline-delimited JSON over a Unix stream socket: fill() appends received bytes to
 * buffer_, readLine() cuts whole lines off it, and readMessage() parses each line. call(),
 * waitNotification() and pump() all read through readMessage. Each puts messages other than the
 * one it waits for into notifications_, so what was read is kept for later calls. eof_ records the
 * peer's close; after it, fill() reads nothing more, but lines already in buffer_ can still be
 * read.
 */
#include "support/RpcClient.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tavtest {

RpcClient::~RpcClient() { close(); }

void RpcClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Resets eof_ and buffer_ so bytes from an earlier connection are never read as this one's. A path
// that does not fit sun_path with a terminating zero is refused; address is zero-filled, so the
// copied path ends in one.
bool RpcClient::connect(const std::string& socketPath, std::chrono::milliseconds timeout) {
    close();
    eof_ = false;
    buffer_.clear();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    // Each failed attempt closes its socket and makes a new one, retrying every 20 ms until the
    // deadline, so a test can connect while the service is still starting up.
    for (;;) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
        close();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<nlohmann::json> RpcClient::connectAndHello(const std::string& socketPath,
                                                         std::chrono::milliseconds timeout) {
    if (!connect(socketPath, timeout)) return std::nullopt;
    auto hello = readMessage(timeout);
    // The first line must be the hello notification; any other message, or no line in time, is a
    // failure. A line that is not JSON throws from readMessage.
    if (!hello || hello->value("method", "") != "hello") return std::nullopt;
    return (*hello)["params"];
}

bool RpcClient::sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an error, returned as false, rather than a SIGPIPE that
        // would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// At most one recv of up to 64 KiB per call; false on time-out, poll error or end of stream. A
// deadline already past becomes a zero-length poll, so data already waiting is still taken.
bool RpcClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = 0ms;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Both a closed peer (0) and a recv error mark end of stream; every later fill returns false
    // at once.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> RpcClient::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A line already buffered is returned without touching the socket. A last line with no
        // newline before end of stream is never returned.
        auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<nlohmann::json> RpcClient::readMessage(std::chrono::milliseconds timeout) {
    auto line = readLine(timeout);
    if (!line) return std::nullopt;
    // Parsing with exceptions off and checking is_discarded gives an error that quotes the
    // offending line.
    auto message = nlohmann::json::parse(*line, nullptr, false);
    if (message.is_discarded()) throw std::runtime_error("service sent a line that is not JSON: " + *line);
    return message;
}

std::optional<nlohmann::json> RpcClient::call(const std::string& method, const nlohmann::json& params,
                                              std::chrono::milliseconds timeout) {
    // Ids count up from 1 per client, so a response is matched by its id alone.
    const long long id = nextId_++;
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (!sendLine(request.dump())) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each read gets only the time that is left, so a stream of notifications cannot stretch
        // the wait past timeout.
        if (left.count() <= 0) return std::nullopt;
        auto message = readMessage(left);
        if (!message) return std::nullopt;
        // Messages with a method are queued for waitNotification; anything else, such as a
        // response to another id, is dropped.
        if (message->contains("id") && (*message)["id"] == id) return message;
        if (message->contains("method")) notifications_.push_back(*message);
    }
}

nlohmann::json RpcClient::result(const std::string& method, const nlohmann::json& params,
                                 std::chrono::milliseconds timeout) {
    auto response = call(method, params, timeout);
    if (!response) throw std::runtime_error("no response to " + method);
    // An error response has no "result"; the whole message goes into the exception with the method
    // name.
    if (!response->contains("result")) throw std::runtime_error(method + " failed: " + response->dump());
    return (*response)["result"];
}

std::optional<nlohmann::json> RpcClient::waitNotification(const std::string& method,
                                                          std::chrono::milliseconds timeout) {
    // The queue is searched first, oldest first, so a notification read earlier by call() or
    // pump() is not missed.
    for (auto it = notifications_.begin(); it != notifications_.end(); ++it) {
        if ((*it)["method"] == method) {
            auto found = *it;
            notifications_.erase(it);
            return found;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto message = readMessage(left);
        if (!message) return std::nullopt;
        if (message->value("method", "") == method) return message;
        // Everything else read meanwhile, stray responses included, is queued behind the earlier
        // messages, keeping arrival order.
        notifications_.push_back(*message);
    }
}

std::deque<nlohmann::json> RpcClient::takeNotifications() {
    std::deque<nlohmann::json> taken;
    taken.swap(notifications_);
    return taken;
}

// Stops early when the stream ends or no message arrives within the time left. Every message,
// responses included, goes into the queue.
void RpcClient::pump(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        auto message = readMessage(left);
        if (!message) return;
        notifications_.push_back(*message);
    }
}

void RpcClient::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Reads until end of stream, adding what arrives to buffer_. Returns false when the deadline
// passes, or when fill fails without end of stream (time-out or poll error).
bool RpcClient::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!fill(deadline) && !eof_) return false;
    }
    return true;
}

}  // namespace tavtest
