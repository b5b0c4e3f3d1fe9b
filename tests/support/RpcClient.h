#pragma once

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavtest {

using namespace std::chrono_literals;

// A line-based JSON-RPC 2.0 client on a Unix socket, as a test or a person's
// script would use it. Blocking, single-threaded; notifications that arrive
// while waiting for a response are kept in order for waitNotification.
class RpcClient {
public:
    RpcClient() = default;
    ~RpcClient();
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    // Connects, retrying until the service listens or the time runs out.
    bool connect(const std::string& socketPath, std::chrono::milliseconds timeout = 10s);
    // Connects and reads the "hello" line; returns its params, or nullopt.
    std::optional<nlohmann::json> connectAndHello(const std::string& socketPath,
                                                  std::chrono::milliseconds timeout = 10s);
    int fd() const { return fd_; }

    // Raw bytes, exactly as given.
    bool sendRaw(const std::string& bytes);
    // One line (a newline is added).
    bool sendLine(const std::string& line) { return sendRaw(line + "\n"); }
    // Next whole line without its newline; nullopt on time-out or end of stream.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5s);
    // Next line parsed as JSON (every line the service sends is one).
    std::optional<nlohmann::json> readMessage(std::chrono::milliseconds timeout = 5s);

    // Sends a request with a fresh integer id and returns the whole response message
    // (with "result" or "error"); nullopt on time-out.
    std::optional<nlohmann::json> call(const std::string& method,
                                       const nlohmann::json& params = nlohmann::json::object(),
                                       std::chrono::milliseconds timeout = 5s);
    // The "result" of call(), or an exception describing the error response.
    nlohmann::json result(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                          std::chrono::milliseconds timeout = 5s);

    // Next notification of this method (earlier ones of other methods stay queued).
    std::optional<nlohmann::json> waitNotification(const std::string& method, std::chrono::milliseconds timeout = 5s);
    // Notifications received so far (and still queued), oldest first; the queue is emptied.
    std::deque<nlohmann::json> takeNotifications();
    // Reads whatever arrives during the given time into the notification queue.
    void pump(std::chrono::milliseconds duration);

    void shutdownWrite();
    // True when the service closed the connection within the time (pending lines are kept).
    bool waitClosed(std::chrono::milliseconds timeout = 5s);
    void close();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;
    std::deque<nlohmann::json> notifications_;
    long long nextId_ = 1;
};

}  // namespace tavtest
