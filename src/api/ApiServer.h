#pragma once

#include "api/ApiError.h"
#include "api/JsonRpc.h"
#include "api/LogThrottle.h"
#include "api/MemoryRelease.h"

#include <asio.hpp>
#include <atomic>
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
    static constexpr std::size_t kMaxMessageBytes = 1048576;    // per incoming line, newline included
    static constexpr std::uint64_t kMaxQueuedBytes = 16777216;  // per client, waiting to be written
    // What clients may cost, together. The defaults are the service's; tests lower them.
    struct Limits {
        // Clients served at once. Fewer when descriptors are scarce: clients may
        // take a quarter of the limit at most, the rest is the service's own.
        std::size_t maxClients = 256;
        std::uint64_t maxQueuedBytes = kMaxQueuedBytes;
        // Output waiting for all clients together: a few stuck clients' worth.
        std::uint64_t maxQueuedBytesTotal = 4 * kMaxQueuedBytes;
    };
    // A queue at least this large left behind by a client is freed off the loop
    // and its memory handed back to the system. Many clients that go at once,
    // each with a few hundred KiB of short lines, leave as much as one that
    // is dropped.
    static constexpr std::uint64_t kLargeQueueBytes = 65536;
    // After a failed accept (out of descriptors, say) wait before trying again
    // rather than spinning on the same error.
    static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
    // A failure that lasts (out of descriptors) is logged once per this interval.
    static constexpr std::chrono::seconds kAcceptFailureLogInterval{10};
    // One gathered write takes at most this much of a client's queue, so that
    // a long queue goes out in few system calls and no client waits behind it.
    static constexpr std::size_t kMaxLinesPerWrite = 64;
    static constexpr std::size_t kMaxBytesPerWrite = 256 * 1024;
    // How long the start-up probe waits for an answer on an existing socket.
    static constexpr std::chrono::milliseconds kProbeTimeout{1000};

    class Session : public std::enable_shared_from_this<Session> {
    public:
        Session(ApiServer& server, asio::local::stream_protocol::socket socket, std::uint32_t id);

        void start();
        void send(std::string line);
        void close();
        void handleMessage(const std::string& line);
        // Drops a client that does not read what it is sent.
        void drop();
        // The answer to the request in hand, now or later, on the loop: sent,
        // and the next line read. Dropped when the client has gone meanwhile.
        // Does not throw: when the line cannot be queued the client gets the
        // internal error instead, and the session reads on.
        void finishRequest(const Request& request, std::optional<std::string> line) noexcept;

    private:
        friend class ApiServer;

        void readNext();
        void onRead(const asio::error_code& ec, std::size_t n);
        void writeNext();
        void onWritten(const asio::error_code& ec, std::size_t n);
        // What the client has still to be sent of what is queued for it.
        std::uint64_t unwrittenBytes() const { return queuedBytes - frontWritten; }

        ApiServer& server;
        asio::local::stream_protocol::socket socket;
        asio::streambuf readBuffer{kMaxMessageBytes};
        std::deque<std::string> writeQueue;
        // The lines in writeQueue, whole, until each is written to its last byte.
        std::uint64_t queuedBytes = 0;
        // How much of the front line has been written already.
        std::size_t frontWritten = 0;
        std::uint32_t id;
        bool closed = false;
        // Set with closed, read by the threads that answer late: an answer for
        // a client that has gone is not built.
        std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
        // The client half-closed: nothing more to read, but what is queued still goes out.
        bool inputEnded = false;
        // A request waits for its answer: nothing more is read meanwhile, so that
        // requests are handled one after another and answered in order.
        bool awaiting = false;
        // Inside the handler's call: an answer given there is sent before reading on.
        bool dispatching = false;
    };

    // The handler answers each request through its Respond, at once or later on the loop.
    ApiServer(asio::io_context& io, std::string socketPath, nlohmann::json serviceInfo, DeferringHandler handler);
    ApiServer(asio::io_context& io, std::string socketPath, nlohmann::json serviceInfo, DeferringHandler handler,
              Limits limits);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    void start();
    void stop();
    void notify(const std::string& method, const nlohmann::json& params);
    void removeSession(const std::shared_ptr<Session>& session);

    // The one way tests look inside the server. Nothing in the service uses it.
    struct ForTests {
        const ApiServer& server;

        std::size_t sessionCount() const { return server.sessions.size(); }
        std::uint64_t queuedBytes() const { return server.queuedTotal; }
        // What one client, by its number, has still to be sent.
        std::uint64_t unwrittenBytes(std::uint32_t client) const {
            for (const auto& session : server.sessions)
                if (session->id == client) return session->unwrittenBytes();
            return 0;
        }
    };

private:
    void acceptNext();
    void onAccept(const asio::error_code& ec, asio::local::stream_protocol::socket socket);
    // Drops the clients with the most output not yet written until the line
    // fits beside everyone's; false when the sender itself had to go.
    bool makeRoom(Session& sender, std::uint64_t lineBytes);
    void checkFolder() const;
    void takeInstanceLock();
    void removeStaleSocket();

    // Before the sessions: a dropped client's queue may still be in its hands.
    MemoryRelease memoryRelease;
    std::string socketPath;
    nlohmann::json serviceInfo;
    DeferringHandler handler;
    Limits limits;
    // limits.maxClients, lowered at start to what the descriptor limit leaves.
    std::size_t maxClients;
    // Bytes queued for all sessions together.
    std::uint64_t queuedTotal = 0;
    // Clients are being turned away: logged once until one is taken again.
    bool refusing = false;
    asio::local::stream_protocol::acceptor acceptor;
    asio::steady_timer acceptRetry;
    std::set<std::shared_ptr<Session>> sessions;
    std::uint32_t nextClientId = 1;
    bool socketFileCreated = false;
    // The file bind created; only that one is removed at stop.
    std::uint64_t socketDevice = 0;
    std::uint64_t socketInode = 0;
    // "<socket>.lock", locked for as long as this process lives.
    int lockFd = -1;
    LogThrottle acceptFailures{kAcceptFailureLogInterval};
};

}  // namespace tavrel::api
