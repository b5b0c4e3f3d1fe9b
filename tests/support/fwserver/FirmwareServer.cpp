/*
 * Runs a loopback HTTP server on a background thread that serves one connection at a time from
 * path-keyed maps of bodies and faults, which tests fill under the mutex from their own thread.
 * The constructor binds an ephemeral port and starts run(), which polls the listening socket and
 * an eventfd and hands each accepted socket to serve(). serve() reads the request head, records
 * it, copies the body, fault and settings under the lock, then shapes the reply by the fault.
 * stop() sets the flag, signals the eventfd, joins the thread and only then closes the connections
 * NeverClose kept; the destructor calls it before closing both descriptors.
 */
#include "support/fwserver/FirmwareServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavtest {

const char* const FirmwareServer::kNotFoundPage =
    "<html><head><title>404 Not Found</title></head>\n<body><h1>Not Found</h1></body></html>\n";

namespace {

// Loops because send may take only part of the bytes; EINTR retries, while an error or a zero
// return ends quietly so a client that left never stops the server, and MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE.
void sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client gave up (a full buffer on its side, or a close)
        done += static_cast<size_t>(n);
    }
}

// A negative contentLength leaves the header out, so the body ends at the close; the head always
// ends in the blank line "\r\n\r\n", which the chunked reply relies on when it inserts a field
// before the last two bytes.
std::string head(const std::string& status, const std::string& type, long contentLength) {
    std::string text = "HTTP/1.1 " + status + "\r\nServer: fwtest\r\nContent-Type: " + type + "\r\n";
    if (contentLength >= 0) text += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    return text + "Connection: close\r\n\r\n";
}

}  // namespace

FirmwareServer::FirmwareServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back into address for
    // port_.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("bind/listen failed");
    }
    port_ = ntohs(address.sin_port);
    // Non-blocking, so the write in stop() can't wait; its readability is what wakes run() out of
    // poll.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

FirmwareServer::~FirmwareServer() {
    stop();
    ::close(listenFd_);
    ::close(wakeFd_);
}

void FirmwareServer::stop() {
    // exchange makes stop() run once: the destructor's call after an explicit stop() returns at
    // once.
    if (stopping_.exchange(true)) return;
    uint64_t one = 1;
    // A failed wake-up write is harmless, since run() polls with a 200 ms time-out and then sees
    // stopping_.
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // the loop also polls with a time-out
    }
    if (thread_.joinable()) thread_.join();
    // Held connections are closed only after the join, so serve() can't add another one behind
    // this loop.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : held_) ::close(fd);
    held_.clear();
}

std::string FirmwareServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

void FirmwareServer::put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_[path] = std::move(body);
}

void FirmwareServer::setFault(const std::string& path, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[path] = fault;
}

void FirmwareServer::setContentLength(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    contentLength_ = on;
}

void FirmwareServer::setSlowInterval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lock(mutex_);
    slowInterval_ = interval;
}

// Waits the interval after each byte by polling for input; any data the client sends is read and
// dropped, and a recv of 0 or an error means it closed.
bool FirmwareServer::trickle(int fd, const std::string& bytes, std::chrono::milliseconds interval) {
    for (char c : bytes) {
        if (stopping_ || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
        // The client closing makes the socket readable (end of file or a reset).
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(interval.count())) > 0) {
            char sink[256];
            if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return false;
        }
    }
    return true;
}

std::vector<FirmwareServer::Request> FirmwareServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t FirmwareServer::countOf(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.path == path;
    return n;
}

void FirmwareServer::run() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // The 200 ms time-out lets the loop notice stopping_ even without the wake-up.
        if (::poll(fds, 2, 200) <= 0) continue;
        // The wake-up is checked before accept, so a connection pending at stop() is not served.
        if (fds[1].revents) break;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Served inline, so a Slow or EndlessHeader reply keeps every other client waiting in the
        // backlog.
        serve(fd);
    }
}

void FirmwareServer::serve(int fd) {
    // Receive and send time-outs (2 s and 5 s) bound how long a silent or non-reading client can
    // hold the only serving thread.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    timeval sendTimeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    std::string request;
    char buffer[1024];
    // Reads until the blank line ends the head or 16 KiB arrived; any body is never read, and a
    // time-out or close leaves what came so far.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    Request seen;
    // Without a blank line find gives npos and substr keeps the whole text.
    seen.raw = request.substr(0, request.find("\r\n\r\n"));
    // The path is the text between the first two spaces: "GET /firmware/manifest HTTP/1.1" gives
    // "/firmware/manifest"; without a second space it stays empty and so gets the 404 page.
    size_t sp1 = request.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : request.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) seen.path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    // Matches only this exact spelling; host + 8 skips the eight characters of "\r\nHost: ", and a
    // missing line end makes end npos so the rest is taken.
    size_t host = request.find("\r\nHost: ");
    if (host != std::string::npos) {
        size_t end = request.find("\r\n", host + 2);
        seen.host = request.substr(host + 8, end - host - 8);
    }

    std::string body;
    bool found = false;
    Fault fault = Fault::None;
    bool withLength = true;
    std::chrono::milliseconds slow{200};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the lookup, so requests that get 404 still show in requests() and
        // countOf().
        requests_.push_back(seen);
        auto it = bodies_.find(seen.path);
        if (it != bodies_.end()) {
            found = true;
            // A copy, so the reply is written after the lock is released.
            body = it->second;
        }
        auto f = faults_.find(seen.path);
        if (f != faults_.end()) fault = f->second;
        withLength = contentLength_;
        slow = slowInterval_;
    }
    const std::string type = "application/octet-stream";
    // A NotFound fault wins even over a body that was put for the path.
    if (!found || fault == Fault::NotFound) {
        std::string page = kNotFoundPage;
        sendAll(fd, head("404 Not Found", "text/html", static_cast<long>(page.size())) + page);
        ::close(fd);
        return;
    }
    switch (fault) {
    case Fault::ResetMidBody: {
        // Promises the full length but sends half; the pause lets it go out, then SO_LINGER with a
        // zero time makes close send a reset instead of a normal end.
        sendAll(fd, head("200 OK", type, static_cast<long>(body.size())) + body.substr(0, body.size() / 2));
        ::usleep(50000);
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        return;
    }
    case Fault::NeverClose: {
        // No length and the socket kept in held_, so the client sees the body but no end until
        // stop().
        sendAll(fd, head("200 OK", type, -1) + body);
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(fd);
        return;
    }
    case Fault::Oversize: {
        std::string filler;
        while (filler.size() < 200 * 1024) filler += "# filler line to make the body larger than any buffer\n";
        body += filler;
        break;
    }
    case Fault::Chunked:
    case Fault::ChunkedCut: {
        std::string chunks;
        char size[16];
        // Splits into kChunkSize pieces with hex sizes: a 200-byte body gives "61" (97) twice and
        // "6" for the last six bytes; ChunkedCut leaves out the closing zero-size chunk.
        for (size_t at = 0; at < body.size(); at += kChunkSize) {
            const std::string piece = body.substr(at, kChunkSize);
            std::snprintf(size, sizeof size, "%zX\r\n", piece.size());
            chunks += size + piece + "\r\n";
        }
        if (fault == Fault::Chunked) chunks += "0\r\n\r\n";
        std::string text = head("200 OK", type, -1);
        // Inserted before the final "\r\n" so the field lands inside the head, ahead of the blank
        // line.
        text.insert(text.size() - 2, "Transfer-Encoding: chunked\r\n");
        sendAll(fd, text + chunks);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        return;
    }
    case Fault::Unterminated: {
        // Cuts just before the last "!!!!!!!!" marker, or at half the body when it has none.
        const size_t last = body.rfind("!!!!!!!!");
        sendAll(fd, head("200 OK", type, -1) + body.substr(0, last == std::string::npos ? body.size() / 2 : last));
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        return;
    }
    case Fault::Slow:
        // The head goes out at once with the full length, then the body byte by byte; trickle's
        // result is not needed since the socket is closed either way.
        sendAll(fd, head("200 OK", type, static_cast<long>(body.size())));
        trickle(fd, body, slow);
        ::close(fd);
        return;
    case Fault::EndlessHeader: {
        std::string fields = "HTTP/1.1 200 OK\r\n";
        // Sixty-four 100-byte filler fields with no blank line after, so the head never ends.
        for (int i = 0; i < 64; ++i) fields += "X-Filler: " + std::string(100, 'a') + "\r\n";
        // Blocks on a full buffer for at most the send time-out, then finds the client gone.
        for (int i = 0; i < 100000 && !stopping_; ++i) {
            // Repeats up to 100000 times; a send that fails or times out with nothing sent ends
            // it, as does stop().
            if (::send(fd, fields.data(), fields.size(), MSG_NOSIGNAL) <= 0) break;
        }
        ::close(fd);
        return;
    }
    case Fault::ShortBody:
        // Claims 100 bytes more than it sends before closing.
        sendAll(fd, head("200 OK", type, static_cast<long>(body.size() + 100)) + body);
        ::close(fd);
        return;
    default: break;
    }
    // None and Oversize reach here; shutdown before close ends the stream only after the body was
    // queued.
    sendAll(fd, head("200 OK", type, withLength ? static_cast<long>(body.size()) : -1) + body);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace tavtest
