#pragma once

// A firmware server for the updater's tests: plain HTTP on 127.0.0.1 with an ephemeral
// port, serving "/firmware/manifest", "/firmware/stable" and "/firmware/<file>" from an
// in-memory map, one connection at a time, with faults per path.
//
//     tavtest::FirmwareServer server;
//     server.put("/firmware/manifest", "301,dock.fw,40000,Summer release\n");
//     server.put("/firmware/dock.fw", text);
//     server.setFault("/firmware/stable", tavtest::FirmwareServer::Fault::NotFound);
//     ... PLOVET_FIRMWARE_SERVER=server.hostPort() ...
//     EXPECT_EQ(server.requests()[0].path, "/firmware/manifest");
//
// Unknown paths get the 404 page. stop() (and the destructor) ends every connection.
// A Slow or EndlessHeader reply holds the server until the client gives up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

class FirmwareServer {
public:
    enum class Fault {
        None,
        NotFound,       // "404 Not Found" with an HTML page as its body
        ResetMidBody,   // half the body, then a connection reset
        NeverClose,     // the body without Content-Length, and the connection stays open
        Oversize,       // the body followed by 200 KiB of filler
        ShortBody,      // Content-Length promises more than is sent before the close
        Chunked,        // the body in chunks of kChunkSize bytes ("Transfer-Encoding: chunked")
        ChunkedCut,     // chunked, closed before the last chunk
        Unterminated,   // no Content-Length, closed just before the body's last "!!!!!!!!" line
        Slow,           // the body with its Content-Length, one byte every slowInterval
        EndlessHeader,  // header fields that never end, until the client goes away
    };
    static constexpr size_t kChunkSize = 97;

    struct Request {
        std::string path;
        std::string host;  // the Host header
        std::string raw;   // the whole request head
    };

    FirmwareServer();
    ~FirmwareServer();
    FirmwareServer(const FirmwareServer&) = delete;
    FirmwareServer& operator=(const FirmwareServer&) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string hostPort() const;

    void put(const std::string& path, std::string body);
    void setFault(const std::string& path, Fault fault);
    // Send the Content-Length header (default on; off: the body ends at the close).
    void setContentLength(bool on);
    // Pause between the bytes of a Slow reply (default 200 ms).
    void setSlowInterval(std::chrono::milliseconds interval);
    std::vector<Request> requests() const;
    size_t countOf(const std::string& path) const;
    void stop();

    // The 404 page's body.
    static const char* const kNotFoundPage;

private:
    void run();
    void serve(int fd);
    // Sends bytes one at a time; false once the client has gone or the server stops.
    bool trickle(int fd, const std::string& bytes, std::chrono::milliseconds interval);

    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
    std::map<std::string, Fault> faults_;
    bool contentLength_ = true;
    std::chrono::milliseconds slowInterval_{200};
    std::vector<Request> requests_;
    std::vector<int> held_;  // connections that are never closed (until stop)
    std::thread thread_;
};

}  // namespace tavtest
