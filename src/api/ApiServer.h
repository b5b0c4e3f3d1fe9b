#pragma once

#include "api/ApiError.h"

#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace tavrel::api {

// The service's door for clients: newline-delimited JSON-RPC 2.0 on a Unix
// socket, one Session per client, broadcast notifications. Runs on the loop only.
class ApiServer {
public:
    static constexpr std::size_t kMaxMessageBytes = 1048576;     // per incoming line, newline included
    static constexpr std::uint64_t kMaxQueuedBytes = 16777216;   // per client, waiting to be written
    // After a failed accept (out of descriptors, say) wait before trying again
    // rather than spinning on the same error.
    static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

    class Session : public std::enable_shared_from_this<Session> {
    public:
        Session(ApiServer& server, asio::local::stream_protocol::socket socket, std::uint32_t id);

        void start();
        void send(std::string line);
        void close();
        void handleMessage(const std::string& line);

    private:
        void readNext();
        void onRead(const asio::error_code& ec, std::size_t n);
        void writeNext();
        void onWritten(const asio::error_code& ec);

        ApiServer& server;
        asio::local::stream_protocol::socket socket;
        asio::streambuf readBuffer{kMaxMessageBytes};
        std::deque<std::string> writeQueue;
        std::uint64_t queuedBytes = 0;
        std::uint32_t id;
        bool closed = false;
        // The client half-closed: nothing more to read, but what is queued still goes out.
        bool inputEnded = false;
    };

    ApiServer(asio::io_context& io, std::string socketPath, nlohmann::json serviceInfo,
              RequestHandler handler);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    void start();
    void stop();
    void notify(const std::string& method, const nlohmann::json& params);
    void removeSession(const std::shared_ptr<Session>& session);

    std::size_t sessionCount() const { return sessions.size(); }

private:
    void acceptNext();
    void onAccept(const asio::error_code& ec, asio::local::stream_protocol::socket socket);
    void removeStaleSocket();

    asio::io_context& io;
    std::string socketPath;
    nlohmann::json serviceInfo;
    RequestHandler handler;
    asio::local::stream_protocol::acceptor acceptor;
    asio::steady_timer acceptRetry;
    std::set<std::shared_ptr<Session>> sessions;
    std::uint32_t nextClientId = 1;
    bool socketFileCreated = false;
};

}  // namespace tavrel::api
